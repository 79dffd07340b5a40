// The local service's side of the wire: request bodies, session tokens and uploaded files come
// from anyone who can reach its port. The first byte chooses the reader; the rest is its
// input. No server is started: these are the pure readers the routes call. Every input must be
// refused or read without harm, and what is read must keep the reader's promises.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "localcloud/engines/id3_lyrics.h"
#include "localcloud/server/requests.h"
#include "localcloud/server/tokens.h"

namespace fs = std::filesystem;
using namespace tessaro;
using namespace tessaro::localcloud;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& scratch() {
  static const TempFileGuard guard = [] {
    std::error_code ec;
    fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto f = make_temp_file(dir, "tessaro-fuzz-upload-*.mp3");
    if (!f) std::abort();
    return std::move(*f);
  }();
  return guard.path();
}

constexpr int64_t kNow = 1'800'000'000;
const std::string kSecret = "fuzz-secret";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {  // instrumental editor/ensure, status, pieces
      auto r = decode_piece_request(input);
      if (!r) {
        check(!r.error().message.empty());
        break;
      }
      check(!r->upload_id.empty() && !r->words.empty() && r->words.size() <= static_cast<size_t>(kPieceWordLimit));
      for (const auto& w : r->words)
        check(std::isfinite(w.start) && w.start >= 0 && w.start < w.end && w.end <= 1e6 && w.start_us <= w.end_us);
      break;
    }
    case 1: {  // transcribe/prepare
      auto r = decode_prepare_request(input);
      if (!r) {
        check(!r.error().message.empty());
        break;
      }
      if (!r->resume_upload_id) check(!r->file_name.empty() && is_hex64(r->file_hash));
      break;
    }
    case 2: {  // a session token as sent
      auto id = verify_token(kSecret, std::string(input), kNow);
      check(!id || *id >= 0);
      break;
    }
    case 3: {  // a token this service signed, whatever its payload: the payload reader's turn
      const std::string own = sign_token(kSecret, 1, kNow + 60);
      const std::string head = own.substr(0, own.find('.'));
      const std::string signing_input = head + "." + base64url_encode(input);
      const std::string token = signing_input + "." + base64url_encode(hmac_sha256(kSecret, signing_input));
      auto id = verify_token(kSecret, token, kNow);
      check(!id || (*id >= 0 && record_id_of(*id).size() == 15));
      check(verify_token(kSecret, own, kNow) == 1);
      break;
    }
    case 4: {  // an uploaded file that claims to be audio: its lyrics, from the bytes and the file
      auto from_bytes = id3_lyrics(input);
      if (!write_file(scratch(), input)) std::abort();
      auto from_file = upload_lyrics(scratch());
      check(from_file == from_bytes);
      break;
    }
  }
  return 0;
}
