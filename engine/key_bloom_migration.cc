// KeyBlooms::ensure_for_manifest: completing the blooms of a manifest
// before a read that prunes segments by key. The files are loaded first;
// only the segments still without a bloom (written by an earlier version,
// or whose file is missing or damaged) are read, under the write gate, and
// their blooms saved as files.
#include "engine/key_blooms.h"
#include "engine/write_gate.h"
#include "segstore/segment_store.h"
#include "util/olog.h"

namespace zr {

FoldReadStats KeyBlooms::ensure_for_manifest(const Manifest& manifest) {
  FoldReadStats stats;
  auto all_present = [&] { return cover(manifest); };
  std::pair<uint64_t, uint64_t> ident{manifest.version, manifest.memtable_watermark};
  auto failed_for_this = [&] {
    std::lock_guard<std::mutex> lock(failed_mu_);
    return load_failed_for_ == ident;
  };
  if (all_present() || failed_for_this()) return stats;
  std::lock_guard<std::mutex> migration(migration_);
  if (all_present() || failed_for_this()) return stats;
  if (load(manifest)) {
    forget_failed_migration();
    return stats;
  }
  // Without the process lock nothing is rebuilt; the failure is remembered
  // below like a failed rebuild.
  (void)gate_.run_caught_up([&] {
    ManifestPtr m = current_.manifest();
    // Another process may have written files since the load above.
    if (m.get() != &manifest) (void)load(*m);
    std::vector<SegmentId> missing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [id, entry] : m->segments) {
        if (!blooms_.contains(id)) missing.push_back(id);
      }
    }
    if (missing.empty()) return;
    const auto start = std::chrono::steady_clock::now();
    uint64_t built = 0;
    Status failed = Status::ok();
    for (SegmentId id : missing) {
      const SegmentEntry& entry = m->segments.at(id);
      auto scan = segments_.scan_records_with_stats(id);
      ++stats.scanned_segments;
      if (!scan.is_ok()) continue;
      stats.decoded_segment_rows += scan->records.size();
      stats.data_bytes_read += scan->bytes_read;
      std::vector<SpanKey> keys;
      keys.reserve(scan->records.size());
      for (const WalRecord& r : scan->records) keys.push_back(r.key());
      KeyBloom bloom = KeyBloom::build(keys);
      // A bloom that cannot be saved is not kept: reads scan its segment,
      // and the rebuild is not tried again for this manifest.
      Status st = dir_.empty() ? Status::error("no data directory") : write_file_of(id, entry, bloom);
      if (!st.is_ok()) {
        if (failed.is_ok()) failed = st;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      blooms_.insert_or_assign(id, std::move(bloom));
      on_disk_.insert(id);
      ++counters_.segments_rebuilt;
      ++built;
    }
    if (!failed.is_ok()) olog::log(olog::WARN, "segment_bloom_cache_migrate_failed", {{"error", failed.message()}});
    if (built == 0) return;
    remove_legacy_if_covered(*m);
    olog::log(olog::INFO, "segment_blooms_rebuilt",
              {{"scanned", uint64_t{missing.size()}},
               {"live", uint64_t{m->segments.size()}},
               {"version", m->version},
               {"watermark", m->memtable_watermark},
               {"duration_us", micros_since(start)}});
    if (failed.is_ok()) {
      olog::log(olog::INFO, "segment_bloom_cache_migrated",
                {{"segments", built}, {"version", m->version}, {"watermark", m->memtable_watermark}});
    }
  });
  const bool present = all_present();
  std::lock_guard<std::mutex> lock(failed_mu_);
  if (present) {
    load_failed_for_.reset();
  } else {
    load_failed_for_ = ident;
  }
  return stats;
}

}  // namespace zr
