// FileSegmentStore: segments as files in one directory ("segments" of the
// data directory). Per segment a data file "seg-{id}.dat" (CRC + batch
// payload) and a derived key index "seg-{id}.idx" that can always be rebuilt
// from the data file and records the data file's length and CRC, so a stale
// or foreign index is never trusted. Both are written under temporary names,
// synced and published by rename: readers in any process see no file or a
// complete one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "segstore/segment_format.h"
#include "segstore/segment_store.h"
#include "segstore/verified_files.h"

namespace zr {

// Every kIndexFenceStride-th key of an index (entries 0, stride, 2·stride,
// ...), kept in memory for an index known to be valid: a point read finds
// the 64-entry block that holds a key's lower bound here and fetches only
// that block, instead of one positioned read per binary-search probe.
inline constexpr uint64_t kIndexFenceStride = 64;
using IndexFence = std::shared_ptr<const std::vector<SpanKey>>;

// The smallest and largest span key a segment holds.
struct SegmentKeyRange {
  SpanKey first;
  SpanKey last;
};

// An index this process trusts (validated, or built from the data file):
// its header, its fence and its key range (none for an empty segment).
struct TrustedIndex {
  IndexHeader header;
  IndexFence fence;
  std::optional<SegmentKeyRange> range;
};

// A valid index, what validating it read, and the identities of the two
// files it was validated from.
struct ValidatedIndex : TrustedIndex {
  uint64_t index_bytes_read = 0;
  uint64_t data_bytes_read = 0;
  std::optional<FileIdentity> data_identity;
  std::optional<FileIdentity> index_identity;
};

// Files known sound from an earlier whole-file check (VerifiedFiles): a
// validation that opens a file with this identity skips its checksum, and
// checks everything else as usual.
struct KnownSoundFiles {
  std::optional<FileIdentity> data;
  std::optional<FileIdentity> index;
};

// Observes the steps of a data-file write; lets tests stop a writer between
// them to check what a crash there leaves behind.
enum class SegmentWriteStep { kTempDataSynced, kDataPublished };

class FileSegmentStore final : public SegmentStore {
 public:
  // Opens the store on `dir` (the "segments" directory itself), creating it
  // and missing parents. Every file goes through `fs` (not owned, must
  // outlive the store).
  static Result<std::shared_ptr<FileSegmentStore>> open(std::string_view dir, FileSystem& fs = *FileSystem::posix());

  const std::string& dir() const { return dir_; }
  std::string seg_path(SegmentId id) const;
  std::string index_path(SegmentId id) const;

  Result<SegmentDataInfo> flush_to_segment(SegmentId id, std::span<const WalRecord> records) override;
  // Checks the data file whole unless its identity matches a remembered
  // check (see verified_files.h), and remembers the check; also checks the
  // index file the same way, so that the first read of the segment in any
  // process can skip both checksums.
  Result<SegmentDataInfo> check_data_file(SegmentId id) const override;
  // Saves the remembered checks of the segments in `live` (the others are
  // forgotten). The caller holds the "write" process lock.
  void save_segment_checks(std::span<const SegmentId> live) override;
  uint64_t whole_file_checks() const override { return whole_file_checks_.load(std::memory_order_relaxed); }
  Status rewrite_segment(SegmentId id, std::span<const WalRecord> records, const SegmentDataInfo& expected) override;
  void set_aside_segment(SegmentId id) override;
  void expect_data(SegmentId id, const SegmentDataInfo& info) override;
  std::optional<SegmentDataInfo> expected_data(SegmentId id) const;
  Result<std::vector<OrdinalFoldInput>> scan_fold_inputs(SegmentId id) const override;
  Result<std::vector<WalRecord>> scan_records(SegmentId id) const override;
  Result<FullRecordScan> scan_records_with_stats(SegmentId id) const override;
  void unlink_segment(SegmentId id) override;
  std::optional<PointRead<FoldInput>> scan_fold_inputs_for_keys(SegmentId id,
                                                                std::span<const SpanKey> keys) const override;
  std::optional<PointRead<WalRecord>> scan_records_for_keys(SegmentId id,
                                                            std::span<const SpanKey> keys) const override;
  // Leaves the input and output texts undecoded.
  std::optional<PointRead<WalRecord>> scan_records_for_keys_without_texts(
      SegmentId id, std::span<const SpanKey> keys) const override;
  // Both serve the trace-summary projection (the span counters, status,
  // duration, tenant, external trace id and model; no texts); any other
  // projection mask is not served.
  bool scan_record_summaries(SegmentId id, const SummaryVisitor& fn) const override;
  std::optional<std::vector<OrdinalFoldInput>> scan_fold_inputs_projected(SegmentId id,
                                                                          uint64_t mask) const override;
  // Time-restricted scans are not served; callers fall back to full scans.
  std::optional<std::vector<OrdinalFoldInput>> scan_fold_inputs_in_time(SegmentId, int64_t, int64_t,
                                                                        uint64_t) const override {
    return std::nullopt;
  }

  // Reads the data file whole and checks its CRC and encoding.
  Result<FullRecordScan> full_record_scan(SegmentId id) const;

  // Builds and publishes the index of segment `id` from the data file's
  // bytes. Nothing if the bytes fail their CRC or do not locate as records,
  // or if writing or renaming the index fails. Does not touch the cache.
  std::optional<IndexHeader> write_index_from_segment_bytes(SegmentId id, std::string_view data) const;

  // Checks the index file against its own CRC and against the data file
  // (length and full CRC). Reads both files completely; the checksum of a
  // file whose identity is in `known` is not computed. Does not touch the
  // cache.
  std::optional<ValidatedIndex> validate_index(SegmentId id, const KnownSoundFiles& known = {}) const;

  // The header cached for `id`, if this process knows its index is valid.
  std::optional<IndexHeader> cached_index_header(SegmentId id) const;

  // Answers from the key ranges of the indexes this process has trusted;
  // segments without one answer false.
  std::vector<bool> known_to_miss(std::span<const SegmentId> ids, const SpanKey& first,
                                  const SpanKey& last) const override;

  // The remembered whole-file checks (loaded lazily from "verified").
  VerifiedFiles& verified_files() const { return verified_; }

  void set_write_observer_for_testing(void (*observer)(SegmentWriteStep)) { write_observer_ = observer; }

 private:
  FileSegmentStore(std::string dir, FileSystem& fs);
  // The files of segment `id` whose identity matches a remembered check.
  KnownSoundFiles known_sound(SegmentId id) const;
  // Remembers the files a successful validation read whole.
  void remember_validation(SegmentId id, const ValidatedIndex& valid, const KnownSoundFiles& known,
                           uint64_t started_ns) const;

  // A usable index, validated or rebuilt when not cached, and what that read.
  struct IndexAccess : TrustedIndex {
    uint64_t index_bytes_read = 0;
    uint64_t data_bytes_read = 0;
    bool validated = false;
    bool rebuilt = false;
  };
  std::optional<IndexAccess> obtain_index(SegmentId id) const;
  std::optional<PointRead<WalRecord>> point_records(SegmentId id, std::span<const SpanKey> keys,
                                                    bool with_texts = true) const;
  // write_index_from_segment_bytes, also handing back the new index's fence.
  // `*stamp`, when asked for: the modification time the index file was
  // stamped with (stamp_written_file).
  std::optional<TrustedIndex> build_index(SegmentId id, std::string_view data,
                                          std::optional<int64_t>* stamp = nullptr) const;
  void cache_index(SegmentId id, const TrustedIndex& index) const;
  void forget_header(SegmentId id) const;
  // Forgets the cached header and the expected data file.
  void forget_segment(SegmentId id);
  // `*stamp`: the modification time the data file was stamped with.
  Status publish_data_file(SegmentId id, std::string_view bytes, std::optional<int64_t>* stamp);
  // Publishes encoded data bytes and their index.
  Status write_segment_bytes(SegmentId id, std::string_view bytes);

  const std::string dir_;
  FileSystem* const fs_;
  mutable VerifiedFiles verified_;
  mutable std::atomic<uint64_t> whole_file_checks_{0};
  void (*write_observer_)(SegmentWriteStep) = nullptr;

  // Leaf lock: held only for map lookups and inserts, never across I/O.
  mutable std::mutex index_headers_mu_;
  mutable std::unordered_map<SegmentId, TrustedIndex> index_headers_;  // guarded by index_headers_mu_
  // What each segment's data file was written as (from this process's
  // writes and the manifests it adopted); reads refuse any other file.
  std::unordered_map<SegmentId, SegmentDataInfo> expected_data_;  // guarded by index_headers_mu_
};

}  // namespace zr
