// Owned descriptors and the snapshot writer shared by the read-model sidecar
// files.
#include "engine/sidecars/filter_attrs_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/file_util.h"

namespace zr::sidecar {

// Self-move keeps the descriptor; otherwise the old one is closed before taking over the other's.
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

// Releasing first means a failed close leaves nothing for the destructor to close again.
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

// The moved-from writer gets an empty path and counts as committed, so its destructor never
// unlinks the temporary file the new writer now owns.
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
  // offset_ already counts buffered bytes, so the buffer starts at offset_ minus its size: offset
  // 120 with 20 buffered writes at 100.
  uint64_t at = offset_ - buf_.size();
  Status st = pwrite_all(fd_.get(), buf_, at, tmp_path_);
  buf_.clear();
  return st;
}

Status SnapshotWriter::write(std::string_view bytes) {
  // Bytes that do not fit flush the buffer first; bytes larger than the whole buffer then go
  // straight to the file.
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

// Flushing first puts every buffered byte in place before the patch; offset_ is unchanged, so
// sequential writes continue after it.
Status SnapshotWriter::write_at(uint64_t at, std::string_view bytes) {
  RETURN_IF_ERROR(flush());
  return pwrite_all(fd_.get(), bytes, at, tmp_path_);
}

Status SnapshotWriter::commit() {
  RETURN_IF_ERROR(flush());
  if (::fsync(fd_.get()) != 0) return Status::error(os_error("sync", tmp_path_));
  RETURN_IF_ERROR(fd_.close(tmp_path_));
  if (::rename(tmp_path_.c_str(), final_path_.c_str()) != 0) return Status::error(os_error("rename", tmp_path_));
  // Set only after the rename succeeds, so any earlier failure leaves the destructor to remove the
  // temporary file.
  committed_ = true;
  return Status::ok();
}

}  // namespace zr::sidecar
