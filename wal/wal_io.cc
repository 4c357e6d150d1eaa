// POSIX implementation of the WAL's file-operation seam.
#include "wal/wal_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/file_util.h"

namespace zr {

Status WalIo::write_at(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
  return pwrite_all(fd, bytes, offset, path);
}

Status WalIo::sync(int fd, const std::string& path) {
#ifdef __APPLE__
  // fsync alone does not reach the platter on this platform.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return Status::ok();
#endif
  // Every platform reaches this, and on Apple so does a failed F_FULLFSYNC, so plain fsync serves
  // as the fallback; only EINTR is retried.
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Status::error(os_error("sync", path));
  return Status::ok();
}

Status WalIo::truncate(int fd, uint64_t length, const std::string& path) {
  int rc;
  do {
    // An EINTR failure repeats the same call; any other error ends the loop and is reported with
    // path.
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Status::error(os_error("truncate", path));
  return Status::ok();
}

Status WalIo::rename(const std::string& from, const std::string& to) {
  // A failure is reported against the source path only.
  if (std::rename(from.c_str(), to.c_str()) != 0) return Status::error(os_error("rename", from));
  return Status::ok();
}

WalIo* WalIo::posix() {
  // This function-local static is built once on first call and lives until exit, so every caller
  // shares one pointer.
  static WalIo instance;
  return &instance;
}

}  // namespace zr
