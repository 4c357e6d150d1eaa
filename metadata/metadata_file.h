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

#include "util/file_system.h"
#include "util/result.h"
#include "metadata/metadata_records.h"
#include "util/bytes.h"

namespace zr::metadata_file {

// Appends the little-endian encodings of metadata records to a byte string
// (the shared appenders of util/bytes.h). Records are read back through a
// `Cur` whose tags and flags count any non-zero byte as set.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void u32(uint32_t v) { put_u32(out_, v); }
  void u64(uint64_t v) { put_u64(out_, v); }
  void str(std::string_view v) { put_text(out_, v); }
  void opt_u64(const std::optional<uint64_t>& v) { put_opt_u64(out_, v); }
  void opt_u32(const std::optional<uint32_t>& v) { put_opt_u32(out_, v); }
  void opt_str(const std::optional<std::string>& v) { put_opt_text(out_, v); }
  void put_map(const StringMap& map);
  void u64_vec(const std::vector<uint64_t>& v);

  void annotation(const TraceAnnotation& r);
  void association(const DatasetAssociation& r);
  void audit(const RetentionAuditRecord& r);
  void policy(const RetentionPolicy& r);

 private:
  std::string& out_;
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
