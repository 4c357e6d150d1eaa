// How the live metadata meets "metadata.dat" beyond encoding: telling one
// version of the file from another without reading it, reading the bytes of
// exactly the version that was stamped, saying why a file was rejected, and
// keeping a rejected file aside so that no save ever overwrites records that
// could still be recovered from it by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_system.h"
#include "util/result.h"

namespace zr::metadata_disk {

// Identifies one version of the file. The file is only ever replaced whole
// (written beside it and renamed over it), so a new version has a new inode
// or new times, and nearly always a new stored CRC: a change of any of them
// is a change of the file.
struct FileStamp {
  uint64_t ino = 0;
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
  uint64_t ctime_ns = 0;
  uint32_t stored_crc = 0;  // the file's first four bytes (zero when shorter)
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file now at `path`: one open, fstat and 4-byte read.
// nullopt when it cannot be opened (missing or unreadable).
std::optional<FileStamp> stamp(const std::string& path, FileSystem& fs = *FileSystem::posix());

struct StampedBytes {
  FileStamp stamp;
  std::string bytes;
};
// The whole file with its stamp, both read through one descriptor so they
// describe the same version. nullopt when it cannot be opened or read.
std::optional<StampedBytes> read_stamped(const std::string& path, FileSystem& fs = *FileSystem::posix());

// Why `file_bytes` does not decode: "shorter than 4 bytes", "checksum
// mismatch", "unknown magic", "unsupported version {n}" or "undecodable
// records".
std::string rejection_reason(std::string_view file_bytes);

// Renames the file at `path` to "{path}.damaged-{unix_ns}" (a further
// "-{n}" when that name exists) and returns the new path.
Result<std::string> set_aside(const std::string& path, FileSystem& fs = *FileSystem::posix());

}  // namespace zr::metadata_disk
