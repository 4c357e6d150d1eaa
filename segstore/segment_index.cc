// Key index files of FileSegmentStore: building one from a data file's bytes
// and validating one against its own checksum and against the data file.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "util/file_util.h"
#include "segstore/file_segment_store.h"
#include "segstore/seg_io.h"
#include "util/crc32.h"
#include "wal/record_codec.h"

namespace zr {

// Nonce of temporary index names: one per index write in this process, so
// two threads (or, with the pid, two processes) never share a temporary file.
std::atomic<uint64_t> INDEX_TMP_NONCE{0};

namespace {

// Entries of every record of a segment, ascending by (trace_id, span_id,
// ordinal); nothing if the bytes fail their CRC or do not locate as records.
std::optional<std::vector<IndexEntry>> index_entries_of(std::string_view data) {
  if (data.size() < segfmt::kDataCrcSize) return std::nullopt;
  std::string_view payload = data.substr(segfmt::kDataCrcSize);
  if (crc32(payload) != load_u32(data.data())) return std::nullopt;
  std::optional<std::vector<EncodedRecordRange>> ranges = encoded_record_ranges(payload);
  if (!ranges) return std::nullopt;
  if (ranges->size() > uint64_t{std::numeric_limits<uint32_t>::max()} + 1) return std::nullopt;
  std::vector<IndexEntry> entries;
  entries.reserve(ranges->size());
  uint32_t ordinal = 0;
  for (const EncodedRecordRange& r : *ranges) {
    if (r.offset > payload.size() || r.len > payload.size() - r.offset) return std::nullopt;
    std::string_view record = payload.substr(r.offset, r.len);
    entries.push_back(IndexEntry{r.trace_id, r.span_id, ordinal++, r.offset + segfmt::kDataCrcSize, r.len,
                                 crc32(record)});
  }
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    if (a.trace_id != b.trace_id) return a.trace_id < b.trace_id;
    if (a.span_id != b.span_id) return a.span_id < b.span_id;
    return a.ordinal < b.ordinal;
  });
  return entries;
}

// Writes the index through `out` (its temporary file) and publishes it. The
// directory is not synced: an index lost in a crash is rebuilt from its data
// file on first use.
Status write_index_file(AtomicFileWriter& out, const IndexHeader& header, const std::vector<IndexEntry>& entries,
                        std::optional<int64_t>* stamp) {
  BufferedCrcWriter w(out, segfmt::kIoBufferSize);
  char buf[segfmt::kIndexHeaderSize];
  segfmt::encode_index_header(header, buf);
  RETURN_IF_ERROR(w.append(std::string_view(buf, segfmt::kIndexHeaderSize)));
  for (const IndexEntry& e : entries) {
    segfmt::encode_index_entry(e, buf);
    RETURN_IF_ERROR(w.append(std::string_view(buf, segfmt::kIndexEntrySize)));
  }
  store_u32(buf, w.crc());
  RETURN_IF_ERROR(w.append_raw(std::string_view(buf, segfmt::kIndexTrailerSize)));
  RETURN_IF_ERROR(w.flush());
  if (stamp) *stamp = stamp_written_file(out);  // synced with the bytes by the commit
  return out.commit();
}

IndexFence fence_of(const std::vector<IndexEntry>& entries) {
  auto fence = std::make_shared<std::vector<SpanKey>>();
  fence->reserve((entries.size() + kIndexFenceStride - 1) / kIndexFenceStride);
  for (size_t i = 0; i < entries.size(); i += kIndexFenceStride) fence->push_back(entries[i].key());
  return fence;
}

// Index bodies are checksummed in chunks of whole fence blocks (just under
// 1 MiB), so every fence entry lies inside one chunk.
constexpr uint64_t kFenceBlockBytes = kIndexFenceStride * segfmt::kIndexEntrySize;
constexpr uint64_t kValidateChunk = segfmt::kIoBufferSize / kFenceBlockBytes * kFenceBlockBytes;

}  // namespace

std::optional<IndexHeader> FileSegmentStore::write_index_from_segment_bytes(SegmentId id,
                                                                          std::string_view data) const {
  auto built = build_index(id, data);
  if (!built) return std::nullopt;
  return built->header;
}

std::optional<TrustedIndex> FileSegmentStore::build_index(SegmentId id, std::string_view data,
                                                          std::optional<int64_t>* stamp) const {
  std::optional<std::vector<IndexEntry>> entries = index_entries_of(data);
  if (!entries) return std::nullopt;
  const IndexHeader header{entries->size(), data.size(), load_u32(data.data())};
  const uint64_t nonce = INDEX_TMP_NONCE.fetch_add(1, std::memory_order_relaxed);
  const std::string tmp =
      path_join(dir_, segfmt::index_tmp_name(id, static_cast<uint64_t>(::getpid()), nonce));
  Result<AtomicFileWriter> out = AtomicFileWriter::create(*fs_, index_path(id), tmp, DirSync::kNo);
  if (!out || !write_index_file(*out, header, *entries, stamp)) return std::nullopt;
  std::optional<SegmentKeyRange> range;
  if (!entries->empty()) range = SegmentKeyRange{entries->front().key(), entries->back().key()};
  return TrustedIndex{header, fence_of(*entries), range};
}

std::optional<ValidatedIndex> FileSegmentStore::validate_index(SegmentId id, const KnownSoundFiles& known) const {
  const std::string ipath = index_path(id);
  Result<ScopedFd> ifd = fs_->open(ipath, OpenMode::kRead);
  if (!ifd) return std::nullopt;
  // Identities come from the open descriptors: the files checked are the
  // files read.
  const std::optional<FileIdentity> index_identity = identity_of_fd(ifd->get(), *fs_);
  const bool index_known = index_identity && known.index == index_identity;
  char head[segfmt::kIndexHeaderSize];
  if (!pread_exact(*fs_, ifd->get(), head, sizeof head, 0, ipath)) return std::nullopt;
  if (std::memcmp(head, segfmt::kIndexMagic, 8) != 0) return std::nullopt;
  if (load_u32(head + 8) != segfmt::kIndexVersion) return std::nullopt;
  if (load_u32(head + 12) != segfmt::kIndexEntrySize) return std::nullopt;
  const IndexHeader header{load_u64(head + 16), load_u64(head + 24), load_u32(head + 32)};
  constexpr uint64_t kFixed = segfmt::kIndexHeaderSize + segfmt::kIndexTrailerSize;
  if (header.entry_count > (std::numeric_limits<uint64_t>::max() - kFixed) / segfmt::kIndexEntrySize) {
    return std::nullopt;
  }
  const uint64_t body_len = segfmt::kIndexHeaderSize + segfmt::kIndexEntrySize * header.entry_count;

  Result<uint64_t> ilen = file_size(*fs_, ifd->get(), ipath);
  if (!ilen || *ilen != body_len + segfmt::kIndexTrailerSize) return std::nullopt;
  // Checksum the header and the entries, picking up the fence on the way.
  Crc32 icrc;
  icrc.update(std::string_view(head, sizeof head));
  auto fence = std::make_shared<std::vector<SpanKey>>();
  SpanKey last_key{};
  fence->reserve((header.entry_count + kIndexFenceStride - 1) / kIndexFenceStride);
  {
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(kValidateChunk, std::max<uint64_t>(body_len, 1))));
    uint64_t offset = segfmt::kIndexHeaderSize;
    while (offset < body_len) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(body_len - offset, buf.size()));
      if (!pread_exact(*fs_, ifd->get(), buf.data(), n, offset, ipath)) return std::nullopt;
      if (!index_known) icrc.update(std::string_view(buf.data(), n));
      for (size_t at = 0; at + segfmt::kIndexEntrySize <= n; at += kFenceBlockBytes) {
        fence->push_back(segfmt::decode_index_entry(buf.data() + at).key());
      }
      if (offset + n == body_len && n >= segfmt::kIndexEntrySize) {
        last_key = segfmt::decode_index_entry(buf.data() + n - segfmt::kIndexEntrySize).key();
      }
      offset += n;
    }
  }
  char trailer[segfmt::kIndexTrailerSize];
  if (!pread_exact(*fs_, ifd->get(), trailer, sizeof trailer, body_len, ipath)) return std::nullopt;
  if (!index_known && icrc.finish() != load_u32(trailer)) return std::nullopt;

  // The index must describe this very data file: same length, same CRC.
  const std::string dpath = seg_path(id);
  Result<ScopedFd> dfd = fs_->open(dpath, OpenMode::kRead);
  if (!dfd) return std::nullopt;
  const std::optional<FileIdentity> data_identity = identity_of_fd(dfd->get(), *fs_);
  const bool data_known = data_identity && known.data == data_identity;
  Result<uint64_t> dlen = file_size(*fs_, dfd->get(), dpath);
  if (!dlen || *dlen != header.segment_len || *dlen < segfmt::kDataHeadSize) return std::nullopt;
  char head_bytes[segfmt::kDataHeadSize];
  if (!pread_exact(*fs_, dfd->get(), head_bytes, sizeof head_bytes, 0, dpath)) return std::nullopt;
  if (load_u32(head_bytes) != header.segment_crc) return std::nullopt;
  // One entry per record: an index that lost or gained entries is refused
  // even when its own checksum was recomputed over them.
  if (load_u64(head_bytes + 4) != kBatchMagic || load_u64(head_bytes + 12) != kBatchVersion ||
      load_u64(head_bytes + 20) != header.entry_count) {
    return std::nullopt;
  }
  uint64_t data_bytes_read = sizeof head_bytes;
  if (!data_known) {
    Result<uint32_t> dcrc = crc_of_file_range(*fs_, dfd->get(), segfmt::kDataCrcSize, *dlen - segfmt::kDataCrcSize,
                                              segfmt::kIoBufferSize, dpath);
    if (!dcrc || *dcrc != header.segment_crc) return std::nullopt;
    data_bytes_read = *dlen;
  }

  std::optional<SegmentKeyRange> range;
  if (!fence->empty()) range = SegmentKeyRange{fence->front(), last_key};
  return ValidatedIndex{
      {header, std::move(fence), range}, segfmt::kIndexHeaderSize + *ilen, data_bytes_read, data_identity,
      index_identity};
}

}  // namespace zr
