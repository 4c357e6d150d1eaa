// Reading and writing "metadata.dat" (layout in metadata_format.h). Readers
// are strict and silent: any short read, bad magic or version, invalid
// enumeration byte or invalid UTF-8 makes the whole file absent, never a
// partial state. Writers replace the file atomically through "metadata.tmp".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/result.h"
#include "engine/metadata/metadata_records.h"
#include "wal/bytes.h"

namespace zr::metadata_file {

// Appends little-endian encodings to a byte string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void u32(uint32_t v);
  void u64(uint64_t v);
  void str(std::string_view v);
  void opt_u64(const std::optional<uint64_t>& v);
  void opt_u32(const std::optional<uint32_t>& v);
  void opt_str(const std::optional<std::string>& v);
  void put_map(const StringMap& map);
  void u64_vec(const std::vector<uint64_t>& v);

  void annotation(const TraceAnnotation& r);
  void association(const DatasetAssociation& r);
  void audit(const RetentionAuditRecord& r);
  void policy(const RetentionPolicy& r);

 private:
  std::string& out_;
};

// Reads values off a byte slice. Every read returns false when the bytes run
// out or are invalid, and advances only past what it consumed.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  bool u8(uint8_t& out);
  bool flag(bool& out);  // any non-zero byte is true
  bool u32(uint32_t& out);
  bool u64(uint64_t& out);
  bool str(std::string& out);  // must be valid UTF-8
  bool opt_u64(std::optional<uint64_t>& out);  // any non-zero tag is present
  bool opt_u32(std::optional<uint32_t>& out);
  bool opt_str(std::optional<std::string>& out);
  bool map(StringMap& out);  // a repeated key keeps the later value
  bool u64_vec(std::vector<uint64_t>& out);

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Version 2 body / CRC-prefixed file bytes of `state`.
std::string encode_body(const MetadataState& state);
std::string encode(const MetadataState& state);

// The state held by a body (version 1 or 2); absent when it is not valid.
std::optional<MetadataState> decode(std::string_view body);
// The state held by whole file bytes: CRC first, then the body.
std::optional<MetadataState> decode_file(std::string_view file_bytes);

// "metadata.tmp" for "metadata.dat": the extension replaced by "tmp".
std::string temp_path(const std::string& path);
// Writes `file_bytes` to the temporary file, syncs, closes and renames it over
// `path`, then syncs the directory (a change is acknowledged once saved). On
// failure the target is unchanged and the temporary removed.
Status write_file(const std::string& path, std::string_view file_bytes, FileSystem& fs = *FileSystem::posix());
Status save(const std::string& path, const MetadataState& state, FileSystem& fs = *FileSystem::posix());
// Absent when the file cannot be read, is shorter than the CRC, fails the CRC
// or does not decode.
std::optional<MetadataState> load(const std::string& path, FileSystem& fs = *FileSystem::posix());

}  // namespace zr::metadata_file
