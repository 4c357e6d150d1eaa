// The bytes of trace_rollup.dat, all little-endian:
//
//   header (64 bytes)  magic "ORRZ", version (5 written; 2..5 read), ident_a,
//                      ident_b, total rows, P pages, pages offset (64),
//                      directory offset, directory length (the directory
//                      ends the file)
//   pages              encoded rows back to back, no count or length prefix;
//                      rows ordered by tenant (absent first), "project_id"
//                      attribute (absent first, then bytewise), trace id,
//                      span id; a page is a run of at most 4096 rows sharing
//                      tenant and project
//   directory          P entries: optional u64 tenant, optional text project,
//                      first and last trace id, min first_ts, max last_ts,
//                      offset u64, length u64, row count u32 (>= 1)
#pragma once

#include <cstdint>

namespace zr::rollup_format {

inline constexpr uint32_t kMagic = 0x5A52524F;  // "ORRZ" on disk
inline constexpr uint32_t kVersion = 5;
inline constexpr uint32_t kOldestVersion = 2;
inline constexpr uint64_t kHeaderSize = 64;
inline constexpr uint64_t kMaxPageRows = 4096;
inline constexpr size_t kWriteBuffer = 8u << 20;

inline constexpr uint64_t kDefaultPageCacheBytes = 64ull << 20;
inline constexpr const char* kPageCacheEnv = "ZR_ROLLUP_PAGE_CACHE_BYTES";

// The attribute whose value, with the tenant, groups rows into pages.
inline constexpr const char* kProjectAttr = "project_id";

}  // namespace zr::rollup_format
