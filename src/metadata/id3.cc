/*
 * Copies raw ID3 tag bytes out of one file and writes them around the audio of another.
 * read_prefix steps from tag to tag using only their headers and footers, and read_suffix looks at
 * the last 128 bytes; capture_id3 joins the two into a record. restore uses read_prefix again,
 * this time to learn where the rendered file's audio starts, then builds the new file beside it
 * and renames it into place. A malformed leading tag is an error, while a missing one just gives
 * an empty string.
 */
#include "metadata/id3.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace tessaro::metadata {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderBytes = 10;
constexpr size_t kFooterBytes = 10;
constexpr uint8_t kFooterFlag = 0x10;
// Large enough that the copy costs little more than the system calls of a plain copy, small
// enough to stay a bounded buffer whatever the song's length.
constexpr size_t kCopyChunk = 1 << 20;

// Reads up to n bytes at offset; fewer only at end of file.
Result<std::string> read_at_most(File& file, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // A short read is not taken as the end of the file: the loop asks again for the rest, and only a
  // read of zero bytes ends it early.
  while (got < n) {
    auto r = file.read_at(offset + got, out.data() + got, n - got);
    if (!r) return fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string> read_prefix(File& file, uint64_t size) {
  std::string prefix;
  uint64_t offset = 0;
  for (;;) {
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (offset >= size || size - offset < 3) break;
    auto header = read_at_most(file, offset, kHeaderBytes);
    if (!header) return fail(header.error());
    const std::string& h = *header;
    if (h.size() < 3 || h.compare(0, 3, "ID3") != 0) break;
    // Three to nine bytes that start with "ID3" count as a damaged tag, not as audio.
    if (h.size() < kHeaderBytes) return fail("truncated ID3 header");
    const auto major = static_cast<uint8_t>(h[3]);
    const auto revision = static_cast<uint8_t>(h[4]);
    const auto flags = static_cast<uint8_t>(h[5]);
    if (major < 2 || major > 4 || revision == 255)
      return fail(format("unsupported ID3 version %d.%d", {int{major}, int{revision}}));
    uint64_t body = 0;
    // The size is four bytes of seven bits each, high byte first. For 00 00 02 01 the body is 2 *
    // 128 + 1 = 257 bytes, and the tag with its header takes 267.
    for (int i = 6; i < 10; ++i) {
      const auto b = static_cast<uint8_t>(h[i]);
      if (b & 0x80) return fail("invalid ID3 synchsafe size");
      body = (body << 7) | b;
    }
    const bool footer = major == 4 && (flags & kFooterFlag);
    const uint64_t length = kHeaderBytes + body + (footer ? kFooterBytes : 0);
    // Checked before the body is read, and with the earlier tags counted in offset, so a huge
    // declared size never leads to a huge allocation.
    if (offset + length > kMaxID3PrefixBytes)
      return fail(format("ID3 tags exceed %d bytes", {kMaxID3PrefixBytes}));
    if (size - offset < length) return fail("truncated ID3 body");
    auto tag = read_at_most(file, offset, static_cast<size_t>(length));
    if (!tag) return fail(tag.error());
    // The file shrank under us since its size was taken.
    if (tag->size() < length) return fail("truncated ID3 body");
    // The footer must repeat the header's version, flags and size bytes after its own "3DI" mark;
    // a mismatch means the computed length did not land on the real end of the tag.
    if (footer) {
      std::string_view f = std::string_view(*tag).substr(kHeaderBytes + body, kFooterBytes);
      if (f.substr(0, 3) != "3DI" || f.substr(3) != std::string_view(h).substr(3))
        return fail("invalid ID3 footer");
    }
    prefix += *tag;
    offset += length;
  }
  return prefix;
}

Result<std::string> read_suffix(File& file, uint64_t size) {
  if (size < kID3v1Bytes) return std::string();
  auto tail = read_at_most(file, size - kID3v1Bytes, kID3v1Bytes);
  if (!tail) return fail(tail.error());
  if (tail->size() < kID3v1Bytes || tail->compare(0, 3, "TAG") != 0) return std::string();
  return std::move(*tail);
}

Result<ID3> capture_id3(const fs::path& path) {
  auto file = File::open(path, File::Mode::Read);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  ID3 tags;
  auto prefix = read_prefix(*file, *size);
  if (!prefix) return fail(prefix.error());
  tags.prefix = std::move(*prefix);
  auto suffix = read_suffix(*file, *size);
  if (!suffix) return fail(suffix.error());
  tags.suffix = std::move(*suffix);
  // The two reads are independent, so "TAG" may turn up inside the last ID3v2 tag. In a 200-byte
  // file with a 150-byte prefix, a suffix starting at byte 72 would share bytes with it: 150 + 128
  // is more than 200.
  if (*size < tags.prefix.size() + tags.suffix.size()) return fail("overlapping ID3 tags");
  return tags;
}

Result<> restore(const ID3& tags, const fs::path& rendered) {
  if (tags.empty()) return {};
  auto source = File::open(rendered, File::Mode::Read);
  if (!source) return fail(source.error());
  auto size = source->size();
  if (!size) return fail(size.error());
  auto mode = source->mode();
  if (!mode) return fail(mode.error());
  auto own_prefix = read_prefix(*source, *size);
  if (!own_prefix) return fail(own_prefix.error());
  // The tags run without gaps from byte 0, so their total length is also the offset of the first
  // byte to keep.
  const uint64_t audio_start = own_prefix->size();
  if (audio_start >= *size) return fail("output contains no audio after ID3 tags");

  // The temp file goes in the target's own directory because a rename is atomic only within one
  // file system. A bare file name has an empty parent, which stands for the current directory.
  fs::path dir = rendered.parent_path();
  if (dir.empty()) dir = ".";
  auto temp = File::create_temp(dir, ".tessaro-id3-*", 0600);
  if (!temp) return fail(temp.error());
  TempFileGuard guard(temp->path());
  // Set explicitly: the creation mode passes through the umask.
  if (auto r = temp->chmod(*mode & 0777); !r) return r;
  if (auto r = temp->write_all(tags.prefix); !r) return r;

  // At least one byte long, since audio_start is below the size here; a read of zero bytes in the
  // loop therefore means the data ran out.
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(kCopyChunk, *size - audio_start)));
  for (uint64_t at = audio_start; at < *size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), *size - at));
    auto n = source->read_at(at, buf.data(), want);
    if (!n) return fail(n.error());
    // A file that shrinks while we copy it would otherwise be restored cut short.
    if (*n == 0) return fail(format("read %s: file changed while copying", {rendered.string()}));
    if (auto r = temp->write_all(std::string_view(buf.data(), *n)); !r) return r;
    at += *n;
  }

  if (auto r = temp->write_all(tags.suffix); !r) return r;
  // The data is flushed and the file closed before the rename, so a write error shows up while the
  // old file is still in place.
  if (auto r = temp->sync(); !r) return r;
  if (auto r = temp->close(); !r) return r;
  (void)source->close();  // only read from: its close has nothing left to lose
  std::error_code ec;
  fs::rename(guard.path(), rendered, ec);
  if (ec) return fail(format("rename %s %s: %s", {guard.path().string(), rendered.string(), ec.message()}));
  // After the rename the temp path no longer names our file, so the guard must let go of it.
  guard.release();
  return {};
}

}  // namespace tessaro::metadata
