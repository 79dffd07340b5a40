#pragma once
// Vocal-free pieces of uploaded songs: their records, the FFmpeg separation that makes them
// and the background worker that runs it, so that a request answers "pending" at once and
// the client polls until its words are "ready".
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
#include "localcloud/service.h"
#include "localcloud/store.h"

namespace tessaro::localcloud {

// One requested word of one upload and, once made, the piece that replaces it. A word is
// keyed by its times in whole microseconds, so asking again for the same word finds it.
struct Piece {
  std::string id;
  std::string upload_id;
  int64_t user_id = 0;
  int64_t start_us = 0;
  int64_t end_us = 0;
  std::string status;  // "pending", "ready", "failed"
  double piece_start = 0, piece_end = 0, core_start = 0, core_end = 0;
  std::string error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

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

// The family's records (in store_instrumental.cc).
Result<> ensure_instrumental_schema(Store& store);
Result<std::optional<Piece>> find_piece(Store& store, const std::string& upload_id, int64_t start_us,
                                        int64_t end_us);
Result<std::optional<Piece>> piece_by_id(Store& store, const std::string& id);
Result<> insert_piece(Store& store, const Piece& p);
Result<> update_piece(Store& store, const Piece& p);
Result<std::vector<std::string>> pending_pieces(Store& store);
// Words charged to the user's daily allowance on the UTC day starting at day_start.
Result<int64_t> instrumental_words_on_day(Store& store, int64_t user_id, int64_t day_start);
// One usage row of kind "instrumental" for a request that charged new words of an upload (no
// credits); the billing history finds the song's name through the upload.
Result<> record_instrumental_usage(Store& store, int64_t user_id, const std::string& upload_id,
                                   const std::string& client_source, double seconds, const std::string& day,
                                   int64_t now);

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

  Service& s_;
  Ctx ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessaro::localcloud
