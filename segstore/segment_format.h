// On-disk layout of segment files. A data file "seg-{id}.dat" is a u32 CRC-32
// of the bytes that follow and then one batch payload (the WAL record
// encoding). The key index "seg-{id}.idx" is a 40-byte header, fixed-size
// 36-byte entries sorted by (trace_id, span_id, ordinal), and a u32 CRC-32 of
// everything before it. Fixed-size entries let readers binary-search the
// index with positioned reads instead of loading it. Little-endian throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/ids.h"
#include "util/bytes.h"

namespace zr {

namespace segfmt {

inline constexpr char kIndexMagic[8] = {'X', 'D', 'I', 'G', 'E', 'S', 'R', 'Z'};
inline constexpr uint32_t kIndexVersion = 1;
inline constexpr uint32_t kIndexEntrySize = 36;
inline constexpr uint64_t kIndexHeaderSize = 40;
inline constexpr uint64_t kIndexTrailerSize = 4;
// The data file's leading CRC; record offsets in the index count it.
inline constexpr uint64_t kDataCrcSize = 4;
// CRC plus the batch header (magic, version, record count): the smallest
// data file that holds a segment.
inline constexpr uint64_t kDataHeadSize = kDataCrcSize + 24;
// Index writes, index validation and data-file checksumming stream through
// buffers of this size.
inline constexpr size_t kIoBufferSize = size_t{1} << 20;
// Above this many keys a point read declines and the caller scans fully.
inline constexpr size_t kPointReadMaxKeys = 4096;

}  // namespace segfmt

// Summary of an index known to describe its data file.
struct IndexHeader {
  uint64_t entry_count = 0;
  uint64_t segment_len = 0;  // length of the data file in bytes
  uint32_t segment_crc = 0;  // the data file's CRC (its first four bytes)

  bool operator==(const IndexHeader&) const = default;
};

// One record of a segment as the index stores it.
struct IndexEntry {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint32_t ordinal = 0;  // position of the record in the segment, from 0
  uint64_t offset = 0;   // file offset of the record's first byte in the data file
  uint32_t len = 0;      // encoded length of the record
  uint32_t crc = 0;      // CRC-32 of those len bytes

  SpanKey key() const { return SpanKey{trace_id, span_id}; }
  bool operator==(const IndexEntry&) const = default;
};

namespace segfmt {

// Writes the 40-byte index header into `out`.
inline void encode_index_header(const IndexHeader& h, char* out) {
  std::memcpy(out, kIndexMagic, 8);
  store_u32(out + 8, kIndexVersion);
  store_u32(out + 12, kIndexEntrySize);
  store_u64(out + 16, h.entry_count);
  store_u64(out + 24, h.segment_len);
  store_u32(out + 32, h.segment_crc);
  store_u32(out + 36, 0);  // reserved
}

inline void encode_index_entry(const IndexEntry& e, char* out) {
  store_u64(out, e.trace_id);
  store_u64(out + 8, e.span_id);
  store_u32(out + 16, e.ordinal);
  store_u64(out + 20, e.offset);
  store_u32(out + 28, e.len);
  store_u32(out + 32, e.crc);
}

inline IndexEntry decode_index_entry(const char* in) {
  return IndexEntry{load_u64(in), load_u64(in + 8), load_u32(in + 16), load_u64(in + 20), load_u32(in + 28),
                    load_u32(in + 32)};
}

inline std::string data_file_name(uint64_t id) { return "seg-" + std::to_string(id) + ".dat"; }
inline std::string index_file_name(uint64_t id) { return "seg-" + std::to_string(id) + ".idx"; }
inline std::string data_tmp_name(uint64_t id) { return "seg-" + std::to_string(id) + ".tmp"; }
// A damaged data file set aside by recovery (kept for inspection, never read).
inline std::string damaged_data_name(uint64_t id) { return "seg-" + std::to_string(id) + ".damaged"; }
// Unique per process and per write so concurrent builders never share a file.
inline std::string index_tmp_name(uint64_t id, uint64_t pid, uint64_t nonce) {
  return "seg-" + std::to_string(id) + "." + std::to_string(pid) + "." + std::to_string(nonce) + ".idx.tmp";
}

}  // namespace segfmt
}  // namespace zr
