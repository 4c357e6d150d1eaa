// The segment-file I/O helpers over the engine's FileSystem.
#include "segstore/seg_io.h"

#include <algorithm>
#include <vector>

namespace zr {

Result<uint64_t> file_size(FileSystem& fs, int fd, const std::string& path) {
  ASSIGN_OR_RETURN(struct stat st, fs.fstat(fd, path));
  return static_cast<uint64_t>(st.st_size);
}

BufferedCrcWriter::BufferedCrcWriter(AtomicFileWriter& out, size_t buffer_size) : out_(out), cap_(buffer_size) {
  buf_.reserve(cap_);
}

Status BufferedCrcWriter::append(std::string_view bytes) {
  // The CRC is updated before buffering, so `crc()` already covers bytes still waiting in the
  // buffer.
  crc_.update(bytes);
  return append_raw(bytes);
}

Status BufferedCrcWriter::append_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // The buffer is flushed only when full, so bytes reach `out_` in `cap_`-sized pieces and the
    // caller must call `flush` to write the rest.
    if (buf_.size() == cap_) RETURN_IF_ERROR(flush());
    size_t n = std::min(cap_ - buf_.size(), bytes.size());
    buf_.append(bytes.data(), n);
    bytes.remove_prefix(n);
  }
  return Status::ok();
}

Status BufferedCrcWriter::flush() {
  if (buf_.empty()) return Status::ok();
  RETURN_IF_ERROR(out_.append(buf_));
  buf_.clear();
  return Status::ok();
}

Result<uint32_t> crc_of_file_range(FileSystem& fs, int fd, uint64_t offset, uint64_t len, size_t buffer_size,
                                   const std::string& path) {
  // The buffer size is min(buffer_size, max(len, 1)): len 100 with a 1 MiB buffer allocates 100
  // bytes, and len 0 allocates one byte and skips the loop, returning the CRC of no bytes.
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(buffer_size, std::max<uint64_t>(len, 1))));
  Crc32 crc;
  while (len > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
    RETURN_IF_ERROR(pread_exact(fs, fd, buf.data(), n, offset, path));
    crc.update(std::string_view(buf.data(), n));
    offset += n;
    len -= n;
  }
  return crc.finish();
}

}  // namespace zr
