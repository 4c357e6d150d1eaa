// The bytes of filter_attrs.dat, all little-endian:
//
//   header (80 bytes)   magic "AFRZ", version 3, ident_a, ident_b, R rows,
//                       G posting groups, rows offset (80), row directory
//                       offset, postings offset, posting directory offset and
//                       length (the directory ends the file)
//   rows                R encoded FilterAttrs rows, strictly ascending keys
//   row directory       R x 28 bytes: trace id, span id, offset u64, length u32
//   postings            per group its span keys, 16 bytes each, ascending
//   posting directory   G entries ascending by (field, value): u32 field
//                       length + bytes, u32 value length + bytes, offset u64,
//                       count u64, disabled u8
//
// Posting runs (temporary files of the external sort) hold groups of: u32
// field length + bytes, u32 value length + bytes, u64 count >= 1, then count
// 16-byte span keys.
#pragma once

#include <cstdint>

namespace zr::filter_format {

inline constexpr uint32_t kMagic = 0x5A524641;  // "AFRZ" on disk
inline constexpr uint32_t kVersion = 3;
inline constexpr uint64_t kHeaderSize = 80;
inline constexpr uint64_t kRowDirEntrySize = 28;
inline constexpr uint64_t kSpanKeySize = 16;
// A posting count at or above this is corrupt.
inline constexpr uint64_t kMaxPostingCount = uint64_t{1} << 60;

// Header field offsets.
inline constexpr uint64_t kOffIdentA = 8;
inline constexpr uint64_t kOffIdentB = 16;

inline constexpr uint64_t kDefaultPostingsCacheBytes = 64ull << 20;
inline constexpr uint64_t kDefaultPostingRunBytes = 32ull << 20;
inline constexpr uint64_t kMinPostingRunBytes = 1024;
// Bytes charged per key a cached posting set can hold.
inline constexpr uint64_t kCachedKeyBytes = 24;
// Per-entry overhead added to the field and value lengths of a run entry.
inline constexpr uint64_t kRunEntryOverhead = 48;

inline constexpr const char* kPostingsCacheEnv = "ZR_FILTER_POSTINGS_CACHE_BYTES";
inline constexpr const char* kPostingRunEnv = "ZR_FILTER_POSTING_RUN_BYTES";

}  // namespace zr::filter_format
