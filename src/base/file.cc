/*
 * Wraps POSIX descriptors and path calls so that failures come back as Result values instead of a
 * bare errno. A File comes from open or create_temp and is the sole owner of its descriptor, which
 * is released by close, by move assignment over it, or by the destructor. Reported system-call
 * failures go through sys_error, which builds the text and attaches the errno value; create_temp
 * depends on that value to decide whether to try another name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/text.h"
#include "base/file.h"

namespace tessaro {

// ENOTDIR counts as well: if "/a/b" is a plain file, nothing can exist at "/a/b/c".
bool SysErrno::not_found() const { return code == ENOENT || code == ENOTDIR; }

// Lowers the first letter of the system's message, so ENOENT for "/x" reads "open /x: no such file
// or directory". The code travels as payload so that callers compare numbers, not text.
Error sys_error(std::string_view op, const std::string& path, int code) {
  std::string msg = std::strerror(code);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  std::string text(op);
  if (!path.empty()) text += " " + path;
  text += ": " + msg;
  return Error(text).with_payload(SysErrno{code});
}

Result<File> File::open(const std::filesystem::path& path, Mode mode, unsigned perms) {
  // Setting close-on-exec in the open call itself leaves no moment in which a program started from
  // another thread could inherit the descriptor.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::WriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::WriteExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case Mode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd;
  // perms matters only when O_CREAT makes a new file, and the umask still clears bits from it.
  do fd = ::open(path.c_str(), flags, perms);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(sys_error("open", path.string(), errno));
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

Result<File> File::create_temp(const std::filesystem::path& dir, const std::string& pattern,
                               unsigned perms) {
  static const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The last star is the one replaced: "x-*.tmp" gives prefix "x-" and suffix ".tmp". Without a
  // star the random part goes at the end.
  auto star = pattern.rfind('*');
  std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string mid;
    for (int i = 0; i < 10; ++i) mid += alphabet[rng() % 36];
    auto path = dir / (prefix + mid + suffix);
    // Exclusive creation tests and claims the name in one step, so two processes that draw the
    // same name cannot both get it.
    auto f = open(path, Mode::WriteExclusive, perms);
    if (f) return f;
    const auto* e = f.error().find<SysErrno>();
    // Only a name already taken is worth another draw; a missing folder or denied permission would
    // fail the same way each time.
    if (!e || e->code != EEXIST) return f;
  }
  return fail(format("create temp file in %s: too many attempts", {dir.string()}));
}

// The source gives up its descriptor, otherwise both destructors would close the same number.
File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}
// A close error is lost here; callers that must know about it call close() first.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> File::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("write", path_.string(), errno));
    }
    // write may accept only part of the data, so the view moves past what was taken and the loop
    // sends the rest. After a failure, earlier parts may already be in the file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> File::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(sys_error("read", path_.string(), errno));
  }
}

Result<size_t> File::read_at(uint64_t offset, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(sys_error("read", path_.string(), errno));
  }
}

Result<uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(sys_error("stat", path_.string(), errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<unsigned> File::mode() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(sys_error("stat", path_.string(), errno));
  // The mask drops the file-type bits and keeps the permissions plus setuid, setgid and sticky.
  return static_cast<unsigned>(st.st_mode & 07777);
}

Result<> File::sync() {
  if (::fsync(fd_) != 0) return fail(sys_error("sync", path_.string(), errno));
  return {};
}

Result<> File::chmod(unsigned perms) {
  if (::fchmod(fd_, perms) != 0) return fail(sys_error("chmod", path_.string(), errno));
  return {};
}

Result<> File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the system call so that neither a second close() nor the destructor can close
  // the number again, which may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail(sys_error("close", path_.string(), errno));
  return {};
}

Result<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sys_error("stat", path.string(), errno));
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<FileInfo> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sys_error("stat", path.string(), errno));
  // The seconds are widened to 64 bits before multiplying; 2 s and 5 ns become 2000000005.
  return FileInfo{static_cast<uint64_t>(st.st_size),
                  static_cast<unsigned>(st.st_mode & 07777),
                  S_ISREG(st.st_mode),
                  S_ISDIR(st.st_mode),
                  FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<LinkInfo> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sys_error("lstat", path.string(), errno));
  return LinkInfo{FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, S_ISREG(st.st_mode)};
}

Result<> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(sys_error("rename", from.string() + " " + to.string(), errno));
  return {};
}

Result<> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sys_error("sync", dir.string(), errno));
  int rc = ::fsync(fd);
  // Saved at once because the close that follows may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(sys_error("sync", dir.string(), err));
  return {};
}

bool can_create_in(const std::filesystem::path& folder) {
  struct stat st {};
  // Adding an entry to a folder needs write and search permission together. The order matters: st
  // is read only after stat has filled it.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

Result<unsigned> file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sys_error("stat", path.string(), errno));
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace tessaro
