// Recovery of damaged segment data files. Every segment of the manifest is
// checked against its own checksum and against the origin the manifest
// recorded for it (length, checksum). A file is read whole only when its
// identity (device, inode, size, change times) differs from that of an
// earlier whole check, remembered in "segments/verified": the check stays
// at open, under the "write" process lock, where a repair can run and where
// no read has yet been served, and an open pays for the files that changed
// since the last one instead of for the whole store. Checking lazily at the
// first read instead would need repairs outside open, and would leave
// reads that meet damage answering 500 until some writer repaired it. A
// damaged segment
// is written again from the WAL records of its LSN range, in LSN order, so
// that its rows keep their ordinals (deletion vectors and patches refer to
// them); the result must encode to exactly the recorded file. Where the WAL
// no longer holds those records, the segment leaves the manifest and the
// lost LSN range is logged at ERROR: lost rows must not pass for absent
// ones, nor keep every read of the store failing.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/coordinator.h"
#include "util/olog.h"
#include "segstore/seg_fold_cache.h"
#include "segstore/segment_store.h"

namespace zr {
namespace {

struct DamagedSegment {
  SegmentId id = 0;
  std::optional<SegmentOrigin> origin;
  std::string reason;
};

// Why segment `id` cannot be read as the manifest recorded it; empty when
// it can.
std::string damage_of(const SegmentStore& store, SegmentId id, const SegmentEntry& entry) {
  Result<SegmentDataInfo> info = store.check_data_file(id);
  if (!info.is_ok()) return info.message();
  if (!entry.origin) return {};
  if (info->len != entry.origin->data_len || info->crc != entry.origin->data_crc) {
    return "segment " + std::to_string(id) + " is not the file it was written as (" + std::to_string(info->len) +
           " bytes, checksum " + std::to_string(info->crc) + "; recorded " + std::to_string(entry.origin->data_len) +
           " bytes, checksum " + std::to_string(entry.origin->data_crc) + ")";
  }
  return {};
}

// The records of `replayed` (ascending LSN) with first <= LSN <= last.
std::vector<WalRecord> records_in_range(const std::vector<LsnRecord>& replayed, uint64_t first, uint64_t last) {
  auto lo = std::lower_bound(replayed.begin(), replayed.end(), first,
                             [](const LsnRecord& r, uint64_t lsn) { return r.first < lsn; });
  std::vector<WalRecord> out;
  for (auto it = lo; it != replayed.end() && it->first <= last; ++it) out.push_back(it->second);
  return out;
}

}  // namespace

void WriteCoordinator::expect_segment_files(const Manifest& manifest) {
  for (const auto& [id, entry] : manifest.segments) {
    if (entry.origin) segments_->expect_data(id, SegmentDataInfo{entry.origin->data_len, entry.origin->data_crc});
  }
}

namespace {

// On leaving the repair, whichever way: the checks made are kept for the
// segments the manifest now lists.
struct SaveChecksOnExit {
  SegmentStore& store;
  const Current& current;
  ~SaveChecksOnExit() {
    std::vector<SegmentId> live;
    for (const auto& [id, entry] : current.manifest()->segments) live.push_back(id);
    store.save_segment_checks(live);
  }
};

}  // namespace

void WriteCoordinator::repair_segments_locked() {
  SaveChecksOnExit save{*segments_, *current_};
  ManifestPtr manifest = current_->manifest();
  std::vector<DamagedSegment> damaged;
  const uint64_t whole_before = segments_->whole_file_checks();
  for (const auto& [id, entry] : manifest->segments) {
    std::string reason = damage_of(*segments_, id, entry);
    if (!reason.empty()) damaged.push_back(DamagedSegment{id, entry.origin, std::move(reason)});
  }
  olog::log(olog::INFO, "segments_checked",
            {{"segments", uint64_t{manifest->segments.size()}},
             {"read_whole", segments_->whole_file_checks() - whole_before},
             {"damaged", uint64_t{damaged.size()}}});
  if (damaged.empty()) return;

  // One replay serves every damaged segment: from the oldest LSN any of
  // them needs.
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (const DamagedSegment& d : damaged) {
    if (d.origin) oldest = std::min(oldest, d.origin->first_lsn);
  }
  std::vector<LsnRecord> replayed;
  if (oldest != std::numeric_limits<uint64_t>::max()) {
    std::lock_guard<std::mutex> lock(wal_mu_);
    replayed = wal_->replay_after(oldest - 1);
  }

  std::vector<SegmentId> lost;
  for (const DamagedSegment& d : damaged) {
    if (!d.origin) {
      olog::log(olog::ERROR, "segment_lost",
                {{"segment", d.id}, {"lsn_range", "unknown"}, {"error", d.reason},
                 {"detail", "no recorded origin: the rows cannot be written again"}});
      lost.push_back(d.id);
      continue;
    }
    const SegmentOrigin& o = *d.origin;
    std::vector<WalRecord> records = records_in_range(replayed, o.first_lsn, o.last_lsn);
    Status st = records.empty() ? Status::error("the WAL holds no record of the segment's LSN range")
                                : segments_->rewrite_segment(d.id, records, SegmentDataInfo{o.data_len, o.data_crc});
    if (st.is_ok()) {
      olog::log(olog::WARN, "segment_repaired",
                {{"segment", d.id}, {"first_lsn", o.first_lsn}, {"last_lsn", o.last_lsn},
                 {"rows", uint64_t{records.size()}}, {"error", d.reason}});
      continue;
    }
    olog::log(olog::ERROR, "segment_lost",
              {{"segment", d.id}, {"first_lsn", o.first_lsn}, {"last_lsn", o.last_lsn}, {"error", d.reason},
               {"detail", st.message()}});
    lost.push_back(d.id);
  }
  if (lost.empty()) return;

  Manifest next = current_->cow_next();
  for (SegmentId id : lost) next.segments.erase(id);
  if (!commit_and_persist(std::move(next)).is_ok()) return;  // logged; the next open tries again
  // Only once no saved manifest names them: the damaged files are kept
  // aside for inspection, the cached state about them dropped.
  for (SegmentId id : lost) {
    segments_->set_aside_segment(id);
    fold_cache_->remove(id);
    key_blooms_->drop(id);
  }
}

}  // namespace zr
