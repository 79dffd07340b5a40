#pragma once
// An open file with explicit creation permissions and durable writes; errors read like
// "open /path: permission denied".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro {

// Payload of errors that come from a system call, so callers can tell "does not exist".
struct SysErrno {
  int code;
  bool not_found() const;
};

Error sys_error(std::string_view op, const std::string& path, int code);

class File {
 public:
  enum class Mode { Read, WriteTruncate, WriteExclusive, Append };
  static Result<File> open(const std::filesystem::path& path, Mode mode, unsigned perms = 0644);
  // A new file named like `pattern` ("x-*.tmp": the * becomes random) in dir, opened for writing.
  static Result<File> create_temp(const std::filesystem::path& dir, const std::string& pattern,
                                  unsigned perms = 0600);

  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  Result<> write_all(std::string_view data);
  // Reads up to n bytes; 0 at end of file.
  Result<size_t> read(char* buf, size_t n);
  // Reads up to n bytes at offset without moving the file position; 0 at end of file.
  Result<size_t> read_at(uint64_t offset, char* buf, size_t n);
  // Size and permission bits of the open file (not of whatever the path names now).
  Result<uint64_t> size() const;
  Result<unsigned> mode() const;
  Result<> sync();
  Result<> chmod(unsigned perms);
  Result<> close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Identity of a file on disk (device and inode), to tell whether two spellings, links or
// hard links name the same file.
struct FileId {
  uint64_t dev = 0, ino = 0;
  bool operator==(const FileId&) const = default;
};
Result<FileId> file_id(const std::filesystem::path& path);
// Unix permission bits of an existing file.
Result<unsigned> file_mode(const std::filesystem::path& path);

// What stat() tells of a path (links followed); errors read "stat <path>: <reason>".
struct FileInfo {
  uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  bool regular = false;
  bool directory = false;
  FileId id;
  int64_t mtime_ns = 0;
};
Result<FileInfo> stat_path(const std::filesystem::path& path);

// What lstat() tells of the path itself (a link is not followed): identity and modification
// time, to notice that a file was replaced or changed; errors read "lstat <path>: <reason>".
struct LinkInfo {
  FileId id;
  int64_t mtime_ns = 0;
  bool regular = false;  // a plain file, not a link, folder or device
};
Result<LinkInfo> lstat_path(const std::filesystem::path& path);

// rename(2); errors read "rename <from> <to>: <reason>".
Result<> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// fsync(2) of a folder, so a rename into it outlives a power cut; errors read "sync <dir>: <reason>".
Result<> sync_dir(const std::filesystem::path& dir);

// Whether a new file can be made in this folder by this process: it is a folder (links
// followed) that the process may write and search.
bool can_create_in(const std::filesystem::path& folder);

}  // namespace tessaro
