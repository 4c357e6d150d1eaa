// Small POSIX helpers below the FileSystem seam (util/file_system.h): error
// texts carrying the OS message, descriptor read/write loops, paths. The
// path-taking conveniences (read_file, write_file_atomic, create_dirs) go
// through the POSIX FileSystem; engine code passes its own FileSystem to
// the overloads in file_system.h instead.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace zr {

// "{what} {path}: {strerror(errno)}".
std::string os_error(std::string_view what, std::string_view path);

// Reads the whole file. A missing file is an error like any other.
Result<std::string> read_file(const std::string& path);
// Reads from the descriptor's position into `out` until `len` bytes or the
// end of the file (EINTR retried); the number of bytes read.
Result<size_t> read_up_to(int fd, char* out, size_t len, const std::string& path_for_errors);
bool file_exists(const std::string& path);

// Writes `bytes` to `tmp_path` (default "{path}.tmp"; mode 0666 before the
// umask), syncs it, closes it and renames it over `path` (the directory is
// not synced). On failure the temporary file is removed and the target is
// untouched.
Status write_file_atomic(const std::string& path, std::string_view bytes, const std::string& tmp_path = "");
// `path` with its extension (after the last '.' of the file name) replaced
// by `ext`, or `ext` appended when there is none: manifest.dat -> manifest.tmp.
std::string with_extension(const std::string& path, std::string_view ext);

// Writes all bytes at `offset` (pwrite loop, EINTR retried).
Status pwrite_all(int fd, std::string_view bytes, uint64_t offset, const std::string& path_for_errors);
// Reads exactly `len` bytes at `offset`; short files are an error.
Status pread_exact(int fd, char* out, size_t len, uint64_t offset, const std::string& path_for_errors);

// Creates the directory and its missing parents (0777 before umask),
// syncing the parent of each one created.
Status create_dirs(const std::string& path);

// Joins two path components with one '/'.
std::string path_join(std::string_view dir, std::string_view name);

uint64_t unix_now_ns();

}  // namespace zr
