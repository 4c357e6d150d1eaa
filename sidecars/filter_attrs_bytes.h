// File helpers for the two read-model sidecar files (filter_attrs.dat and
// trace_rollup.dat): an owned file descriptor and the snapshot writer. Their bytes are encoded with the shared
// helpers of util/bytes.h and read with a `Cur` that takes presence flags as
// exactly 0 or 1 (`sidecar::strict_cursor`), so a damaged row fails to decode
// instead of decoding into something else.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_system.h"
#include "core/ids.h"
#include "util/result.h"
#include "core/span_fields.h"
#include "util/bytes.h"

namespace zr::sidecar {

// A cursor for sidecar bytes: flags must be 0 or 1, texts read with `text`
// must be valid UTF-8.
inline Cur strict_cursor(std::string_view bytes) { return Cur(bytes, Cur::Tags::kZeroOrOne); }

// An owned file descriptor, closed on destruction.
// Sequential writer of a new snapshot file through a fixed buffer, on the
// engine's temporary-then-rename writer: the file is created (truncated)
// under a temporary name; `commit` flushes, syncs, closes and renames it over
// the target (the directory is not synced: the files are derived). A writer
// destroyed without a successful commit removes its temporary file, so a
// failed save leaves the previous snapshot in place.
class SnapshotWriter {
 public:
  static Result<SnapshotWriter> create(const std::string& tmp_path, const std::string& final_path,
                                       size_t buffer_bytes, FileSystem& fs);
  SnapshotWriter(SnapshotWriter&& o) noexcept = default;
  SnapshotWriter& operator=(SnapshotWriter&&) = delete;

  // Bytes written so far (the offset of the next byte).
  uint64_t offset() const { return offset_; }
  Status write(std::string_view bytes);
  // Writes `bytes` at `at` (e.g. the header) after flushing the buffer.
  Status write_at(uint64_t at, std::string_view bytes);
  Status commit();

 private:
  explicit SnapshotWriter(AtomicFileWriter out) : out_(std::move(out)) {}
  Status flush();

  AtomicFileWriter out_;
  std::string buf_;
  size_t buffer_bytes_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace zr::sidecar
