/*
 * Runs one FFmpeg process with a thread collecting its standard error and a context hook that
 * kills it. Finishing closes the input, joins the thread and only then reads the collected text,
 * so the text needs no lock.
 */
#include "render/ffmpeg_child.h"

#include "base/text.h"

namespace tessaro::render {

Error ffmpeg_error(FfmpegFailure failure) {
  Error e(format("error executing ffmpeg: %v\nFFmpeg output: %s", {failure.error, failure.err_text}));
  return std::move(e).with_payload(std::move(failure));
}

Result<std::unique_ptr<FfmpegChild>> FfmpegChild::start(const Ctx& ctx, const std::filesystem::path& exe,
                                                       const std::vector<std::string>& args, bool pipe_stdin) {
  if (ctx && ctx->done()) return fail(*ctx->err());
  platform::SpawnOptions so;
  so.argv.push_back(exe.string());
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.pipe_stdin = pipe_stdin;
  so.own_process_group = true;
  // About three seconds of frames: the encoder keeps working while a block renders slowly.
  so.pipe_bytes = 1 << 20;
  auto spawned = platform::Process::spawn(so);
  if (!spawned) return fail(spawned.error());
  std::unique_ptr<FfmpegChild> c(new FfmpegChild());
  c->ctx_ = ctx;
  c->process_ = std::shared_ptr<platform::Process>(std::move(*spawned));
  auto p = c->process_;
  // The hook shares ownership, so the process object outlives a late call.
  if (ctx) c->hook_ = ctx->on_done([p] { p->kill(); });
  c->drain_ = std::thread([raw = c.get(), p] {
    char buf[8192];
    for (;;) {
      auto n = p->read_stderr(buf, sizeof buf);
      // A read error ends the thread just as end of file does.
      if (!n || *n == 0) break;
      raw->err_text_.append(buf, *n);
    }
  });
  return c;
}

FfmpegChild::Outcome FfmpegChild::finish() {
  Outcome o;
  // A second call returns an empty outcome, not the first result.
  if (finished_) return o;
  finished_ = true;
  // Must come before the join: FFmpeg waits for the end of its input, and its standard error stays
  // open until it exits.
  process_->close_stdin();
  if (drain_.joinable()) drain_.join();
  auto status = process_->wait();
  if (hook_ >= 0) ctx_->remove_on_done(hook_);
  hook_ = -1;
  o.err_text = err_text_;
  if (ctx_ && ctx_->done())
    o.error = *ctx_->err();
  else if (!status.success())
    o.error = Error(status.text());
  return o;
}

FfmpegChild::~FfmpegChild() {
  if (!finished_) {
    // Killed first, or finishing would wait for the encode to complete.
    process_->kill();
    finish();
  }
}

}  // namespace tessaro::render
