// Internal helpers of the process lock files: whole writes, the names lock
// directories are moved aside to, directory identity, the lock directories
// this process holds, and the start time of this process instance.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zr::lockfiles {

// Writes all bytes at the descriptor's position (EINTR retried).
Status write_all(int fd, std::string_view bytes, const std::string& path_for_errors);

// Creates `path` (it must not exist), writes all bytes and closes it; on
// failure the file is removed.
Status write_new_file(const std::string& path, std::string_view bytes);

// "{lock_dir}.{kind}-{pid}-{n}", unique within this process; `kind` is
// "stale" (cleared by a finder), "released" (let go by its holder) or
// "owner" (an owner record prepared before the directory is created).
std::string aside_path(const std::string& lock_dir, std::string_view kind);

// The same file system object (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Lock directories held by this process, by identity. A directory is noted
// before its owner record is written and forgotten after it was moved aside,
// so an owner record naming this process is ours exactly while noted.
void note_held(const struct stat& st);
void forget_held(const struct stat& st);
bool is_held(const struct stat& st);

// Moves `from` back to `to` unless `to` exists again.
bool rename_noreplace(const std::string& from, const std::string& to);

// Wall-clock time (Unix ns) at which this library was loaded into the process.
uint64_t instance_start_ns();

// Wall-clock Unix ns of a change or modification time.
inline uint64_t stat_ns(const struct timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace zr::lockfiles
