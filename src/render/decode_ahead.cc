/*
 * Runs one background decode at a time and lets an export wait for it. start and stop both cancel
 * the old context and join its thread under mu_, so two decodes never overlap. The worker shares a
 * Run with its waiters, and the decoded song itself passes through remember_decode, not through
 * this class.
 */
#include "render/decode_ahead.h"

#include "render/decode.h"
#include "render/decode_cache.h"

namespace tessaro::render {

namespace fs = std::filesystem;

DecodeAhead::~DecodeAhead() { stop(); }

void DecodeAhead::start(FfmpegTool tool, fs::path song) {
  std::lock_guard lock(mu_);
  if (ctx_) ctx_->cancel();
  // The join must come before the assignment below, since assigning to a joinable std::thread
  // terminates the program.
  if (thread_.joinable()) thread_.join();
  ctx_ = Context::with_cancel(Context::background());
  run_ = std::make_shared<Run>();
  run_->song = song;
  thread_ = std::thread([ctx = ctx_, run = run_, tool = std::move(tool), song = std::move(song)] {
    // The identity is taken before decoding, so that remember_decode can refuse a file that
    // changed meanwhile.
    if (const auto read = source_identity(song)) {
      // With the tempo estimate: then the kept decode serves every export, repeat words or not.
      auto decoded = decode_audio(ctx, tool, song, true, fs::temp_directory_path());
      if (decoded && !ctx->done()) remember_decode(song, *read, *decoded, true);
    }
    std::lock_guard lock(run->mu);
    run->ended = true;
    run->cv.notify_all();
  });
}

void DecodeAhead::wait_for(const Ctx& ctx, const fs::path& song) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the Run alive after mu_ is released, even if start replaces it during the
    // wait.
    run = run_;
  }
  if (!run) return;
  auto a = source_identity(run->song), b = source_identity(song);
  if (!a || !b || !(a->id == b->id)) return;
  int hook = ctx->on_done([run] {
    // Taking the lock keeps this wake-up from falling between the waiter's check and its sleep,
    // where it would be lost.
    std::lock_guard lock(run->mu);
    run->cv.notify_all();
  });
  {
    std::unique_lock lock(run->mu);
    run->cv.wait(lock, [&] { return run->ended || ctx->done(); });
  }
  ctx->remove_on_done(hook);
}

void DecodeAhead::stop() {
  std::lock_guard lock(mu_);
  if (ctx_) ctx_->cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro::render
