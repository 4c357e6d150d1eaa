// ScopedFd: the one owner of an open file descriptor in the engine. It
// closes the descriptor when it goes, unless it was closed explicitly (a
// close that reports failure may hide a failed write, so writers close
// explicitly and check the result).
#pragma once

#include <unistd.h>

#include <string>

#include "util/file_util.h"
#include "util/result.h"

namespace zr {

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports a failed close.
  Status close(const std::string& path_for_errors) {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return Status::error(os_error("close", path_for_errors));
    return Status::ok();
  }
  // Closes now, ignoring the outcome (readers, abandoned temporaries).
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace zr
