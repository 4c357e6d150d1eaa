// Byte layout of the text index's files ("bm25/part-N.dat" and the whole
// snapshot "bm25.dat" alike). All integers are little-endian; "varint" is
// unsigned LEB128 (7 bits a byte, low bits first, at most 5 bytes for a
// 32-bit value).
//   header (112 bytes): magic u32, version u32, ident_a u64, ident_b u64,
//     total tokens u64, D u64, E u64, T u64, documents offset (112),
//     event ids offset (112 + 20 D), postings offset (+ 8 E), dictionary
//     offset (>= postings offset), dictionary length (ends the file), CRC-32
//     of the documents, of the event ids and of the dictionary (u32 each),
//     and last the CRC-32 of header bytes 0..108.
//   documents: D x (key first u64, key second u64, length u32 > 0), strictly
//     increasing keys. A document's ordinal is its index in this table, so
//     ascending ordinals are ascending span keys.
//   event ids: E x u64, strictly increasing.
//   postings (version 6): per term in ascending byte order, its blocks back
//     to back. A block holds up to 128 postings as two runs: the gaps
//     between consecutive ordinals (count - 1 varints, each >= 1; the first
//     ordinal is in the block record), then the term frequencies (count
//     varints, each >= 1).
//   dictionary (version 6): T x (term length varint, term bytes, df varint,
//     block count varint, blocks x (first ordinal varint, given as the gap
//     after the previous block's last ordinal for every block but a term's
//     first, last ordinal - first ordinal varint, count varint (1..128),
//     byte length varint, max factor f32, CRC-32 of the block's bytes u32)).
//     A block's offset is not stored: blocks follow each other without gaps
//     from the postings offset, term after term, up to the dictionary.
// Version 5, written by earlier releases and still read, differs in the
// postings and the dictionary only: a posting is 20 bytes (key first u64,
// key second u64, tf u32 > 0), and the dictionary holds fixed-width fields
// (term length u32, term bytes, df u64, block count u64, blocks x (offset
// u64, count u32, max factor f32, first key 2 x u64, last key 2 x u64,
// CRC-32 u32)).
// The header, documents, event ids and dictionary are read whole when the file
// is opened and checked then; a block of postings is checked each time it is
// read, so opening never reads the postings.
#pragma once

#include <cstdint>

#include "util/bytes.h"

namespace zr::bm25_format {

inline constexpr uint32_t kMagic = 0x5A52424D;  // "MBRZ" on disk
// Version 4 files carry no checksums; they count as absent and are rebuilt.
// Version 5 files (fixed 20-byte postings) are read as they are.
inline constexpr uint32_t kVersion = 6;
inline constexpr uint32_t kVersionFixedPostings = 5;
inline constexpr uint64_t kHeaderSize = 112;
inline constexpr uint64_t kDocRecordSize = 20;
inline constexpr uint64_t kEventIdSize = 8;
inline constexpr uint32_t kMaxBlockPostings = 128;
// Version 5 only.
inline constexpr uint64_t kFixedPostingSize = 20;
inline constexpr uint64_t kFixedBlockRecordSize = 52;

// Header field offsets.
inline constexpr size_t kOffMagic = 0, kOffVersion = 4, kOffIdentA = 8, kOffIdentB = 16,
                        kOffTotalTokens = 24, kOffDocCount = 32, kOffEventCount = 40,
                        kOffTermCount = 48, kOffDocsOffset = 56, kOffEventsOffset = 64,
                        kOffPostingsOffset = 72, kOffDictOffset = 80, kOffDictLength = 88,
                        kOffDocsCrc = 96, kOffEventsCrc = 100, kOffDictCrc = 104, kOffHeaderCrc = 108;

}  // namespace zr::bm25_format
