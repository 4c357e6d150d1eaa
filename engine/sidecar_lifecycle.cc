// WriteCoordinator sidecar life cycle: the three groups of read models
// (segment-scan indexes, attribute filter, trace rollup) are made current
// lazily, from their files when the files describe the current manifest and
// by a rebuild from segments otherwise, and saved after data changes.
#include <limits>

#include "engine/coordinator.h"
#include "engine/olog/olog.h"
#include "engine/orphan_temps.h"
#include "engine/segstore/segment_store.h"
#include "engine/sidecars/segment_bloom_file.h"
#include "engine/text/bm25_part_store.h"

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

bool WriteCoordinator::is_filter_ready() const {
  std::lock_guard<std::mutex> lock(ready_mu_);
  return filter_ready_;
}

bool WriteCoordinator::is_rollup_ready() const {
  std::lock_guard<std::mutex> lock(ready_mu_);
  return rollup_ready_;
}

bool WriteCoordinator::is_scan_stale() const {
  std::lock_guard<std::mutex> lock(scan_mu_);
  return scan_indexes_stale_;
}

void WriteCoordinator::reset_read_models_locked() {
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
static Status make_current(WriteCoordinator& engine, ProcessLockManager* locks, std::mutex& write_lock,
                           Check&& is_current, Locked&& locked) {
  if (is_current()) return Status::ok();
  std::optional<ProcessLockGuard> guard;
  if (locks) {
    auto g = locks->acquire("write");
    if (!g.is_ok()) return Status::error(g.message());
    guard = std::move(g).value();
  }
  std::lock_guard<std::mutex> write(write_lock);
  engine.refresh_from_disk_locked();
  locked();
  return Status::ok();
}

void WriteCoordinator::ensure_filter_attrs_current() {
  drop_if_damaged(kFilter);
  Status st = make_current(
      *this, process_locks_.get(), write_lock_, [this] { return is_filter_ready(); },
      [this] { ensure_filter_attrs_current_locked(); });
  if (!st.is_ok()) olog::log(olog::WARN, "filter_attrs_ensure_skipped", {{"error", st.message()}});
}

void WriteCoordinator::ensure_trace_rollup_current() {
  drop_if_damaged(kRollup);
  Status st = make_current(
      *this, process_locks_.get(), write_lock_, [this] { return is_rollup_ready(); },
      [this] { ensure_trace_rollup_current_locked(); });
  if (!st.is_ok()) olog::log(olog::WARN, "trace_rollup_ensure_skipped", {{"error", st.message()}});
}

void WriteCoordinator::ensure_segment_scan_indexes_current() {
  drop_if_damaged(kBm25);
  Status st = make_current(
      *this, process_locks_.get(), write_lock_, [this] { return !is_scan_stale(); },
      [this] { ensure_segment_scan_indexes_current_locked(); });
  if (!st.is_ok()) olog::log(olog::WARN, "segment_scan_ensure_skipped", {{"error", st.message()}});
}

// ---- Filter and rollup.

void WriteCoordinator::ensure_filter_attrs_current_locked() {
  if (is_filter_ready()) return;
  ManifestPtr m = current_->manifest();
  // From the parts (and the segments and memtable rows above them) when
  // they line up with the manifest; from every segment otherwise.
  bool rebuilt = !load_filter_parts_locked(*m);
  if (rebuilt) {
    SnapshotPtr snap = current_->pin_snapshot();
    rebuild_filter_attrs_from_snapshot(*snap);
  }
  {
    std::lock_guard<std::mutex> lock(ready_mu_);
    filter_ready_ = true;
  }
  persist_filter_attrs_segments();
}

void WriteCoordinator::ensure_trace_rollup_current_locked() {
  if (is_rollup_ready()) return;
  ManifestPtr m = current_->manifest();
  bool rebuilt = !load_rollup_parts_locked(*m);
  if (rebuilt) {
    SnapshotPtr snap = current_->pin_snapshot();
    rebuild_trace_rollup_from_snapshot(*snap);
  }
  {
    std::lock_guard<std::mutex> lock(ready_mu_);
    rollup_ready_ = true;
  }
  persist_trace_rollup_segments();
}

std::pair<std::vector<WalRecord>, std::vector<SpanPatch>> WriteCoordinator::collect_segment_rollup_parts(
    const Manifest& manifest) {
  std::vector<WalRecord> records;
  std::vector<SpanPatch> patches;
  for (const auto& [id, entry] : manifest.segments) {
    auto scanned = segments_->scan_records(id);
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

static std::vector<WalRecord> with_memtable_window(const WriteCoordinator& engine, std::vector<WalRecord> records,
                                                   const Snapshot& s) {
  for (const MemRow& row : engine.memtable_rows(s.memtable_watermark(), s.committed_tail())) {
    records.push_back(row.to_record());
  }
  return records;
}

void WriteCoordinator::rebuild_filter_attrs_from_snapshot(const Snapshot& s) {
  saved_for_[kFilter].reset();
  filter_parts_.rewrite_all = true;
  auto [records, patches] = collect_segment_rollup_parts(s.manifest());
  records = with_memtable_window(*this, std::move(records), s);
  std::lock_guard<std::mutex> lock(filter_mu_);
  filter_index_.rebuild(records, patches);
}

FilterAttrsIndex WriteCoordinator::filter_attrs_from_snapshot(const Snapshot& s) {
  auto [records, patches] = collect_segment_rollup_parts(s.manifest());
  records = with_memtable_window(*this, std::move(records), s);
  FilterAttrsIndex index;
  index.rebuild(records, patches);
  return index;
}

void WriteCoordinator::rebuild_trace_rollup_from_snapshot(const Snapshot& s) {
  saved_for_[kRollup].reset();
  rollup_parts_.rewrite_all = true;
  auto [records, patches] = collect_segment_rollup_parts(s.manifest());
  records = with_memtable_window(*this, std::move(records), s);
  std::lock_guard<std::mutex> lock(rollup_mu_);
  rollup_index_.rebuild(records, patches);
}

// ---- Segment-scan indexes.

void WriteCoordinator::clear_segment_scan_indexes_locked() {
  saved_for_[kBm25].reset();
  saved_for_[kBloom].reset();
  text_index_->clear();
  if (bm25_parts_) bm25_parts_->forget();
  session_index_->reset(false);
  fold_cache_->clear();
  {
    std::lock_guard<std::mutex> lock(bloom_mu_);
    key_blooms_.clear();
  }
  std::lock_guard<std::mutex> lock(bloom_failed_mu_);
  bloom_load_failed_for_.reset();
}

void WriteCoordinator::ensure_segment_scan_indexes_current_locked() {
  if (!is_scan_stale()) return;
  ManifestPtr m = current_->manifest();
  bool loaded = false;
  uint64_t scanned = 0;
  if (cache_eligible(*m) && !paths_.bm25.empty() && !file_damaged(kBm25)) {
    loaded = load_bm25_parts_locked(*m, scanned);
  }
  if (!loaded) {
    scanned = 0;
    clear_segment_scan_indexes_locked();
    m = current_->manifest();
    Bm25PartStore* store = bm25_parts();
    auto* text = dynamic_cast<Bm25TextIndex*>(text_index_.get());
    // A rebuild writes a part every so many records, so that its memory
    // stays bounded however large the store; merges follow at the save.
    constexpr uint64_t kRebuildPartRecords = 1 << 18;
    uint64_t since_part = 0;
    for (const auto& [id, entry] : m->segments) {
      auto records = segments_->scan_records(id);
      ++scanned;
      if (!records.is_ok()) {
        olog::log(olog::ERROR, "segment_unreadable", {{"segment", id}, {"error", records.message()}});
        note_model_gap(id, records.message());
        continue;
      }
      std::vector<SpanKey> keys;
      keys.reserve(records->size());
      for (const WalRecord& r : records.value()) keys.push_back(r.key());
      install_key_bloom(id, KeyBloom::build(keys));
      for (const WalRecord& r : records.value()) index_record_inner(r, false, false);
      since_part += records->size();
      if (store && text && since_part >= kRebuildPartRecords) {
        (void)store->write_part(*text, entry.origin ? entry.origin->last_lsn : 0);
        since_part = 0;
      }
    }
    // The parts hold the segments; the memtable's rows stay in memory, for
    // the part of the segment they will be flushed into.
    if (store && text && check_read_models_complete(*m).is_ok()) {
      std::vector<uint64_t> ids;
      for (const auto& [id, entry] : m->segments) ids.push_back(id);
      Status st = store->persist(*text, m->version, m->memtable_watermark, ids);
      if (!st.is_ok()) olog::log(olog::WARN, "bm25_cache_save_failed", {{"error", st.message()}});
    }
    for (const MemRow& row : memtable_rows(0, std::numeric_limits<uint64_t>::max())) {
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
  if (!loaded) persist_seg_key_bloom_segments();
  olog::log(olog::INFO, "segment_scan_indexes_ready", {{"segs_scanned", scanned}, {"cache_loaded", loaded}});
}

// ---- Text index part files.

Bm25PartStore* WriteCoordinator::bm25_parts() {
  if (paths_.dir.empty() || paths_.bm25.empty()) return nullptr;
  if (!bm25_parts_) bm25_parts_ = std::make_shared<Bm25PartStore>(paths_.dir, paths_.bm25, fs_);
  return bm25_parts_.get();
}

bool WriteCoordinator::load_bm25_parts_locked(const Manifest& m, uint64_t& scanned) {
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
  if (load_seg_key_bloom_segments(m)) mark_saved(kBloom, m);
  // Only the segments written after the parts are read and indexed again.
  for (uint64_t id : got.uncovered) {
    auto records = segments_->scan_records(id);
    ++scanned;
    if (!records.is_ok()) {
      olog::log(olog::ERROR, "segment_unreadable", {{"segment", id}, {"error", records.message()}});
      note_model_gap(id, records.message());
      return false;
    }
    std::vector<SpanKey> keys;
    keys.reserve(records->size());
    for (const WalRecord& r : records.value()) keys.push_back(r.key());
    install_key_bloom(id, KeyBloom::build(keys));
    for (const WalRecord& r : records.value()) index_record_inner(r, false, false);
  }
  if (!got.uncovered.empty()) {
    Status st = store->persist(*text, m.version, m.memtable_watermark, ids);
    if (!st.is_ok()) olog::log(olog::WARN, "bm25_cache_save_failed", {{"error", st.message()}});
  }
  for (const MemRow& row : memtable_rows(0, std::numeric_limits<uint64_t>::max())) {
    index_record_inner(row.to_record(), false, false);
  }
  return true;
}

// ---- Saving.

void WriteCoordinator::persist_filter_attrs_segments() {
  if (paths_.dir.empty() || !is_filter_ready()) return;
  // Posting runs of saves killed in other processes would pile up beside
  // this one's; a long-lived process removes them here, not only at open.
  remove_orphan_temps(paths_.dir, "", OrphanScope::kOwned);
  persist_filter_parts_locked(*current_->manifest());
}

void WriteCoordinator::persist_trace_rollup_segments() {
  if (paths_.dir.empty() || !is_rollup_ready()) return;
  persist_rollup_parts_locked(*current_->manifest());
}

void WriteCoordinator::persist_bm25_segments() {
  if (paths_.bm25.empty() || is_scan_stale()) return;
  ManifestPtr m = current_->manifest();
  if (!check_read_models_complete(*m).is_ok()) return;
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

void WriteCoordinator::persist_seg_key_bloom_segments() {
  if (paths_.segment_bloom.empty() || is_scan_stale()) return;
  ManifestPtr m = current_->manifest();
  if (saved_already(kBloom, *m)) return;
  {
    // After a load whose bloom file was older than the text index parts,
    // the blooms of the older segments come from a migration on first use.
    std::lock_guard<std::mutex> lock(bloom_mu_);
    for (const auto& [id, entry] : m->segments) {
      if (!key_blooms_.contains(id)) return;
    }
  }
  Status st;
  {
    std::lock_guard<std::mutex> lock(bloom_mu_);
    st = save_seg_key_bloom_cache(paths_.segment_bloom, m->version, m->memtable_watermark, *m, key_blooms_, *fs_);
  }
  if (!st.is_ok()) {
    olog::log(olog::WARN, "segment_bloom_cache_save_failed", {{"error", st.message()}});
    return;
  }
  mark_saved(kBloom, *m);
  std::lock_guard<std::mutex> lock(bloom_failed_mu_);
  bloom_load_failed_for_.reset();
}

bool WriteCoordinator::load_seg_key_bloom_segments(const Manifest& manifest) {
  if (paths_.segment_bloom.empty()) return false;
  auto loaded = load_seg_key_bloom_cache(paths_.segment_bloom, manifest.version, manifest.memtable_watermark,
                                         manifest, *fs_);
  if (!loaded) return false;
  std::lock_guard<std::mutex> lock(bloom_mu_);
  for (auto& [id, bloom] : *loaded) key_blooms_.insert_or_assign(id, std::move(bloom));
  return true;
}

FoldReadStats WriteCoordinator::ensure_seg_key_bloom_for_manifest(const Manifest& manifest) {
  FoldReadStats stats;
  auto all_present = [&] {
    std::lock_guard<std::mutex> lock(bloom_mu_);
    for (const auto& [id, entry] : manifest.segments) {
      if (!key_blooms_.contains(id)) return false;
    }
    return true;
  };
  std::pair<uint64_t, uint64_t> ident{manifest.version, manifest.memtable_watermark};
  auto failed_for_this = [&] {
    std::lock_guard<std::mutex> lock(bloom_failed_mu_);
    return bloom_load_failed_for_ == ident;
  };
  if (all_present() || failed_for_this()) return stats;
  std::lock_guard<std::mutex> migration(bloom_migration_);
  if (all_present() || failed_for_this()) return stats;
  if (load_seg_key_bloom_segments(manifest) && all_present()) {
    std::lock_guard<std::mutex> lock(bloom_failed_mu_);
    bloom_load_failed_for_.reset();
    return stats;
  }
  {
    std::optional<ProcessLockGuard> guard;
    if (process_locks_) {
      auto g = process_locks_->acquire("write");
      if (g.is_ok()) guard = std::move(g).value();
    }
    if (!process_locks_ || guard) {
      std::lock_guard<std::mutex> write(write_lock_);
      refresh_from_disk_locked();
      ManifestPtr m = current_->manifest();
      std::map<SegmentId, KeyBloom> built;
      for (const auto& [id, entry] : m->segments) {
        auto scan = segments_->scan_records_with_stats(id);
        ++stats.scanned_segments;
        if (!scan.is_ok()) continue;
        stats.decoded_segment_rows += scan->records.size();
        stats.data_bytes_read += scan->bytes_read;
        std::vector<SpanKey> keys;
        keys.reserve(scan->records.size());
        for (const WalRecord& r : scan->records) keys.push_back(r.key());
        built.emplace(id, KeyBloom::build(keys));
      }
      Status st = paths_.segment_bloom.empty()
                      ? Status::error("no data directory")
                      : save_seg_key_bloom_cache(paths_.segment_bloom, m->version, m->memtable_watermark, *m, built, *fs_);
      if (!st.is_ok()) {
        olog::log(olog::WARN, "segment_bloom_cache_migrate_failed", {{"error", st.message()}});
      } else {
        uint64_t n = built.size();
        {
          std::lock_guard<std::mutex> lock(bloom_mu_);
          for (auto& [id, bloom] : built) key_blooms_.insert_or_assign(id, std::move(bloom));
        }
        olog::log(olog::INFO, "segment_bloom_cache_migrated",
                  {{"segments", n}, {"version", m->version}, {"watermark", m->memtable_watermark}});
      }
    }
  }
  std::lock_guard<std::mutex> lock(bloom_failed_mu_);
  if (all_present()) {
    bloom_load_failed_for_.reset();
  } else {
    bloom_load_failed_for_ = ident;
  }
  return stats;
}

}  // namespace zr
