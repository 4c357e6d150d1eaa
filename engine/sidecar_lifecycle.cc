// ReadModels life cycle: the three groups of read models (segment-scan
// indexes, attribute filter, trace rollup) are made current lazily, from
// their files when the files describe the current manifest and by a rebuild
// from segments otherwise, and saved after data changes.
#include <limits>

#include "engine/key_blooms.h"
#include "engine/live_memtable.h"
#include "util/olog.h"
#include "engine/orphan_temps.h"
#include "engine/read_models.h"
#include "segstore/seg_fold_cache.h"
#include "segstore/segment_store.h"
#include "text/bm25_part_store.h"
#include "engine/write_gate.h"

namespace zr {
namespace {

// A manifest whose segments carry no column patches and no auxiliary
// sequence: only then do saved sidecar files describe it completely.
bool cache_eligible(const Manifest& m) {
  for (const auto& [id, entry] : m.segments) {
    if (entry.aux_seq != 0 || entry.chunk) return false;
  }
  return true;
}

// A file that failed a checksum at load is rebuilt like any file that does
// not load, but says why.
void log_rejected(const char* event, const std::string& damage) {
  if (!damage.empty()) olog::log(olog::ERROR, event, {{"error", damage}, {"action", "rebuild"}});
}

}  // namespace

bool ReadModels::is_filter_ready() const {
  std::lock_guard<std::mutex> lock(ready_mu_);
  return filter_ready_;
}

bool ReadModels::is_rollup_ready() const {
  std::lock_guard<std::mutex> lock(ready_mu_);
  return rollup_ready_;
}

bool ReadModels::is_scan_stale() const {
  std::lock_guard<std::mutex> lock(scan_mu_);
  return scan_indexes_stale_;
}

void ReadModels::reset_locked() {
  clear_segment_scan_indexes_locked();
  saved_for_[kFilter].reset();
  saved_for_[kRollup].reset();
  filter_parts_.rewrite_all = true;
  rollup_parts_.rewrite_all = true;
  {
    std::lock_guard<std::mutex> lock(filter_mu_);
    filter_index_ = FilterAttrsIndex();
  }
  {
    std::lock_guard<std::mutex> lock(rollup_mu_);
    rollup_index_ = TraceAggregateRollupIndex();
  }
  bool with_dir = !paths_.dir.empty();
  {
    std::lock_guard<std::mutex> lock(ready_mu_);
    rollup_ready_ = !with_dir;
    filter_ready_ = !with_dir;
  }
  // The session list may be read before the segment-scan indexes are made
  // current: until then the emptied index must rebuild from the spans.
  if (with_dir) session_index_->mark_stale();
  {
    std::lock_guard<std::mutex> lock(model_gaps_mu_);
    model_gaps_.clear();
  }
  std::lock_guard<std::mutex> lock(scan_mu_);
  scan_indexes_stale_ = with_dir;
}

// ---- Making a group current from outside the write path.

template <typename Check, typename Locked>
static Status make_current(WriteGate& gate, Check&& is_current, Locked&& locked) {
  if (is_current()) return Status::ok();
  return gate.run_caught_up(locked);
}

void ReadModels::ensure_filter_attrs_current() {
  drop_if_damaged(kFilter);
  Status st = make_current(
      gate_, [this] { return is_filter_ready(); },
      [this] { ensure_filter_attrs_current_locked(); });
  if (!st.is_ok()) olog::log(olog::WARN, "filter_attrs_ensure_skipped", {{"error", st.message()}});
}

void ReadModels::ensure_trace_rollup_current() {
  drop_if_damaged(kRollup);
  Status st = make_current(
      gate_, [this] { return is_rollup_ready(); },
      [this] { ensure_trace_rollup_current_locked(); });
  if (!st.is_ok()) olog::log(olog::WARN, "trace_rollup_ensure_skipped", {{"error", st.message()}});
}

void ReadModels::ensure_segment_scan_indexes_current() {
  drop_if_damaged(kBm25);
  Status st = make_current(
      gate_, [this] { return !is_scan_stale(); },
      [this] { ensure_segment_scan_indexes_current_locked(); });
  if (!st.is_ok()) olog::log(olog::WARN, "segment_scan_ensure_skipped", {{"error", st.message()}});
}

void ReadModels::ensure_scan_and_filter_current() {
  drop_if_damaged(kBm25);
  drop_if_damaged(kFilter);
  Status st = make_current(
      gate_, [this] { return !is_scan_stale() && is_filter_ready(); },
      [this] { ensure_all_current_locked(false); });
  if (!st.is_ok()) olog::log(olog::WARN, "segment_scan_ensure_skipped", {{"error", st.message()}});
}

void ReadModels::ensure_all_current_locked(bool with_rollup) {
  // One after the other: loading the text group on a second thread beside
  // the other two was measured faster on an idle machine, but is held back
  // until an intermittent test failure seen with it is explained.
  if (with_rollup) ensure_trace_rollup_current_locked();
  ensure_filter_attrs_current_locked();
  ensure_segment_scan_indexes_current_locked();
}

// ---- Filter and rollup.

void ReadModels::ensure_filter_attrs_current_locked() {
  if (is_filter_ready()) return;
  ManifestPtr m = current_.manifest();
  // From the parts (and the segments and memtable rows above them) when
  // they line up with the manifest; from every segment otherwise.
  bool rebuilt = !load_filter_parts_locked(*m);
  if (rebuilt) {
    SnapshotPtr snap = current_.pin_snapshot();
    rebuild_filter_attrs_from_snapshot(*snap);
  }
  {
    std::lock_guard<std::mutex> lock(ready_mu_);
    filter_ready_ = true;
  }
  persist_filter_attrs_segments();
}

void ReadModels::ensure_trace_rollup_current_locked() {
  if (is_rollup_ready()) return;
  ManifestPtr m = current_.manifest();
  bool rebuilt = !load_rollup_parts_locked(*m);
  if (rebuilt) {
    SnapshotPtr snap = current_.pin_snapshot();
    rebuild_trace_rollup_from_snapshot(*snap);
  }
  {
    std::lock_guard<std::mutex> lock(ready_mu_);
    rollup_ready_ = true;
  }
  persist_trace_rollup_segments();
}

std::pair<std::vector<WalRecord>, std::vector<SpanPatch>> ReadModels::collect_segment_rollup_parts(
    const Manifest& manifest) {
  std::vector<WalRecord> records;
  std::vector<SpanPatch> patches;
  for (const auto& [id, entry] : manifest.segments) {
    auto scanned = segments_.scan_records(id);
    if (!scanned.is_ok()) {
      olog::log(olog::ERROR, "segment_unreadable", {{"segment", id}, {"error", scanned.message()}});
      note_model_gap(id, scanned.message());
    } else {
      uint64_t ordinal = 0;
      for (WalRecord& r : scanned.value()) {
        if (!entry.deletions->is_deleted(ordinal)) records.push_back(std::move(r));
        ++ordinal;
      }
    }
    if (entry.chunk) {
      for (const auto& [key, fields] : entry.chunk->patches) patches.emplace_back(key, fields);
    }
  }
  return {std::move(records), std::move(patches)};
}

std::vector<WalRecord> ReadModels::with_memtable_window(std::vector<WalRecord> records, const Snapshot& s) const {
  for (const MemRow& row : memtable_.rows(s.memtable_watermark(), s.committed_tail())) {
    records.push_back(row.to_record());
  }
  return records;
}

void ReadModels::rebuild_filter_attrs_from_snapshot(const Snapshot& s) {
  saved_for_[kFilter].reset();
  filter_parts_.rewrite_all = true;
  auto [records, patches] = collect_segment_rollup_parts(s.manifest());
  records = with_memtable_window(std::move(records), s);
  std::lock_guard<std::mutex> lock(filter_mu_);
  filter_index_.rebuild(records, patches);
}

FilterAttrsIndex ReadModels::filter_attrs_from_snapshot(const Snapshot& s) {
  auto [records, patches] = collect_segment_rollup_parts(s.manifest());
  records = with_memtable_window(std::move(records), s);
  FilterAttrsIndex index;
  index.rebuild(records, patches);
  return index;
}

void ReadModels::rebuild_trace_rollup_from_snapshot(const Snapshot& s) {
  saved_for_[kRollup].reset();
  rollup_parts_.rewrite_all = true;
  auto [records, patches] = collect_segment_rollup_parts(s.manifest());
  records = with_memtable_window(std::move(records), s);
  std::lock_guard<std::mutex> lock(rollup_mu_);
  rollup_index_.rebuild(records, patches);
}

// ---- Segment-scan indexes.

void ReadModels::clear_segment_scan_indexes_locked() {
  saved_for_[kBm25].reset();
  text_index_->clear();
  if (bm25_parts_) bm25_parts_->forget();
  session_index_->reset(false);
  fold_cache_.clear();
  blooms_.clear();
}

void ReadModels::ensure_segment_scan_indexes_current_locked() {
  if (!is_scan_stale()) return;
  ManifestPtr m = current_.manifest();
  bool loaded = false;
  uint64_t scanned = 0;
  if (cache_eligible(*m) && !paths_.bm25.empty() && !file_damaged(kBm25)) {
    loaded = load_bm25_parts_locked(*m, scanned);
  }
  if (!loaded) {
    scanned = 0;
    clear_segment_scan_indexes_locked();
    m = current_.manifest();
    Bm25PartStore* store = bm25_parts();
    auto* text = dynamic_cast<Bm25TextIndex*>(text_index_.get());
    // A rebuild writes a part every so many records, so that its memory
    // stays bounded however large the store; merges follow at the save.
    constexpr uint64_t kRebuildPartRecords = 1 << 18;
    uint64_t since_part = 0;
    for (const auto& [id, entry] : m->segments) {
      auto records = segments_.scan_records(id);
      ++scanned;
      if (!records.is_ok()) {
        olog::log(olog::ERROR, "segment_unreadable", {{"segment", id}, {"error", records.message()}});
        note_model_gap(id, records.message());
        continue;
      }
      std::vector<SpanKey> keys;
      keys.reserve(records->size());
      for (const WalRecord& r : records.value()) keys.push_back(r.key());
      blooms_.install(id, KeyBloom::build(keys));
      for (const WalRecord& r : records.value()) index_record_inner(r, false, false);
      since_part += records->size();
      if (store && text && since_part >= kRebuildPartRecords) {
        (void)store->write_part(*text, entry.origin ? entry.origin->last_lsn : 0);
        since_part = 0;
      }
    }
    // The parts hold the segments; the memtable's rows stay in memory, for
    // the part of the segment they will be flushed into.
    if (store && text && check_complete(*m).is_ok()) {
      std::vector<uint64_t> ids;
      for (const auto& [id, entry] : m->segments) ids.push_back(id);
      Status st = store->persist(*text, m->version, m->memtable_watermark, ids);
      if (!st.is_ok()) olog::log(olog::WARN, "bm25_cache_save_failed", {{"error", st.message()}});
    }
    for (const MemRow& row : memtable_.rows(0, std::numeric_limits<uint64_t>::max())) {
      index_record_inner(row.to_record(), false, false);
    }
  } else {
    // The session index is not saved: rebuild it from spans on first read.
    session_index_->mark_stale();
  }
  {
    std::lock_guard<std::mutex> lock(scan_mu_);
    scan_indexes_stale_ = false;
  }
  // The blooms of the segments read above (all, or those the text parts
  // did not cover) get their files if they had none.
  persist_seg_key_bloom_segments();
  olog::log(olog::INFO, "segment_scan_indexes_ready", {{"segs_scanned", scanned}, {"cache_loaded", loaded}});
}

// ---- Text index part files.

Bm25PartStore* ReadModels::bm25_parts() {
  if (paths_.dir.empty() || paths_.bm25.empty()) return nullptr;
  if (!bm25_parts_) bm25_parts_ = std::make_shared<Bm25PartStore>(paths_.dir, paths_.bm25, fs_);
  return bm25_parts_.get();
}

bool ReadModels::load_bm25_parts_locked(const Manifest& m, uint64_t& scanned) {
  Bm25PartStore* store = bm25_parts();
  auto* text = dynamic_cast<Bm25TextIndex*>(text_index_.get());
  if (store == nullptr || text == nullptr) return false;
  std::vector<Bm25SegmentRange> ranges;
  std::vector<uint64_t> ids;
  for (const auto& [id, entry] : m.segments) {
    Bm25SegmentRange r{id, entry.origin.has_value(), 0, 0};
    if (entry.origin) r.first_lsn = entry.origin->first_lsn, r.last_lsn = entry.origin->last_lsn;
    ranges.push_back(r);
    ids.push_back(id);
  }
  Bm25PartStore::Loaded got = store->load(*text, m.version, m.memtable_watermark, ranges);
  log_rejected("bm25_cache_damaged", got.damage);
  if (!got.loaded) return false;
  olog::log(olog::INFO, "bm25_cache_load",
            {{"version", m.version},
             {"watermark", m.memtable_watermark},
             {"parts", uint64_t{got.parts}},
             {"uncovered_segments", uint64_t{got.uncovered.size()}},
             {"legacy", got.legacy}});
  (void)load_seg_key_bloom_segments(m);
  // Only the segments written after the parts are read and indexed again.
  for (uint64_t id : got.uncovered) {
    auto records = segments_.scan_records(id);
    ++scanned;
    if (!records.is_ok()) {
      olog::log(olog::ERROR, "segment_unreadable", {{"segment", id}, {"error", records.message()}});
      note_model_gap(id, records.message());
      return false;
    }
    std::vector<SpanKey> keys;
    keys.reserve(records->size());
    for (const WalRecord& r : records.value()) keys.push_back(r.key());
    blooms_.install(id, KeyBloom::build(keys));
    for (const WalRecord& r : records.value()) index_record_inner(r, false, false);
  }
  if (!got.uncovered.empty()) {
    Status st = store->persist(*text, m.version, m.memtable_watermark, ids);
    if (!st.is_ok()) olog::log(olog::WARN, "bm25_cache_save_failed", {{"error", st.message()}});
  }
  for (const MemRow& row : memtable_.rows(0, std::numeric_limits<uint64_t>::max())) {
    index_record_inner(row.to_record(), false, false);
  }
  return true;
}

// ---- Saving.

void ReadModels::persist_filter_attrs_segments() {
  if (paths_.dir.empty() || !is_filter_ready()) return;
  // Posting runs of saves killed in other processes would pile up beside
  // this one's; a long-lived process removes them here, not only at open.
  remove_orphan_temps(*fs_, paths_.dir, "", OrphanScope::kOwned);
  persist_filter_parts_locked(*current_.manifest());
}

void ReadModels::persist_trace_rollup_segments() {
  if (paths_.dir.empty() || !is_rollup_ready()) return;
  persist_rollup_parts_locked(*current_.manifest());
}

void ReadModels::persist_bm25_segments() {
  if (paths_.bm25.empty() || is_scan_stale()) return;
  ManifestPtr m = current_.manifest();
  if (!check_complete(*m).is_ok()) return;
  Bm25PartStore* store = bm25_parts();
  auto* text = dynamic_cast<Bm25TextIndex*>(text_index_.get());
  if (store == nullptr || text == nullptr || store->current_for(*text, m->version, m->memtable_watermark)) return;
  std::vector<uint64_t> ids;
  for (const auto& [id, entry] : m->segments) ids.push_back(id);
  Status st = store->persist(*text, m->version, m->memtable_watermark, ids);
  if (!st.is_ok()) {
    olog::log(olog::WARN, "bm25_cache_save_failed", {{"error", st.message()}});
    drop_if_damaged(kBm25);
  } else {
    file_replaced(kBm25);
  }
}

void ReadModels::persist_seg_key_bloom_segments() {
  if (paths_.segment_bloom.empty()) return;
  // Each bloom is saved in its own file, once: a bloom in memory always
  // describes its whole segment, so the scan group need not be current.
  Status st = blooms_.save(*current_.manifest());
  if (!st.is_ok()) olog::log(olog::WARN, "segment_bloom_cache_save_failed", {{"error", st.message()}});
}

bool ReadModels::load_seg_key_bloom_segments(const Manifest& manifest) { return blooms_.load(manifest); }

}  // namespace zr
