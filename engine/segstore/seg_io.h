// Small POSIX helpers for the segment files: an owning file descriptor, a
// buffered writer that keeps a running CRC-32 of what it writes (index
// files), streaming reads and directory sync. Errors carry the OS message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "wal/crc32.h"

namespace zr {

// Closes the descriptor on destruction unless it was closed explicitly.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ScopedFd& operator=(ScopedFd&& o) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports a failed close (which may hide a failed write).
  Status close(const std::string& path_for_errors);

 private:
  int fd_ = -1;
};

Result<ScopedFd> open_read_only(const std::string& path);
// Creates or truncates `path` for writing with mode 0666 (before umask).
Result<ScopedFd> create_truncate(const std::string& path);
Result<uint64_t> file_size(int fd, const std::string& path_for_errors);

// Sequential writer through a fixed buffer; every byte handed to `append`
// also enters the running CRC.
class BufferedCrcWriter {
 public:
  BufferedCrcWriter(int fd, std::string path, size_t buffer_size);
  Status append(std::string_view bytes);
  // Appends bytes that are not part of the running CRC (the trailer).
  Status append_raw(std::string_view bytes);
  Status flush();
  uint32_t crc() const { return crc_.finish(); }

 private:
  int fd_;
  std::string path_;
  std::string buf_;
  size_t cap_;
  uint64_t offset_ = 0;
  Crc32 crc_;
};

// CRC-32 of `len` bytes of the file starting at `offset`, read sequentially
// through a buffer of `buffer_size` bytes. A short file is an error.
Result<uint32_t> crc_of_file_range(int fd, uint64_t offset, uint64_t len, size_t buffer_size,
                                   const std::string& path_for_errors);

// Syncs a directory so that renames into it survive a power loss.
Status sync_dir(const std::string& dir);

}  // namespace zr
