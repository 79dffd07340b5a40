// GTK start-up, the main loop of browser mode, and the desktop services that need no window.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "shell/glib_holders.h"
#include "shell/linux_ui_thread.h"
#include "shell/shell.h"

namespace tessaro::shell {

namespace ui {

namespace {

gboolean run_queued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void invoke(std::function<void()> fn) {
  // The function moves to the heap because it may run after this call returns; free_queued deletes
  // it. GLib runs it at once if the calling thread owns or can acquire the default context, else
  // on the thread that runs the loop.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)),
                             free_queued);
}

bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace ui

bool gui_available() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    const char* x = g_getenv("DISPLAY");
    const char* w = g_getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset. The outcome is kept for the life of the process, so later
    // changes to the environment have no effect.
    if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) return;
    ok = gtk_init_check(nullptr, nullptr);
  });
  return ok;
}

namespace {

GMainLoop* g_loop = nullptr;
std::mutex g_loop_mu;

gboolean quit_on_signal(gpointer) {
  stop_main_loop();
  // Keeps the watch installed, so its GSourceTag still holds a valid id to remove when the loop
  // ends.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void run_main_loop(std::function<void()> on_started) {
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
  {
    std::lock_guard lock(g_loop_mu);
    g_loop = loop.get();
  }
  {
    GSourceTag on_int(g_unix_signal_add(SIGINT, quit_on_signal, nullptr));
    GSourceTag on_term(g_unix_signal_add(SIGTERM, quit_on_signal, nullptr));
    if (on_started) ui::invoke(std::move(on_started));
    g_main_loop_run(loop.get());
  }
  std::lock_guard lock(g_loop_mu);
  // Cleared under the lock before the loop is unreferenced, so stop_main_loop() finds either a
  // live loop or null.
  g_loop = nullptr;
}

void stop_main_loop() {
  std::lock_guard lock(g_loop_mu);
  if (g_loop) g_main_loop_quit(g_loop);
}

}  // namespace tessaro::shell
