// Point reads of FileSegmentStore: the records of a few spans fetched
// through the segment's key index (binary search with positioned 36-byte
// reads), each verified against the CRC the index stores for it. Any doubt
// answers "nothing" and the caller scans the segment fully instead.
#include <algorithm>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "engine/segstore/file_segment_store.h"
#include "engine/segstore/seg_io.h"
#include "wal/crc32.h"
#include "wal/record_codec.h"

namespace zr {

// Returns the header together with how it was obtained; a cached header costs no reads, and every
// other successful path caches the header it ends with.
std::optional<FileSegmentStore::IndexAccess> FileSegmentStore::obtain_index(SegmentId id) const {
  IndexAccess access;
  if (std::optional<IndexHeader> cached = cached_index_header(id)) {
    access.header = *cached;
    return access;
  }
  if (std::optional<ValidatedIndex> valid = validate_index(id)) {
    access.header = valid->header;
    access.index_bytes_read = valid->index_bytes_read;
    access.data_bytes_read = valid->data_bytes_read;
    access.validated = true;
  } else {
    // Missing, stale or damaged index: rebuild it from the data file.
    Result<std::string> data = read_file(seg_path(id));
    // Without a readable data file no index can be had, so the point read declines.
    if (!data) return std::nullopt;
    access.data_bytes_read = data->size();
    access.rebuilt = true;
    // If writing the rebuilt index fails, the on-disk index is validated once more before giving
    // up; the data bytes read for the rebuild stay counted either way.
    if (std::optional<IndexHeader> built = write_index_from_segment_bytes(id, *data)) {
      access.header = *built;
    } else if (std::optional<ValidatedIndex> again = validate_index(id)) {
      // Another process may have published the index meanwhile.
      access.header = again->header;
      access.index_bytes_read += again->index_bytes_read;
      access.data_bytes_read += again->data_bytes_read;
    } else {
      return std::nullopt;
    }
  }
  cache_header(id, access.header);
  return access;
}

// Yields the matching records, each with its ordinal and in ordinal order, or nullopt when any
// read, bound or check fails; a key absent from the index adds nothing.
std::optional<PointRead<WalRecord>> FileSegmentStore::point_records(SegmentId id,
                                                                   std::span<const SpanKey> keys) const {
  // Over the key limit the read declines with nullopt instead of probing.
  if (keys.size() > segfmt::kPointReadMaxKeys) return std::nullopt;
  PointRead<WalRecord> out;
  // An empty key list yields an empty result without touching the index.
  if (keys.empty()) return out;

  std::optional<IndexAccess> access = obtain_index(id);
  if (!access) return std::nullopt;
  const IndexHeader& header = access->header;
  out.index_bytes_read = access->index_bytes_read;
  out.data_bytes_read = access->data_bytes_read;
  out.indexes_validated = access->validated ? 1 : 0;
  out.indexes_rebuilt = access->rebuilt ? 1 : 0;

  // Probe the index for every key.
  const std::string ipath = index_path(id);
  Result<ScopedFd> ifd = open_read_only(ipath);
  if (!ifd) return std::nullopt;
  char buf[segfmt::kIndexEntrySize];
  // Entry i sits at kIndexHeaderSize + kIndexEntrySize * i; every read is counted, so an entry
  // probed again for another key is counted again.
  auto read_entry = [&](uint64_t i) -> std::optional<IndexEntry> {
    if (!pread_exact(ifd->get(), buf, sizeof buf, segfmt::kIndexHeaderSize + segfmt::kIndexEntrySize * i, ipath)) {
      return std::nullopt;
    }
    out.index_bytes_read += segfmt::kIndexEntrySize;
    return segfmt::decode_index_entry(buf);
  };
  std::vector<IndexEntry> found;
  for (const SpanKey& key : keys) {
    uint64_t lo = 0;
    uint64_t hi = header.entry_count;
    // With entry_count 8 and the key first at entry 5, lo..hi narrows 0..8, 5..8, 5..6, 5..5,
    // leaving lo at the first entry not below the key.
    while (lo < hi) {  // lower bound of key
      uint64_t mid = lo + (hi - lo) / 2;
      std::optional<IndexEntry> e = read_entry(mid);
      if (!e) return std::nullopt;
      if (e->key() < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // Several entries can share a key, so entries are taken from lo until a different key or the
    // end.
    for (uint64_t i = lo; i < header.entry_count; ++i) {
      std::optional<IndexEntry> e = read_entry(i);
      if (!e) return std::nullopt;
      if (e->key() != key) break;
      found.push_back(*e);
    }
  }
  // Sorting by ordinal gives segment order, and dropping equal ordinals removes the copies a key
  // given twice would add.
  std::sort(found.begin(), found.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return a.ordinal < b.ordinal; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const IndexEntry& a, const IndexEntry& b) { return a.ordinal == b.ordinal; }),
              found.end());
  if (found.empty()) return out;

  // Fetch and verify each record.
  const std::string dpath = seg_path(id);
  Result<ScopedFd> dfd = open_read_only(dpath);
  if (!dfd) return std::nullopt;
  std::string bytes;
  out.records.reserve(found.size());
  for (const IndexEntry& e : found) {
    // The entry must lie after the leading CRC bytes and inside the segment; the subtraction
    // avoids overflow, e.g. with segment_len 100 an entry at offset 90 passes only if len is at
    // most 10.
    if (e.offset < segfmt::kDataCrcSize || e.offset > header.segment_len || e.len > header.segment_len - e.offset) {
      return std::nullopt;
    }
    bytes.resize(e.len);
    if (!pread_exact(dfd->get(), bytes.data(), e.len, e.offset, dpath)) return std::nullopt;
    out.data_bytes_read += e.len;
    // A CRC mismatch, or a record naming another trace or span than its entry, abandons the whole
    // read rather than returning part of it.
    if (crc32(bytes) != e.crc) return std::nullopt;
    std::optional<WalRecord> record = decode_record(bytes);
    if (!record || record->trace_id != e.trace_id || record->span_id != e.span_id) return std::nullopt;
    out.records.emplace_back(e.ordinal, std::move(*record));
  }
  return out;
}

std::optional<PointRead<WalRecord>> FileSegmentStore::scan_records_for_keys(SegmentId id,
                                                                           std::span<const SpanKey> keys) const {
  return point_records(id, keys);
}

std::optional<PointRead<FoldInput>> FileSegmentStore::scan_fold_inputs_for_keys(
    SegmentId id, std::span<const SpanKey> keys) const {
  std::optional<PointRead<WalRecord>> read = point_records(id, keys);
  if (!read) return std::nullopt;
  PointRead<FoldInput> out;
  out.records.reserve(read->records.size());
  // Each record is moved into its fold-input form under the same ordinal; the counters are copied
  // unchanged.
  for (auto& [ordinal, record] : read->records) out.records.emplace_back(ordinal, std::move(record).to_fold_input());
  out.index_bytes_read = read->index_bytes_read;
  out.data_bytes_read = read->data_bytes_read;
  out.indexes_validated = read->indexes_validated;
  out.indexes_rebuilt = read->indexes_rebuilt;
  out.used_index = read->used_index;
  return out;
}

}  // namespace zr
