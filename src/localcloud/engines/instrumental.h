#pragma once
// Vocal-free pieces of uploaded songs: the FFmpeg separation that makes them and the
// background worker that runs it, so that a request answers "pending" at once and the client
// polls until its words are "ready". Their records are in store/pieces.h.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localcloud/server/service.h"
#include "localcloud/store/pieces.h"

namespace tessaro::localcloud {

// The spans a piece covers for a word in a song of the given length: the core is the word
// with the client's lead-in and tail, the piece half a second more on each side, both
// within the song. Nothing when the word starts at or after the song's end.
struct PieceSpans {
  double piece_start, piece_end, core_start, core_end;
};
std::optional<PieceSpans> piece_spans(double word_start, double word_end, double song_seconds);

// The FFmpeg graph that keeps the side channel (scaled so a hard-panned part keeps its
// power) and adds back the low-passed mid, so the bass stays while a centred voice cancels.
std::string separation_graph();

// Writes the piece of `song` covering spans as a 44.1 kHz stereo 16-bit WAV of exactly
// round(piece_end × 44100) − round(piece_start × 44100) frames.
Result<> make_piece_file(const Ctx& ctx, const std::filesystem::path& song, const PieceSpans& spans,
                         const std::filesystem::path& out);

// Makes pieces one at a time on its own thread; pieces a previous run left pending are
// picked up again on start.
class PieceMaker : public Service::Background {
 public:
  explicit PieceMaker(Service& s);
  ~PieceMaker() override;
  void start() override;
  void stop() override;
  void enqueue(const std::string& piece_id);

  std::filesystem::path piece_path(const std::string& piece_id) const;

 private:
  void loop();
  void process(Piece p);
  void save(const Piece& p);

  Service& s_;
  Ctx ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessaro::localcloud
