// Small helpers for the segment files over the engine's FileSystem: a
// buffered writer that keeps a running CRC-32 of what it writes (index
// files), file lengths and streaming checksums. Errors carry the OS message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/file_system.h"
#include "util/result.h"
#include "util/crc32.h"

namespace zr {

Result<uint64_t> file_size(FileSystem& fs, int fd, const std::string& path_for_errors);

// Sequential writer through a fixed buffer into a temporary file; every byte
// handed to `append` also enters the running CRC.
class BufferedCrcWriter {
 public:
  BufferedCrcWriter(AtomicFileWriter& out, size_t buffer_size);
  Status append(std::string_view bytes);
  // Appends bytes that are not part of the running CRC (the trailer).
  Status append_raw(std::string_view bytes);
  Status flush();
  uint32_t crc() const { return crc_.finish(); }

 private:
  AtomicFileWriter& out_;
  std::string buf_;
  size_t cap_;
  Crc32 crc_;
};

// CRC-32 of `len` bytes of the file starting at `offset`, read sequentially
// through a buffer of `buffer_size` bytes. A short file is an error.
Result<uint32_t> crc_of_file_range(FileSystem& fs, int fd, uint64_t offset, uint64_t len, size_t buffer_size,
                                   const std::string& path_for_errors);

}  // namespace zr
