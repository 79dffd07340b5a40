#include "proc/subprocess.h"

#include <thread>

#include "base/text.h"

namespace tessaro::proc {
namespace {

using platform::Process;

struct Started {
  std::shared_ptr<Process> child;  // shared with the cancel hook, which may fire late
  int hook = -1;
};

Result<Started> start(const Ctx& ctx, const std::vector<std::string>& argv, const RunOptions& opts) {
  if (ctx && ctx->done()) return fail(*ctx->err());
  platform::SpawnOptions so;
  so.argv = argv;
  so.env = opts.env;
  so.cwd = opts.cwd;
  so.pipe_stdin = opts.stdin_data.has_value();
  so.own_process_group = opts.own_process_group;
  auto child = Process::spawn(so);
  if (!child) return fail(child.error());
  Started s{std::shared_ptr<Process>(std::move(*child)), -1};
  if (ctx) s.hook = ctx->on_done([p = s.child] { p->kill(); });
  return s;
}

// Feeds stdin on its own thread: a child may fill its output pipes before reading all input.
std::thread feed_stdin(Process* p, const RunOptions& opts) {
  if (!opts.stdin_data) return {};
  return std::thread([p, data = *opts.stdin_data] {
    // A child that stops reading early says why in its exit status and standard error.
    (void)p->write_stdin(data);
    p->close_stdin();
  });
}

std::thread drain_stderr(Process* p, std::string& into) {
  return std::thread([p, &into] {
    char buf[16384];
    for (;;) {
      auto n = p->read_stderr(buf, sizeof buf);
      if (!n || *n == 0) break;
      into.append(buf, *n);
    }
  });
}

void finish(const Ctx& ctx, Started& s, CommandResult& r, std::optional<Error> stream_error) {
  auto status = s.child->wait();
  if (ctx && s.hook >= 0) ctx->remove_on_done(s.hook);
  if (ctx && ctx->done() && !status.success()) {
    r.error = *ctx->err();
  } else if (stream_error) {
    r.error = std::move(stream_error);
  } else if (!status.success()) {
    r.error = Error(status.text());
  }
}

void join(std::thread& t) {
  if (t.joinable()) t.join();
}

// Starts the child and hands each chunk of its standard output to on_chunk, which may end
// the run with an error (the child is then killed and the rest drained).
CommandResult run_reading(const Ctx& ctx, const std::vector<std::string>& argv, const RunOptions& opts,
                          const std::function<std::optional<Error>(std::string_view)>& on_chunk,
                          const std::function<void()>& at_end = nullptr) {
  CommandResult r;
  auto s = start(ctx, argv, opts);
  if (!s) {
    r.error = s.error();
    return r;
  }
  Process* p = s->child.get();
  std::thread in = feed_stdin(p, opts);
  std::thread err = drain_stderr(p, r.err_text);
  std::optional<Error> stream_error;
  char buf[65536];
  for (;;) {
    auto n = p->read_stdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (stream_error) continue;  // keep draining so the child can finish
    stream_error = on_chunk(std::string_view(buf, *n));
    if (stream_error) p->kill();
  }
  if (!stream_error && at_end) at_end();
  join(err);
  join(in);
  finish(ctx, *s, r, std::move(stream_error));
  return r;
}

}  // namespace

CommandResult run(const Ctx& ctx, const std::vector<std::string>& argv, const RunOptions& opts) {
  std::string out;
  auto r = run_reading(ctx, argv, opts, [&](std::string_view chunk) -> std::optional<Error> {
    out.append(chunk);
    return std::nullopt;
  });
  r.out = std::move(out);
  return r;
}

CommandResult run_streaming(const Ctx& ctx, const std::vector<std::string>& argv,
                            const std::function<void(std::string_view)>& on_line,
                            const StreamOptions& opts) {
  std::string pending;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  };
  return run_reading(
      ctx, argv, opts,
      [&](std::string_view chunk) -> std::optional<Error> {
        pending.append(chunk);
        size_t from = 0;
        for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
          emit(std::string_view(pending).substr(from, nl - from));
        pending.erase(0, from);
        if (pending.size() > opts.max_line) return Error("bufio.Scanner: token too long");
        return std::nullopt;
      },
      [&] {
        if (!pending.empty()) emit(pending);
      });
}

}  // namespace tessaro::proc
