// UTF-8 validation, owned descriptors and the snapshot writer shared by the
// read-model sidecar files.
#include "engine/sidecars/filter_attrs_bytes.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "core/file_util.h"

namespace zr::sidecar {

bool utf8_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status UniqueFd::close(const std::string& path_for_errors) {
  int f = release();
  if (f >= 0 && ::close(f) != 0) return Status::error(os_error("close", path_for_errors));
  return Status::ok();
}

Result<SnapshotWriter> SnapshotWriter::create(const std::string& tmp_path, const std::string& final_path,
                                              size_t buffer_bytes) {
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::error(os_error("create", tmp_path));
  SnapshotWriter w;
  w.tmp_path_ = tmp_path;
  w.final_path_ = final_path;
  w.fd_ = UniqueFd(fd);
  w.buffer_bytes_ = buffer_bytes;
  w.buf_.reserve(buffer_bytes);
  return w;
}

SnapshotWriter::SnapshotWriter(SnapshotWriter&& o) noexcept
    : tmp_path_(std::move(o.tmp_path_)),
      final_path_(std::move(o.final_path_)),
      fd_(std::move(o.fd_)),
      buf_(std::move(o.buf_)),
      buffer_bytes_(o.buffer_bytes_),
      offset_(o.offset_),
      committed_(o.committed_) {
  o.tmp_path_.clear();
  o.committed_ = true;
}

SnapshotWriter::~SnapshotWriter() {
  if (committed_ || tmp_path_.empty()) return;
  (void)fd_.close(tmp_path_);
  ::unlink(tmp_path_.c_str());  // failures to remove are ignored
}

Status SnapshotWriter::flush() {
  if (buf_.empty()) return Status::ok();
  uint64_t at = offset_ - buf_.size();
  Status st = pwrite_all(fd_.get(), buf_, at, tmp_path_);
  buf_.clear();
  return st;
}

Status SnapshotWriter::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > buffer_bytes_) {
    RETURN_IF_ERROR(flush());
    if (bytes.size() > buffer_bytes_) {
      RETURN_IF_ERROR(pwrite_all(fd_.get(), bytes, offset_, tmp_path_));
      offset_ += bytes.size();
      return Status::ok();
    }
  }
  buf_.append(bytes);
  offset_ += bytes.size();
  return Status::ok();
}

Status SnapshotWriter::write_at(uint64_t at, std::string_view bytes) {
  RETURN_IF_ERROR(flush());
  return pwrite_all(fd_.get(), bytes, at, tmp_path_);
}

Status SnapshotWriter::commit() {
  RETURN_IF_ERROR(flush());
  if (::fsync(fd_.get()) != 0) return Status::error(os_error("sync", tmp_path_));
  RETURN_IF_ERROR(fd_.close(tmp_path_));
  if (::rename(tmp_path_.c_str(), final_path_.c_str()) != 0) return Status::error(os_error("rename", tmp_path_));
  committed_ = true;
  return Status::ok();
}

}  // namespace zr::sidecar
