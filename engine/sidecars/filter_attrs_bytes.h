// Little-endian encoding helpers for the two read-model sidecar files
// (filter_attrs.dat and trace_rollup.dat): appenders into a byte buffer, a
// strict read cursor, UTF-8 validation and the byte-budget environment
// variables. The cursor never reads past its slice; texts must be valid UTF-8
// and presence flags must be exactly 0 or 1, so a damaged row fails to decode
// instead of decoding into something else.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/ids.h"
#include "core/result.h"
#include "core/span_fields.h"
#include "wal/bytes.h"

namespace zr::sidecar {

// The fixed-width writers and loaders are the record codec's.
using zr::load_u32;
using zr::load_u64;
using zr::put_opt_u64;
using zr::put_opt_u8;
using zr::put_text;
using zr::put_u32;
using zr::put_u64;
using zr::put_u8;

inline void put_i64(std::string& out, int64_t v) { put_u64(out, static_cast<uint64_t>(v)); }

inline void put_opt_text(std::string& out, const OptStr& v) {
  put_u8(out, v ? 1 : 0);
  if (v) put_text(out, *v);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using zr::utf8_valid;

// Read cursor over a borrowed slice. Every read checks bounds first.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  bool u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool u32(uint32_t& out) {
    if (remaining() < 4) return false;
    out = load_u32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t& out) {
    if (remaining() < 8) return false;
    out = load_u64(data_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool i64(int64_t& out) {
    uint64_t v;
    if (!u64(v)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  // A flag byte that must be 0 or 1.
  bool flag(bool& out) {
    uint8_t v;
    if (!u8(v) || v > 1) return false;
    out = v == 1;
    return true;
  }
  // u64 length, then that many bytes of valid UTF-8.
  bool text(std::string& out) {
    uint64_t n;
    if (!u64(n) || n > remaining()) return false;
    std::string_view s = data_.substr(pos_, static_cast<size_t>(n));
    if (!utf8_valid(s)) return false;
    out.assign(s);
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // u32 length, then that many bytes of valid UTF-8 (posting directory keys).
  bool text32(std::string& out) {
    uint32_t n;
    if (!u32(n) || n > remaining()) return false;
    std::string_view s = data_.substr(pos_, n);
    if (!utf8_valid(s)) return false;
    out.assign(s);
    pos_ += n;
    return true;
  }
  // A text whose UTF-8 is not checked: for scans that only compare bytes
  // and decode (and so check) whatever they keep.
  bool text_view_unchecked(std::string_view& out) {
    uint64_t n;
    if (!u64(n) || n > remaining()) return false;
    out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool opt_text_view_unchecked(std::optional<std::string_view>& out) {
    bool present;
    if (!flag(present)) return false;
    if (!present) return out.reset(), true;
    return text_view_unchecked(out.emplace());
  }
  bool opt_u8(std::optional<uint8_t>& out) {
    bool present;
    if (!flag(present)) return false;
    if (!present) return out.reset(), true;
    return u8(out.emplace());
  }
  bool opt_u64(OptU64& out) {
    bool present;
    if (!flag(present)) return false;
    if (!present) return out.reset(), true;
    return u64(out.emplace());
  }
  bool opt_text(OptStr& out) {
    bool present;
    if (!flag(present)) return false;
    if (!present) return out.reset(), true;
    return text(out.emplace());
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A byte count from the environment: an unsigned decimal with an optional
// leading '+'. Unset or unparsable gives `fallback`.
inline uint64_t env_byte_count(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  std::optional<uint64_t> n = parse_u64_decimal(v);
  return n ? *n : fallback;
}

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
                                       size_t buffer_bytes, FileSystem& fs = *FileSystem::posix());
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

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

}  // namespace zr::sidecar
