// The bytes of trace_rollup.dat, all little-endian:
//
//   header (72 bytes)  magic "ORRZ", version 6, ident_a, ident_b, total rows,
//                      P pages, pages offset (72), directory offset,
//                      directory length (the directory ends the file),
//                      CRC-32 of the directory, and last the CRC-32 of
//                      header bytes 0..68
//   pages              encoded rows back to back, no count or length prefix;
//                      rows ordered by tenant (absent first), "project_id"
//                      attribute (absent first, then bytewise), trace id,
//                      span id; a page is a run of at most 4096 rows sharing
//                      tenant and project
//   directory          P entries: optional u64 tenant, optional text project,
//                      first and last trace id, min first_ts, max last_ts,
//                      offset u64, length u64, row count u32 (>= 1),
//                      CRC-32 of the page's bytes u32
//
// Rows are encoded as row format 5 (TraceAggregateRollupRow::encode). The
// header and the directory are checked when the file is opened; a page is
// checked each time it is read whole, and a row read alone is checked against
// a checksum taken from its page when that page was last read and checked.
#pragma once

#include <cstdint>

namespace zr::rollup_format {

inline constexpr uint32_t kMagic = 0x5A52524F;  // "ORRZ" on disk
// Files of versions 2 to 5 carry no checksums; they count as absent and are
// rebuilt.
inline constexpr uint32_t kVersion = 6;
// The encoding of the rows in a page.
inline constexpr uint32_t kRowVersion = 5;
inline constexpr uint64_t kHeaderSize = 72;
inline constexpr uint64_t kOffDirCrc = 64;
// No encoded row is shorter: its two keys, two times, event count and
// attribute count take 48 bytes before any optional member's tag.
inline constexpr uint64_t kMinRowBytes = 48;
inline constexpr uint64_t kOffHeaderCrc = 68;
inline constexpr uint64_t kMaxPageRows = 4096;
inline constexpr size_t kWriteBuffer = 8u << 20;

inline constexpr uint64_t kDefaultPageCacheBytes = 64ull << 20;
inline constexpr const char* kPageCacheEnv = "ZR_ROLLUP_PAGE_CACHE_BYTES";

// The attribute whose value, with the tenant, groups rows into pages.
inline constexpr const char* kProjectAttr = "project_id";

}  // namespace zr::rollup_format
