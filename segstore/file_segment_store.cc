// FileSegmentStore: opening, segment writes, full scans and removal. Index
// building and validation live in segment_index.cc, point reads in
// segment_point_read.cc.
#include "segstore/file_segment_store.h"

#include <sys/stat.h>

#include <memory>
#include <unordered_set>

#include "util/file_util.h"
#include "segstore/seg_io.h"
#include "util/crc32.h"
#include "wal/record_codec.h"

namespace zr {

namespace {

std::string unreadable(SegmentId id, std::string_view detail) {
  std::string s = "segment " + std::to_string(id) + " unreadable: ";
  s.append(detail);
  return s;
}

// Whole data files are read into a per-thread buffer: a scan of every
// segment reads one file after another, and a fresh buffer per file would be
// zero-filled and faulted in again each time. A buffer grown beyond
// kKeepScanBytes is released after the file it held is decoded.
constexpr size_t kKeepScanBytes = size_t{32} << 20;

struct ScanBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
  bool leased = false;
  std::string_view view() const { return std::string_view(data.get(), size); }
  void release_if_large() {
    if (capacity > kKeepScanBytes) {
      data.reset();
      capacity = 0;
    }
    size = 0;
  }
};

ScanBuffer& scan_buffer() {
  thread_local ScanBuffer buffer;
  return buffer;
}

Status read_whole_file(FileSystem& fs, const std::string& path, ScanBuffer& buf,
                       std::optional<FileIdentity>* identity = nullptr) {
  ASSIGN_OR_RETURN(ScopedFd fd, fs.open(path, OpenMode::kRead));
  ASSIGN_OR_RETURN(struct stat st, fs.fstat(fd.get(), path));
  if (identity) *identity = identity_of_fd(fd.get(), fs);
  const size_t len = static_cast<size_t>(st.st_size);
  if (len > buf.capacity) {
    buf.data.reset(new char[len]);  // not zero-filled: every byte is read into
    buf.capacity = len;
  }
  // Like read_file: a file that ends early yields the bytes it had.
  Result<size_t> got = fs.pread(fd.get(), buf.data.get(), len, 0, path);
  if (!got) return got.status();
  buf.size = *got;
  return Status::ok();
}

// The thread's scan buffer for one scan (a private one should a scan ever
// run inside another on the same thread); a large buffer is released when
// the scan ends, however it ends.
struct ScanBufferLease {
  ScanBuffer own;
  ScanBuffer& buffer;
  ScanBufferLease() : buffer(scan_buffer().leased ? own : scan_buffer()) { buffer.leased = true; }
  ~ScanBufferLease() {
    buffer.leased = false;
    buffer.release_if_large();
  }
  ScanBufferLease(const ScanBufferLease&) = delete;
  ScanBufferLease& operator=(const ScanBufferLease&) = delete;
};

// The record bytes of a data file, read into the lease's buffer and checked
// against the file's checksum and, when known, against what the segment's
// file was written as (a valid file of another segment put in its place);
// the error says what failed.
Result<std::string_view> checked_payload(FileSystem& fs, const std::string& path, ScanBufferLease& lease,
                                         const std::optional<SegmentDataInfo>& expected,
                                         std::optional<FileIdentity>* identity = nullptr) {
  RETURN_IF_ERROR(read_whole_file(fs, path, lease.buffer, identity));
  const std::string_view all = lease.buffer.view();
  if (all.size() < segfmt::kDataCrcSize) {
    return Result<std::string_view>::error("data file shorter than its checksum");
  }
  if (expected && (all.size() != expected->len || load_u32(all.data()) != expected->crc)) {
    return Result<std::string_view>::error("data file is not the one written for the segment");
  }
  const std::string_view payload = all.substr(segfmt::kDataCrcSize);
  if (crc32(payload) != load_u32(all.data())) {
    return Result<std::string_view>::error("data file checksum mismatch");
  }
  return payload;
}

}  // namespace

FileSegmentStore::FileSegmentStore(std::string dir, FileSystem& fs)
    : dir_(std::move(dir)), fs_(&fs), verified_(path_join(dir_, "verified"), &fs) {}

Result<std::shared_ptr<FileSegmentStore>> FileSegmentStore::open(std::string_view dir, FileSystem& fs) {
  std::string d(dir);
  Status st = fs.create_dirs(d);
  if (!st) return Result<std::shared_ptr<FileSegmentStore>>::error("create segment directory " + d + ": " + st.message());
  return std::shared_ptr<FileSegmentStore>(new FileSegmentStore(std::move(d), fs));
}

std::string FileSegmentStore::seg_path(SegmentId id) const { return path_join(dir_, segfmt::data_file_name(id)); }

std::string FileSegmentStore::index_path(SegmentId id) const { return path_join(dir_, segfmt::index_file_name(id)); }

std::optional<IndexHeader> FileSegmentStore::cached_index_header(SegmentId id) const {
  std::lock_guard<std::mutex> lock(index_headers_mu_);
  auto it = index_headers_.find(id);
  if (it == index_headers_.end()) return std::nullopt;
  return it->second.header;
}

void FileSegmentStore::cache_index(SegmentId id, const TrustedIndex& index) const {
  std::lock_guard<std::mutex> lock(index_headers_mu_);
  index_headers_.insert_or_assign(id, index);
}

std::vector<bool> FileSegmentStore::known_to_miss(std::span<const SegmentId> ids, const SpanKey& first,
                                                  const SpanKey& last) const {
  std::vector<bool> out(ids.size(), false);
  std::lock_guard<std::mutex> lock(index_headers_mu_);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = index_headers_.find(ids[i]);
    if (it == index_headers_.end()) continue;
    const TrustedIndex& c = it->second;
    if (c.header.entry_count == 0) {
      out[i] = true;
    } else if (c.range) {
      out[i] = last < c.range->first || c.range->last < first;
    }
  }
  return out;
}

void FileSegmentStore::forget_header(SegmentId id) const {
  std::lock_guard<std::mutex> lock(index_headers_mu_);
  index_headers_.erase(id);
}

void FileSegmentStore::forget_segment(SegmentId id) {
  {
    std::lock_guard<std::mutex> lock(index_headers_mu_);
    index_headers_.erase(id);
    expected_data_.erase(id);
  }
  verified_.forget(id);
}

// Temporary file, full write, sync, close, rename, then a sync of the
// directory so that a manifest committed after this call never names a data
// file that a power loss could take away.
Status FileSegmentStore::publish_data_file(SegmentId id, std::string_view bytes, std::optional<int64_t>* stamp) {
  Status st = [&]() -> Status {
    ASSIGN_OR_RETURN(AtomicFileWriter out, AtomicFileWriter::create(*fs_, seg_path(id),
                                                                    path_join(dir_, segfmt::data_tmp_name(id)),
                                                                    DirSync::kNo));
    RETURN_IF_ERROR(out.append(bytes));
    *stamp = stamp_written_file(out);  // synced with the bytes by the commit
    return out.commit([this] {
      if (write_observer_) write_observer_(SegmentWriteStep::kTempDataSynced);
    });
  }();
  if (st) {
    if (write_observer_) write_observer_(SegmentWriteStep::kDataPublished);
    st = fs_->sync_dir(dir_);
  }
  if (!st) return Status::error("write segment " + std::to_string(id) + ": " + st.message());
  return Status::ok();
}

namespace {

// The bytes of a data file holding `records`: CRC, then the batch payload.
std::string encode_data_file(std::span<const WalRecord> records) {
  std::string bytes(segfmt::kDataCrcSize, '\0');
  encode_batch_into(records, bytes);
  store_u32(bytes.data(), crc32(std::string_view(bytes).substr(segfmt::kDataCrcSize)));
  return bytes;
}

SegmentDataInfo data_info(std::string_view bytes) { return SegmentDataInfo{bytes.size(), load_u32(bytes.data())}; }

}  // namespace

Status FileSegmentStore::write_segment_bytes(SegmentId id, std::string_view bytes) {
  // A header cached for an earlier file under this id (an id reused after a
  // failed flush, a damaged file written again) must not outlive it.
  forget_header(id);
  const SegmentDataInfo info = data_info(bytes);
  expect_data(id, info);
  std::optional<int64_t> data_stamp;
  RETURN_IF_ERROR(publish_data_file(id, bytes, &data_stamp));
  // The files just written are recorded as checked, so that an open after
  // a crash does not read them whole (see verified_files.h for why a
  // writer's record is as safe as a check).
  std::optional<FileIdentity> data_identity;
  if (data_stamp && (data_identity = identity_of_path(seg_path(id), *fs_))) {
    verified_.record_written_data(id, *data_identity, info, *data_stamp);
  }
  // The index is derived data: when it cannot be written, readers rebuild it.
  std::optional<int64_t> index_stamp;
  if (auto built = build_index(id, bytes, &index_stamp)) {
    cache_index(id, *built);
    if (data_identity && index_stamp) {
      if (std::optional<FileIdentity> index = identity_of_path(index_path(id), *fs_)) {
        verified_.record_written_index(id, *data_identity, *index, built->header.entry_count, *index_stamp);
      }
    }
  }
  return Status::ok();
}

Result<SegmentDataInfo> FileSegmentStore::flush_to_segment(SegmentId id, std::span<const WalRecord> records) {
  const std::string bytes = encode_data_file(records);
  RETURN_IF_ERROR(write_segment_bytes(id, bytes));
  // The caller holds the "write" process lock, as saving requires; checks
  // another process saved meanwhile are merged in first.
  verified_.refresh();
  verified_.save_if_changed();
  return data_info(bytes);
}

KnownSoundFiles FileSegmentStore::known_sound(SegmentId id) const {
  KnownSoundFiles known;
  verified_.refresh();
  std::optional<FileIdentity> data = identity_of_path(seg_path(id), *fs_);
  if (!data || !verified_.trusted_data(id, *data, expected_data(id))) return known;
  known.data = data;
  std::optional<FileIdentity> index = identity_of_path(index_path(id), *fs_);
  if (index && verified_.trusted_index(id, *data, *index)) known.index = index;
  return known;
}

void FileSegmentStore::remember_validation(SegmentId id, const ValidatedIndex& valid, const KnownSoundFiles& known,
                                           uint64_t started_ns) const {
  if (!valid.data_identity || !valid.index_identity) return;
  if (known.data != valid.data_identity) {
    verified_.record_data(id, *valid.data_identity, SegmentDataInfo{valid.header.segment_len, valid.header.segment_crc},
                          started_ns);
  }
  if (known.index != valid.index_identity) {
    verified_.record_index(id, *valid.data_identity, *valid.index_identity, valid.header.entry_count, started_ns);
  }
}

Result<SegmentDataInfo> FileSegmentStore::check_data_file(SegmentId id) const {
  const std::optional<SegmentDataInfo> expected = expected_data(id);
  verified_.refresh();
  KnownSoundFiles known;
  std::optional<SegmentDataInfo> info;
  if (std::optional<FileIdentity> data = identity_of_path(seg_path(id), *fs_)) {
    info = verified_.trusted_data(id, *data, expected);
    if (info) known.data = data;
  }
  if (!info) {
    whole_file_checks_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t started = unix_now_ns();
    ScanBufferLease lease;
    std::optional<FileIdentity> identity;
    Result<std::string_view> payload = checked_payload(*fs_, seg_path(id), lease, expected, &identity);
    if (!payload) return Result<SegmentDataInfo>::error(unreadable(id, payload.message()));
    info = data_info(lease.buffer.view());
    if (!identity) return *info;
    verified_.record_data(id, *identity, *info, started);
    known.data = identity;
  }
  // The index too, now that the data file is known sound: its own checksum
  // is all that remains to check. An index that does not validate is left
  // for the first read to rebuild.
  if (std::optional<FileIdentity> index = identity_of_path(index_path(id), *fs_)) {
    if (verified_.trusted_index(id, *known.data, *index)) return *info;
  }
  const uint64_t started = unix_now_ns();
  if (std::optional<ValidatedIndex> valid = validate_index(id, known)) remember_validation(id, *valid, known, started);
  return *info;
}

void FileSegmentStore::save_segment_checks(std::span<const SegmentId> live) {
  std::unordered_set<SegmentId> keep(live.begin(), live.end());
  verified_.retain([&](SegmentId id) { return keep.count(id) != 0; });
  verified_.save_if_changed();
}

Status FileSegmentStore::rewrite_segment(SegmentId id, std::span<const WalRecord> records,
                                         const SegmentDataInfo& expected) {
  const std::string bytes = encode_data_file(records);
  const SegmentDataInfo got = data_info(bytes);
  if (got != expected) {
    return Status::error("segment " + std::to_string(id) + ": records encode to " + std::to_string(got.len) +
                         " bytes with checksum " + std::to_string(got.crc) + ", the segment had " +
                         std::to_string(expected.len) + " bytes with checksum " + std::to_string(expected.crc));
  }
  set_aside_segment(id);
  return write_segment_bytes(id, bytes);
}

void FileSegmentStore::expect_data(SegmentId id, const SegmentDataInfo& info) {
  std::lock_guard<std::mutex> lock(index_headers_mu_);
  expected_data_.insert_or_assign(id, info);
}

std::optional<SegmentDataInfo> FileSegmentStore::expected_data(SegmentId id) const {
  std::lock_guard<std::mutex> lock(index_headers_mu_);
  auto it = expected_data_.find(id);
  if (it == expected_data_.end()) return std::nullopt;
  return it->second;
}

void FileSegmentStore::set_aside_segment(SegmentId id) {
  const std::string data = seg_path(id);
  const std::string aside = path_join(dir_, segfmt::damaged_data_name(id));
  (void)fs_->rename(data, aside);  // a missing file has nothing to keep
  (void)fs_->unlink(index_path(id));
  forget_segment(id);
}

Result<FullRecordScan> FileSegmentStore::full_record_scan(SegmentId id) const {
  ScanBufferLease lease;
  Result<std::string_view> payload = checked_payload(*fs_, seg_path(id), lease, expected_data(id));
  if (!payload) return Result<FullRecordScan>::error(unreadable(id, payload.message()));
  std::optional<std::vector<WalRecord>> records = decode_records(*payload);
  if (!records) return Result<FullRecordScan>::error(unreadable(id, "records do not decode"));
  return FullRecordScan{std::move(*records), lease.buffer.size};
}

Result<FullRecordScan> FileSegmentStore::scan_records_with_stats(SegmentId id) const { return full_record_scan(id); }

Result<std::vector<WalRecord>> FileSegmentStore::scan_records(SegmentId id) const {
  ASSIGN_OR_RETURN(FullRecordScan scan, full_record_scan(id));
  return std::move(scan.records);
}

Result<std::vector<OrdinalFoldInput>> FileSegmentStore::scan_fold_inputs(SegmentId id) const {
  ASSIGN_OR_RETURN(FullRecordScan scan, full_record_scan(id));
  std::vector<OrdinalFoldInput> out;
  out.reserve(scan.records.size());
  uint32_t ordinal = 0;
  for (WalRecord& r : scan.records) out.emplace_back(ordinal++, std::move(r).to_fold_input());
  return out;
}

std::optional<std::vector<OrdinalFoldInput>> FileSegmentStore::scan_fold_inputs_projected(SegmentId id,
                                                                                          uint64_t mask) const {
  // Trace listings ask for 0x18811B, with 0x4000 added for a tenant.
  if ((mask & ~uint64_t{0x4000}) != 0x18811B) return std::nullopt;
  ScanBufferLease lease;
  Result<std::string_view> payload = checked_payload(*fs_, seg_path(id), lease, expected_data(id));
  if (!payload) return std::nullopt;
  std::optional<std::vector<WalRecord>> records = decode_batch_summary(*payload);
  if (!records) return std::nullopt;
  std::vector<OrdinalFoldInput> out;
  out.reserve(records->size());
  uint32_t ordinal = 0;
  for (WalRecord& r : *records) out.emplace_back(ordinal++, std::move(r).to_fold_input());
  return out;
}

bool FileSegmentStore::scan_record_summaries(SegmentId id, const SummaryVisitor& fn) const {
  ScanBufferLease lease;
  Result<std::string_view> payload = checked_payload(*fs_, seg_path(id), lease, expected_data(id));
  if (!payload) return false;
  uint32_t ordinal = 0;
  return for_each_record_summary(*payload, [&](const RecordSummaryView& record) { fn(ordinal++, record); });
}

void FileSegmentStore::unlink_segment(SegmentId id) {
  // Either file may already be gone (a crash mid-removal, a replayed GC log).
  (void)fs_->unlink(seg_path(id));
  (void)fs_->unlink(index_path(id));
  forget_segment(id);
}

}  // namespace zr
