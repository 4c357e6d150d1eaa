// The file operations through which the WAL changes disk state: positioned
// writes, full syncs, truncation and renames. Production code uses the POSIX
// default; tests override single operations to make a write or a sync fail
// and check that the failure is reported and nothing is acknowledged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zr {

class WalIo {
 public:
  virtual ~WalIo() = default;

  // Writes all of `bytes` at `offset`, retrying after interruptions.
  virtual Status write_at(int fd, std::string_view bytes, uint64_t offset, const std::string& path);
  // Flushes the file's data and metadata to stable storage.
  virtual Status sync(int fd, const std::string& path);
  // Cuts the file to `length` bytes.
  virtual Status truncate(int fd, uint64_t length, const std::string& path);
  virtual Status rename(const std::string& from, const std::string& to);

  // The process-wide POSIX implementation.
  static WalIo* posix();
};

}  // namespace zr
