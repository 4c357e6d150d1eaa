// Point reads of FileSegmentStore: the records of a few spans fetched
// through the segment's key index, each verified against the CRC the index
// stores for it. A key's entries are found through the in-memory fence of
// the trusted index and one 64-entry block read; neighbouring records come
// in one data read. Any doubt answers "nothing" and the caller scans the
// segment fully instead.
#include <algorithm>
#include <string>
#include <vector>

#include "util/file_util.h"
#include "segstore/file_segment_store.h"
#include "segstore/seg_io.h"
#include "util/crc32.h"
#include "wal/record_codec.h"

namespace zr {

std::optional<FileSegmentStore::IndexAccess> FileSegmentStore::obtain_index(SegmentId id) const {
  IndexAccess access;
  TrustedIndex& index = access;
  {
    std::lock_guard<std::mutex> lock(index_headers_mu_);
    auto it = index_headers_.find(id);
    if (it != index_headers_.end()) {
      index = it->second;
      return access;
    }
  }
  // Files this or another process already checked whole, and that have not
  // changed since, are not checksummed again: each record read is still
  // checked against its own CRC in the index.
  const KnownSoundFiles known = known_sound(id);
  const uint64_t started = unix_now_ns();
  if (std::optional<ValidatedIndex> valid = validate_index(id, known)) {
    remember_validation(id, *valid, known, started);
    access.index_bytes_read = valid->index_bytes_read;
    access.data_bytes_read = valid->data_bytes_read;
    access.validated = true;
    index = std::move(*valid);
  } else {
    // Missing, stale or damaged index: rebuild it from the data file.
    Result<std::string> data = read_file(*fs_, seg_path(id));
    if (!data) return std::nullopt;
    access.data_bytes_read = data->size();
    access.rebuilt = true;
    if (std::optional<TrustedIndex> built = build_index(id, *data)) {
      index = std::move(*built);
    } else if (std::optional<ValidatedIndex> again = validate_index(id)) {
      // Another process may have published the index meanwhile.
      access.index_bytes_read += again->index_bytes_read;
      access.data_bytes_read += again->data_bytes_read;
      index = std::move(*again);
    } else {
      return std::nullopt;
    }
  }
  // An index of another segment's file put in this one's place is no index
  // of this segment.
  const std::optional<SegmentDataInfo> expected = expected_data(id);
  if (expected && (index.header.segment_len != expected->len || index.header.segment_crc != expected->crc)) {
    return std::nullopt;
  }
  cache_index(id, index);
  return access;
}

namespace {

// Number of entries a binary search for the lower bound `lb` among `n`
// entries reads (positioned 36-byte probes, see IndexProbe).
uint64_t lower_bound_probe_count(uint64_t n, uint64_t lb) {
  uint64_t lo = 0, hi = n, probes = 0;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    ++probes;
    if (mid < lb) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return probes;
}

// Entry access of one point read: the entries come in 64-entry blocks of
// the index file, each fetched once per read, located through the fence.
// The bytes counted are those of the classic probe sequence (a binary
// search of positioned 36-byte reads per key, then a forward scan over its
// matches), so read plans do not depend on how the entries were fetched.
class IndexProbe {
 public:
  IndexProbe(FileSystem& fs, int fd, const std::string& path, uint64_t entry_count,
             const std::vector<SpanKey>& fence)
      : fs_(fs), fd_(fd), path_(path), n_(entry_count), fence_(fence) {}

  // Appends the entries of `key` (index order) and counts the bytes the
  // probe sequence reads; false on an I/O error or an index that disagrees
  // with its fence.
  bool find(const SpanKey& key, std::vector<IndexEntry>& found, uint64_t& bytes) {
    std::optional<uint64_t> lb = lower_bound(key);
    if (!lb) return false;
    uint64_t examined = lower_bound_probe_count(n_, *lb);
    for (uint64_t i = *lb; i < n_; ++i) {
      const Block* b = load_block(i / kIndexFenceStride);
      if (!b) return false;
      const IndexEntry& e = b->entries[i % kIndexFenceStride];
      ++examined;
      if (e.key() != key) break;
      found.push_back(e);
    }
    bytes += examined * segfmt::kIndexEntrySize;
    return true;
  }

 private:
  struct Block {
    uint64_t index;
    std::vector<IndexEntry> entries;
  };

  std::optional<uint64_t> lower_bound(const SpanKey& key) {
    // Fence j holds entry 64j: the lower bound lies in the block before the
    // first fence key that is not below `key`, or at that fence entry.
    const uint64_t j = static_cast<uint64_t>(std::lower_bound(fence_.begin(), fence_.end(), key) - fence_.begin());
    if (j == 0) return 0;
    const uint64_t block = j - 1;
    const Block* b = load_block(block);
    if (!b || b->entries.front().key() != fence_[block]) return std::nullopt;  // not the index the fence came from
    auto it = std::lower_bound(b->entries.begin(), b->entries.end(), key,
                               [](const IndexEntry& e, const SpanKey& k) { return e.key() < k; });
    return block * kIndexFenceStride + static_cast<uint64_t>(it - b->entries.begin());
  }

  // Block `block` of the index (entries 64·block onwards), read once.
  const Block* load_block(uint64_t block) {
    if (last_ < blocks_.size() && blocks_[last_].index == block) return &blocks_[last_];
    for (size_t k = 0; k < blocks_.size(); ++k) {
      if (blocks_[k].index == block) {
        last_ = k;
        return &blocks_[k];
      }
    }
    const uint64_t first = block * kIndexFenceStride;
    const uint64_t count = std::min(kIndexFenceStride, n_ - first);
    char buf[kIndexFenceStride * segfmt::kIndexEntrySize];
    if (!pread_exact(fs_, fd_, buf, count * segfmt::kIndexEntrySize,
                     segfmt::kIndexHeaderSize + segfmt::kIndexEntrySize * first, path_)) {
      return nullptr;
    }
    Block b{block, {}};
    b.entries.reserve(count);
    for (uint64_t k = 0; k < count; ++k) {
      b.entries.push_back(segfmt::decode_index_entry(buf + k * segfmt::kIndexEntrySize));
    }
    blocks_.push_back(std::move(b));
    last_ = blocks_.size() - 1;
    return &blocks_[last_];
  }

  FileSystem& fs_;
  int fd_;
  const std::string& path_;
  uint64_t n_;
  const std::vector<SpanKey>& fence_;
  std::vector<Block> blocks_;  // the blocks this read touched
  size_t last_ = 0;            // the block used last
};

// Records close together in the data file are fetched with one read: a gap
// of up to this many bytes between two wanted records is read through.
constexpr uint64_t kCoalesceGap = 16 * 1024;
constexpr uint64_t kCoalesceMax = 1024 * 1024;

}  // namespace

std::optional<PointRead<WalRecord>> FileSegmentStore::point_records(SegmentId id, std::span<const SpanKey> keys,
                                                                   bool with_texts) const {
  if (keys.size() > segfmt::kPointReadMaxKeys) return std::nullopt;
  PointRead<WalRecord> out;
  if (keys.empty()) return out;

  std::optional<IndexAccess> access = obtain_index(id);
  if (!access) return std::nullopt;
  const IndexHeader& header = access->header;
  out.index_bytes_read = access->index_bytes_read;
  out.data_bytes_read = access->data_bytes_read;
  out.indexes_validated = access->validated ? 1 : 0;
  out.indexes_rebuilt = access->rebuilt ? 1 : 0;

  // Find every key's entries in the index.
  const std::string ipath = index_path(id);
  Result<ScopedFd> ifd = fs_->open(ipath, OpenMode::kRead);
  if (!ifd) return std::nullopt;
  // Every trusted index has its fence; one whose fence does not fit it
  // cannot be searched and the caller scans instead.
  const IndexFence& fence = access->fence;
  if (!fence || fence->size() != (header.entry_count + kIndexFenceStride - 1) / kIndexFenceStride) {
    return std::nullopt;
  }
  IndexProbe probe(*fs_, ifd->get(), ipath, header.entry_count, *fence);
  std::vector<IndexEntry> found;
  for (const SpanKey& key : keys) {
    if (!probe.find(key, found, out.index_bytes_read)) return std::nullopt;
  }
  std::sort(found.begin(), found.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return a.ordinal < b.ordinal; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const IndexEntry& a, const IndexEntry& b) { return a.ordinal == b.ordinal; }),
              found.end());
  if (found.empty()) return out;
  for (const IndexEntry& e : found) {
    if (e.offset < segfmt::kDataCrcSize || e.offset > header.segment_len || e.len > header.segment_len - e.offset) {
      return std::nullopt;
    }
  }

  // Fetch the records, neighbours in one read, and verify each against the
  // CRC its index entry holds.
  const std::string dpath = seg_path(id);
  Result<ScopedFd> dfd = fs_->open(dpath, OpenMode::kRead);
  if (!dfd) return std::nullopt;
  std::string bytes;
  out.records.reserve(found.size());
  for (size_t i = 0; i < found.size();) {
    const uint64_t begin = found[i].offset;
    uint64_t end = begin + found[i].len;
    size_t j = i + 1;
    while (j < found.size() && found[j].offset >= end && found[j].offset - end <= kCoalesceGap &&
           found[j].offset + found[j].len - begin <= kCoalesceMax) {
      end = found[j].offset + found[j].len;
      ++j;
    }
    bytes.resize(static_cast<size_t>(end - begin));
    if (!pread_exact(*fs_, dfd->get(), bytes.data(), bytes.size(), begin, dpath)) return std::nullopt;
    for (; i < j; ++i) {
      const IndexEntry& e = found[i];
      const std::string_view record_bytes(bytes.data() + (e.offset - begin), e.len);
      out.data_bytes_read += e.len;
      if (crc32(record_bytes) != e.crc) return std::nullopt;
      std::optional<WalRecord> record =
          with_texts ? decode_record(record_bytes) : decode_record_without_texts(record_bytes);
      if (!record || record->trace_id != e.trace_id || record->span_id != e.span_id) return std::nullopt;
      out.records.emplace_back(e.ordinal, std::move(*record));
    }
  }
  return out;
}

std::optional<PointRead<WalRecord>> FileSegmentStore::scan_records_for_keys(SegmentId id,
                                                                           std::span<const SpanKey> keys) const {
  return point_records(id, keys);
}

std::optional<PointRead<WalRecord>> FileSegmentStore::scan_records_for_keys_without_texts(
    SegmentId id, std::span<const SpanKey> keys) const {
  return point_records(id, keys, /*with_texts=*/false);
}

std::optional<PointRead<FoldInput>> FileSegmentStore::scan_fold_inputs_for_keys(
    SegmentId id, std::span<const SpanKey> keys) const {
  std::optional<PointRead<WalRecord>> read = point_records(id, keys);
  if (!read) return std::nullopt;
  PointRead<FoldInput> out;
  out.records.reserve(read->records.size());
  for (auto& [ordinal, record] : read->records) out.records.emplace_back(ordinal, std::move(record).to_fold_input());
  out.index_bytes_read = read->index_bytes_read;
  out.data_bytes_read = read->data_bytes_read;
  out.indexes_validated = read->indexes_validated;
  out.indexes_rebuilt = read->indexes_rebuilt;
  out.used_index = read->used_index;
  return out;
}

}  // namespace zr
