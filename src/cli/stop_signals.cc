/*
 * Turns the first SIGINT or SIGTERM into a cancelled context. The handler only notes the signal
 * and writes a byte to a pipe; a watcher thread blocked on that pipe does the cancelling, outside
 * the handler. The state is global because a handler receives no object, so only one StopSignals
 * may live at a time.
 */
#include "cli/stop_signals.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace tessaro::cli {

namespace {

std::atomic<int> g_signal{0};
int g_pipe[2] = {-1, -1};
std::thread g_watcher;

extern "C" void on_stop_signal(int sig) {
  int expected = 0;
  // Swaps only from 0, so the first signal is the one reported.
  g_signal.compare_exchange_strong(expected, sig);
  char b = 1;
  // Only async-signal-safe calls here; a full pipe already holds a wake-up.
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
}

}  // namespace

StopSignals::StopSignals(Ctx ctx) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  g_watcher = std::thread([ctx] {
    char b = 0;
    while (::read(g_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    // The destructor also wakes the watcher, with no signal noted, and then nothing is cancelled.
    if (g_signal.load() != 0) ctx->cancel();
  });
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

StopSignals::~StopSignals() {
  if (g_pipe[1] < 0) return;
  // The handlers go before the pipe they write to is closed.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  char b = 0;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  if (g_watcher.joinable()) g_watcher.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

int StopSignals::received() const { return g_signal.load(); }

}  // namespace tessaro::cli
