// The bytes of filter_attrs.dat, all little-endian:
//
//   header (92 bytes)   magic "AFRZ", version 4, ident_a, ident_b, R rows,
//                       G posting groups, rows offset (92), row directory
//                       offset, postings offset, posting directory offset and
//                       length (the directory ends the file), CRC-32 of the
//                       row directory, CRC-32 of the posting directory, and
//                       last the CRC-32 of header bytes 0..88
//   rows                R encoded FilterAttrs rows, strictly ascending keys
//   row directory       R x 32 bytes: trace id, span id, offset u64, length
//                       u32, CRC-32 of the row's bytes u32
//   postings            per group its span keys, 16 bytes each, ascending
//   posting directory   G entries ascending by (field, value): u32 field
//                       length + bytes, u32 value length + bytes, offset u64,
//                       count u64, disabled u8, CRC-32 of the group's keys u32
//
// The header and both directories are read whole when the file is opened and
// checked then; a row or a posting group is checked each time it is read, so
// opening a large file costs no more than reading its directories.
//
// Posting runs (temporary files of the external sort) hold groups of: u32
// field length + bytes, u32 value length + bytes, u64 count >= 1, then count
// 16-byte span keys.
#pragma once

#include <cstdint>

namespace zr::filter_format {

inline constexpr uint32_t kMagic = 0x5A524641;  // "AFRZ" on disk
// Version 3 files carry no checksums; they count as absent and are rebuilt.
inline constexpr uint32_t kVersion = 4;
inline constexpr uint64_t kHeaderSize = 92;
inline constexpr uint64_t kRowDirEntrySize = 32;
inline constexpr uint64_t kSpanKeySize = 16;
// A posting count at or above this is corrupt.
inline constexpr uint64_t kMaxPostingCount = uint64_t{1} << 60;

// Header field offsets.
inline constexpr uint64_t kOffIdentA = 8;
inline constexpr uint64_t kOffIdentB = 16;
inline constexpr uint64_t kOffRowDirCrc = 80;
inline constexpr uint64_t kOffPostDirCrc = 84;
inline constexpr uint64_t kOffHeaderCrc = 88;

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
