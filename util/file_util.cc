// The POSIX helpers below the FileSystem seam.
#include "util/file_util.h"

#include "util/file_system.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zr {

// strerror(errno) is read while the text is built, so this must be called right after the failing
// call, before anything else can change errno.
std::string os_error(std::string_view what, std::string_view path) {
  std::string s(what);
  s.push_back(' ');
  s.append(path);
  s.append(": ");
  s.append(std::strerror(errno));
  return s;
}

Result<std::string> read_file(const std::string& path) { return read_file(*FileSystem::posix(), path); }

Result<size_t> read_up_to(int fd, char* out, size_t len, const std::string& path) {
  size_t got = 0;
  while (got < len) {
    // This reads from the descriptor's current position and moves it forward, unlike pread. A
    // zero-byte read ends the loop, and the short count is returned as success.
    ssize_t n = ::read(fd, out + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<size_t>::error(os_error("read", path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool file_exists(const std::string& path) { return file_exists(*FileSystem::posix(), path); }

Status pwrite_all(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::error(os_error("write", path));
    p += n;
    left -= static_cast<size_t>(n);
    // The offset moves forward with each partial write, so the next pwrite starts right after the
    // bytes already written.
    offset += static_cast<uint64_t>(n);
  }
  return Status::ok();
}

Status pread_exact(int fd, char* out, size_t len, uint64_t offset, const std::string& path) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::error(os_error("read", path));
    // Unlike FileSystem::pread, reaching end of file before `len` bytes is an error here.
    if (n == 0) return Status::error("read " + path + ": unexpected end of file");
    got += static_cast<size_t>(n);
  }
  return Status::ok();
}

std::string with_extension(const std::string& path, std::string_view ext) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot counts only when it comes after the last slash and is not the first character of the
  // name: "a.b/c" gives "a.b/c.tmp", "dir/.hidden" gives "dir/.hidden.tmp", and "m.dat" gives
  // "m.tmp".
  std::string base = (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
                         ? path.substr(0, dot)
                         : path;
  base.push_back('.');
  base.append(ext);
  return base;
}

Status write_file_atomic(const std::string& path, std::string_view bytes, const std::string& tmp_path) {
  // This uses DirSync::kNo, so no directory sync makes the rename durable.
  return write_file_atomic(*FileSystem::posix(), path, bytes, tmp_path, DirSync::kNo);
}

Status create_dirs(const std::string& path) { return FileSystem::posix()->create_dirs(path); }

std::string path_join(std::string_view dir, std::string_view name) {
  std::string s(dir);
  // A slash is added only when `dir` is non-empty and does not already end in one: ("a", "b") and
  // ("a/", "b") both give "a/b", and ("", "b") gives "b".
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

uint64_t unix_now_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before the epoch gives 0 rather than a wrapped unsigned value.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace zr
