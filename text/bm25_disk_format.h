// Byte layout of "bm25.dat", the text index snapshot. All integers are
// little-endian.
//   header (112 bytes): magic u32, version u32, ident_a u64, ident_b u64,
//     total tokens u64, D u64, E u64, T u64, documents offset (112),
//     event ids offset (112 + 20 D), postings offset (+ 8 E), dictionary
//     offset (>= postings offset), dictionary length (ends the file), CRC-32
//     of the documents, of the event ids and of the dictionary (u32 each),
//     and last the CRC-32 of header bytes 0..108.
//   documents: D x (key first u64, key second u64, length u32 > 0), strictly
//     increasing keys.
//   event ids: E x u64, strictly increasing.
//   postings: per term in ascending byte order, its blocks back to back, each
//     up to 128 x (key first u64, key second u64, tf u32 > 0).
//   dictionary: T x (term length u32, term bytes, df u64, block count u64,
//     blocks x (offset u64, count u32, max factor f32, first key 2 x u64,
//     last key 2 x u64, CRC-32 of the block's postings u32)).
// The header, documents, event ids and dictionary are read whole when the file
// is opened and checked then; a block of postings is checked each time it is
// read, so opening never reads the postings.
#pragma once

#include <cstdint>

#include "util/bytes.h"

namespace zr::bm25_format {

inline constexpr uint32_t kMagic = 0x5A52424D;  // "MBRZ" on disk
// Version 4 files carry no checksums; they count as absent and are rebuilt.
inline constexpr uint32_t kVersion = 5;
inline constexpr uint64_t kHeaderSize = 112;
inline constexpr uint64_t kDocRecordSize = 20;
inline constexpr uint64_t kEventIdSize = 8;
inline constexpr uint64_t kPostingSize = 20;
inline constexpr uint64_t kBlockRecordSize = 52;
inline constexpr uint32_t kMaxBlockPostings = 128;

// Header field offsets.
inline constexpr size_t kOffMagic = 0, kOffVersion = 4, kOffIdentA = 8, kOffIdentB = 16,
                        kOffTotalTokens = 24, kOffDocCount = 32, kOffEventCount = 40,
                        kOffTermCount = 48, kOffDocsOffset = 56, kOffEventsOffset = 64,
                        kOffPostingsOffset = 72, kOffDictOffset = 80, kOffDictLength = 88,
                        kOffDocsCrc = 96, kOffEventsCrc = 100, kOffDictCrc = 104, kOffHeaderCrc = 108;

}  // namespace zr::bm25_format
