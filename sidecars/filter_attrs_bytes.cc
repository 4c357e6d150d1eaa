// The snapshot writer shared by the read-model sidecar files.
#include "sidecars/filter_attrs_bytes.h"

namespace zr::sidecar {

// Buffers snapshot bytes and hands them to an AtomicFileWriter at absolute offsets. offset_ counts
// every byte accepted, whether buffered or written directly, so the buffer always holds the bytes
// just before offset_. write_at and commit flush first, so buffered bytes reach the file before a
// patch or the final rename.
Result<SnapshotWriter> SnapshotWriter::create(const std::string& tmp_path, const std::string& final_path,
                                              size_t buffer_bytes, FileSystem& fs) {
  ASSIGN_OR_RETURN(AtomicFileWriter out, AtomicFileWriter::create(fs, final_path, tmp_path, DirSync::kNo));
  SnapshotWriter w(std::move(out));
  w.buffer_bytes_ = buffer_bytes;
  w.buf_.reserve(buffer_bytes);
  return w;
}

Status SnapshotWriter::flush() {
  if (buf_.empty()) return Status::ok();
  // For example, with offset_ 1000 and 100 bytes buffered, the buffer is written at 900.
  uint64_t at = offset_ - buf_.size();
  Status st = out_.write_at(buf_, at);
  buf_.clear();
  return st;
}

Status SnapshotWriter::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > buffer_bytes_) {
    RETURN_IF_ERROR(flush());
    // A piece larger than the whole buffer skips it after the flush, so buf_ never grows past
    // buffer_bytes_.
    if (bytes.size() > buffer_bytes_) {
      RETURN_IF_ERROR(out_.write_at(bytes, offset_));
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
  return out_.write_at(bytes, at);
}

Status SnapshotWriter::commit() {
  RETURN_IF_ERROR(flush());
  return out_.commit();
}

}  // namespace zr::sidecar
