// POSIX implementations of the segment-file I/O helpers.
#include "engine/segstore/seg_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/file_util.h"

namespace zr {

// Closes this object's own descriptor before taking the other one's, and leaves the source at -1
// so the source's destructor closes nothing. Moving an object onto itself does nothing.
ScopedFd& ScopedFd::operator=(ScopedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Any error from this close is lost; callers that must see it call close() first.
ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The member is cleared before ::close runs, so a failed close never leads to a second close
// later. Calling this on an empty object returns ok.
Status ScopedFd::close(const std::string& path) {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return Status::error(os_error("close", path));
  return Status::ok();
}

Result<ScopedFd> open_read_only(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<ScopedFd>::error(os_error("open", path));
  return ScopedFd(fd);
}

Result<ScopedFd> create_truncate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Result<ScopedFd>::error(os_error("create", path));
  return ScopedFd(fd);
}

Result<uint64_t> file_size(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Result<uint64_t>::error(os_error("stat", path));
  return static_cast<uint64_t>(st.st_size);
}

BufferedCrcWriter::BufferedCrcWriter(int fd, std::string path, size_t buffer_size)
    : fd_(fd), path_(std::move(path)), cap_(buffer_size) {
  buf_.reserve(cap_);
}

// Bytes enter the CRC before they are buffered, so they count even if a later flush fails.
Status BufferedCrcWriter::append(std::string_view bytes) {
  crc_.update(bytes);
  return append_raw(bytes);
}

// Fills the buffer up to cap_ and flushes only when it is full; for example, cap 4 and 10 bytes
// give two flushes, with 2 bytes left buffered until flush() is called.
Status BufferedCrcWriter::append_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    if (buf_.size() == cap_) RETURN_IF_ERROR(flush());
    size_t n = std::min(cap_ - buf_.size(), bytes.size());
    buf_.append(bytes.data(), n);
    bytes.remove_prefix(n);
  }
  return Status::ok();
}

// Writes at the tracked offset_ rather than the descriptor's file position. The offset advances
// and the buffer clears only after the write succeeds.
Status BufferedCrcWriter::flush() {
  if (buf_.empty()) return Status::ok();
  RETURN_IF_ERROR(pwrite_all(fd_, buf_, offset_, path_));
  offset_ += buf_.size();
  buf_.clear();
  return Status::ok();
}

Result<uint32_t> crc_of_file_range(int fd, uint64_t offset, uint64_t len, size_t buffer_size,
                                   const std::string& path) {
  // The buffer never exceeds the range; for example, len 10 with buffer_size 4096 allocates 10
  // bytes. A zero len still gets one byte and yields the CRC of nothing.
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(buffer_size, std::max<uint64_t>(len, 1))));
  Crc32 crc;
  while (len > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
    // An exact read, so a range that runs past the end of the file fails here instead of giving a
    // CRC over fewer bytes.
    Status st = pread_exact(fd, buf.data(), n, offset, path);
    if (!st) return st;
    crc.update(std::string_view(buf.data(), n));
    offset += n;
    len -= n;
  }
  return crc.finish();
}

Status sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::error(os_error("open", dir));
  int rc = ::fsync(fd);
  Status st = rc == 0 ? Status::ok() : Status::error(os_error("sync", dir));
  ::close(fd);
  return st;
}

}  // namespace zr
