// Byte layout of "manifest.dat" (all integers little-endian):
//
//   0   u32 CRC-32 of every byte from offset 4 to the end
//   4   magic "FMTV"
//   8   u32 format version (kManifestFormatVersion)
//   12  u64 version, u64 memtable_watermark, u64 commit_seq,
//       u64 next_segment_id, u64 next_chunk_id
//   52  u64 number of segment entries
//   60  segment entries in ascending id order
//
// Segment entry: u64 id, u8 level, u8 flag, u64 min_ts, u64 max_ts,
// u64 aux_seq, deletions.version as optional u64 (tag byte 1 + u64, or one
// 0 byte), u64 word count + words, u64 delete_seq, chunk tag byte (non-zero =
// present) and, when present: chunk_id as optional u64, u64 patch count, and
// per patch u64 trace_id, u64 span_id, u64 blob length, span-fields blob.
//
// After the last entry, an optional block of segment origins (readers that
// do not know it ignore bytes after the last entry): magic "SGOR", u64
// count, and per segment u64 id, u64 first_lsn, u64 last_lsn, u64 data_len,
// u32 data_crc. A block that is short or names an unknown segment is
// ignored as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zr {

inline constexpr std::string_view kManifestFileName = "manifest.dat";
inline constexpr std::string_view kManifestMagic = "FMTV";
// Format version of manifest.dat; also exported as the metric zr_format_version.
inline constexpr uint32_t kManifestFormatVersion = 1;
inline constexpr uint32_t FORMAT_VER = kManifestFormatVersion;

inline constexpr size_t kManifestCrcSize = 4;
// Body (after the CRC): magic, format version, five u64 and the entry count.
inline constexpr size_t kManifestBodyHeaderSize = 4 + 4 + 6 * 8;                       // 56
inline constexpr size_t kManifestEmptyFileSize = kManifestCrcSize + kManifestBodyHeaderSize;  // 60

inline constexpr std::string_view kManifestOriginsMagic = "SGOR";
inline constexpr size_t kManifestOriginSize = 8 + 8 + 8 + 8 + 4;  // 36

inline constexpr uint8_t kManifestTagAbsent = 0;
inline constexpr uint8_t kManifestTagPresent = 1;

}  // namespace zr
