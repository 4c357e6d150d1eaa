// ReadModels and the part files of the attribute filter and the trace
// rollup. A model follows the segments: every flush writes the rows changed
// since the last part as a new part (filter/ and rollup/ in the data
// directory), merges parts when enough of one size have gathered, and saves
// the catalog naming the live parts. An open loads the catalog and the parts
// and re-applies only the segments above what the parts cover, plus the
// memtable; when the parts do not line up with the manifest the model is
// rebuilt from every segment, as a model without any file is.
#include <algorithm>
#include <cstdio>

#include "util/file_util.h"
#include "core/ids.h"
#include "engine/live_memtable.h"
#include "util/olog.h"
#include "engine/read_models.h"
#include "segstore/segment_store.h"
#include "util/bytes.h"

namespace zr {

namespace {

std::string parts_dir(const EnginePaths& paths, const char* name) {
  return paths.dir.empty() ? std::string() : path_join(paths.dir, name);
}

// FNV-1a over the little-endian bytes of `v`.
uint64_t mix(uint64_t h, uint64_t v) {
  char bytes[8];
  store_u64(bytes, v);
  return fnv1a64_update(h, std::string_view(bytes, sizeof bytes));
}

// What the parts covering LSNs up to `covered` were built from: every
// segment lying at or below it, with its deletion count and data checksum.
// Compaction, retention deletes and repairs all change it.
uint64_t covered_signature(const Manifest& m, uint64_t covered) {
  uint64_t h = kFnvOffsetBasis;
  for (const auto& [id, e] : m.segments) {
    if (!e.origin || e.origin->last_lsn > covered) continue;
    h = mix(h, id);
    h = mix(h, e.origin->first_lsn);
    h = mix(h, e.origin->last_lsn);
    h = mix(h, e.origin->data_crc);
    h = mix(h, e.delete_seq);
  }
  return h;
}

// The segments above the parts' coverage, in LSN order; nothing when the
// parts do not line up with the manifest (a segment without an origin or
// straddling the coverage, patches, another set of covered segments).
std::optional<std::vector<SegmentId>> uncovered_segments(const Manifest& m, const ModelPartCatalog& c) {
  if (c.covered_lsn > m.memtable_watermark) return std::nullopt;
  std::vector<std::pair<uint64_t, SegmentId>> above;
  for (const auto& [id, e] : m.segments) {
    if (!e.origin || e.aux_seq != 0 || e.chunk) return std::nullopt;
    if (e.origin->last_lsn <= c.covered_lsn) continue;
    if (e.origin->first_lsn <= c.covered_lsn) return std::nullopt;
    above.emplace_back(e.origin->first_lsn, id);
  }
  if (covered_signature(m, c.covered_lsn) != c.segment_signature) return std::nullopt;
  std::sort(above.begin(), above.end());
  std::vector<SegmentId> out;
  for (const auto& [lsn, id] : above) out.push_back(id);
  return out;
}

// Size tiers of four: parts of up to 4096 rows are tier 0, up to 16384
// tier 1, and so on.
int tier_of(uint64_t rows) {
  int t = 0;
  for (uint64_t cap = 4096; rows > cap && t < 40; cap *= 4) ++t;
  return t;
}

constexpr size_t kMergeFanIn = 4;
constexpr size_t kMaxMergeParts = 8;

// The newest run of at least four consecutive parts of one tier: (first,
// count). One merge per save bounds the work of a flush.
std::optional<std::pair<size_t, size_t>> merge_run(const std::vector<uint64_t>& rows) {
  size_t end = rows.size();
  while (end > 0) {
    size_t first = end - 1;
    const int tier = tier_of(rows[first]);
    while (first > 0 && tier_of(rows[first - 1]) == tier && end - first < kMaxMergeParts) --first;
    if (end - first >= kMergeFanIn) return std::make_pair(first, end - first);
    end = first;
  }
  return std::nullopt;
}

// Writes what a model holds beyond its parts on disk, merges and saves the
// catalog. `with_index(f)` runs f on the model under its mutex. `on_disk`
// and `rewrite_all` are the model's part state.
template <typename WithIndex>
Status write_parts(FileSystem& fs, const std::string& dir, const char* model, std::optional<ModelPartCatalog>& on_disk,
                   bool& rewrite_all, const Manifest& m, WithIndex&& with_index) {
  RETURN_IF_ERROR(fs.create_dirs(dir));
  Result<ModelPartCatalog> disk = model_parts::load_catalog(fs, dir);
  // Parts another process wrote since are not ours to extend: write the
  // whole model instead.
  const bool extend = !rewrite_all && on_disk && disk && *disk == *on_disk;
  uint64_t next = std::max(disk ? disk->next_number : 1, on_disk ? on_disk->next_number : 1);
  ModelPartCatalog c;
  bool wrote = false;
  uint64_t merging = 0;  // the part a merge in progress writes
  Status st = with_index([&](auto& index) -> Status {
    if (extend) {
      if (index.memory_rows() == 0 && disk->covered_lsn == m.memtable_watermark) return Status::ok();
      c = *disk;
      ModelPartInfo info{next++, c.covered_lsn + 1, m.memtable_watermark, index.memory_rows()};
      RETURN_IF_ERROR(index.write_memory_part(fs, dir, info));
      c.parts.push_back(info);
      wrote = true;
      olog::log(olog::INFO, (std::string(model) + "_part_written").c_str(),
                {{"part", info.number}, {"rows", info.rows}, {"first_lsn", info.first_lsn},
                 {"last_lsn", info.last_lsn}, {"full", false}});
      // A merge due is only started here: the write calls that follow do
      // it a bounded step at a time (engine/part_merge_steps.cc).
      if (!index.merging()) {
        if (auto run = merge_run(index.part_rows())) {
          const auto [first, count] = *run;
          index.start_merge(first, count,
                            ModelPartInfo{next++, c.parts[first].first_lsn, c.parts[first + count - 1].last_lsn, 0});
        }
      }
      merging = index.merge_number();
      return Status::ok();
    }
    ModelPartInfo info{next++, 1, m.memtable_watermark, 0};
    RETURN_IF_ERROR(index.write_full_part(fs, dir, info));
    info.rows = index.part_rows().at(0);
    c.parts = {info};
    wrote = true;
    olog::log(olog::INFO, (std::string(model) + "_part_written").c_str(),
              {{"part", info.number}, {"rows", info.rows}, {"first_lsn", info.first_lsn},
               {"last_lsn", info.last_lsn}, {"full", true}});
    return Status::ok();
  });
  if (!st.is_ok() || !wrote) {
    // A part written without its catalog leaves this process's layers ahead
    // of the catalog: the next save writes the whole model.
    if (!st.is_ok()) rewrite_all = true;
    return st;
  }
  c.next_number = next;
  c.covered_lsn = m.memtable_watermark;
  c.segment_signature = covered_signature(m, m.memtable_watermark);
  if (Status saved = model_parts::save_catalog(fs, dir, c); !saved.is_ok()) {
    rewrite_all = true;
    return saved;
  }
  on_disk = c;
  rewrite_all = false;
  model_parts::remove_unlisted(fs, dir, c, merging);
  return Status::ok();
}

// Re-applies the records of `segments` (deleted rows left out) and of the
// memtable above the watermark. False when a segment cannot be read or a
// record cannot be applied (a damaged part): the caller rebuilds.
template <typename Apply>
bool reapply(SegmentStore& segments, const Manifest& m, const std::vector<SegmentId>& ids,
             const std::vector<MemRow>& memtable, uint64_t& records, Apply&& apply) {
  for (SegmentId id : ids) {
    const SegmentEntry& entry = m.segments.at(id);
    auto scanned = segments.scan_records(id);
    if (!scanned.is_ok()) return false;
    uint64_t ordinal = 0;
    for (const WalRecord& r : scanned.value()) {
      if (!entry.deletions->is_deleted(ordinal++)) {
        if (!apply(r)) return false;
        ++records;
      }
    }
  }
  for (const MemRow& row : memtable) {
    if (!apply(row.to_record())) return false;
    ++records;
  }
  return true;
}

bool cache_eligible(const Manifest& m) {
  for (const auto& [id, entry] : m.segments) {
    if (entry.aux_seq != 0 || entry.chunk) return false;
  }
  return true;
}

// Says why a model's files were not used before the model is rebuilt: a
// file that failed its checksum under "{model}_cache_damaged" (ERROR), any
// other reason under "{model}_cache_rejected" (INFO). A missing file (none
// saved yet) is not worth a line.
void log_rejected(const char* model, const Status& why) {
  if (why.is_ok() || why.code() == StatusCode::kNotFound) return;
  if (why.code() == StatusCode::kDataLoss) {
    olog::log(olog::ERROR, (std::string(model) + "_cache_damaged").c_str(),
              {{"error", why.message()}, {"action", "rebuild"}});
  } else {
    olog::log(olog::INFO, (std::string(model) + "_cache_rejected").c_str(),
              {{"reason", why.message()}, {"action", "rebuild"}});
  }
}

// Finds the parts of `dir` and what they leave uncovered; nothing, and the
// reason logged (log_rejected), when they cannot be used.
template <typename Index>
std::optional<std::pair<Index, std::vector<SegmentId>>> open_parts(FileSystem& fs, const std::string& dir,
                                                                   const Manifest& m,
                                                                   ModelPartCatalog& catalog, const char* model) {
  Result<ModelPartCatalog> c = model_parts::load_catalog(fs, dir);
  if (!c) {
    log_rejected(model, c.status());
    return std::nullopt;
  }
  catalog = *c;
  std::optional<std::vector<SegmentId>> uncovered = uncovered_segments(m, *c);
  if (!uncovered) {
    log_rejected(model, Status::error("the parts do not line up with manifest version " + std::to_string(m.version)));
    return std::nullopt;
  }
  Result<Index> index = Index::load_parts(fs, dir, *c);
  if (!index) {
    // A part named by the catalog that is gone is lost like a damaged one.
    Status why = index.status();
    if (why.code() == StatusCode::kNotFound) why = Status::error(StatusCode::kDataLoss, why.message());
    log_rejected(model, why);
    return std::nullopt;
  }
  return std::make_pair(std::move(index).value(), std::move(*uncovered));
}

}  // namespace

bool ReadModels::load_filter_parts_locked(const Manifest& m) {
  const std::string dir = parts_dir(paths_, "filter");
  if (dir.empty() || !cache_eligible(m) || file_damaged(kFilter)) return false;
  ModelPartCatalog catalog;
  bool adopted_legacy = false;
  auto opened = open_parts<FilterAttrsIndex>(*fs_, dir, m, catalog, "filter_attrs");
  if (!opened && !file_exists(*fs_, model_parts::catalog_path(dir)) && !paths_.filter_attrs.empty()) {
    // A whole-model file of an earlier version describing this manifest:
    // served as the only part until the next save writes real parts.
    Result<FilterAttrsIndex> legacy =
        FilterAttrsIndex::load_cache(*fs_, paths_.filter_attrs, m.version, m.memtable_watermark);
    if (legacy) {
      opened.emplace(std::move(legacy).value(), std::vector<SegmentId>{});
      adopted_legacy = true;
    } else {
      log_rejected("filter_attrs", legacy.status());
    }
  }
  if (!opened) return false;
  {
    std::lock_guard<std::mutex> lock(filter_mu_);
    filter_index_ = std::move(opened->first);
  }
  uint64_t records = 0;
  std::vector<MemRow> memtable = memtable_.rows(m.memtable_watermark, current_.committed_tail());
  bool ok = reapply(segments_, m, opened->second, memtable, records, [this](const WalRecord& r) {
    std::lock_guard<std::mutex> lock(filter_mu_);
    return filter_index_.apply_record(r).is_ok();
  });
  if (!ok) {
    olog::log(olog::WARN, "filter_attrs_parts_reapply_failed", {{"segments", uint64_t{opened->second.size()}}});
    std::lock_guard<std::mutex> lock(filter_mu_);
    filter_index_ = FilterAttrsIndex();
    return false;
  }
  filter_parts_.on_disk = adopted_legacy ? std::nullopt : std::optional<ModelPartCatalog>(catalog);
  filter_parts_.rewrite_all = adopted_legacy;
  uint64_t rows = 0, postings = 0, parts = 0;
  {
    std::lock_guard<std::mutex> lock(filter_mu_);
    rows = filter_index_.row_count();
    postings = filter_index_.posting_count();
    parts = filter_index_.part_rows().size();
  }
  olog::log(olog::INFO, "filter_attrs_cache_load",
            {{"rows", rows}, {"postings", postings}, {"version", m.version}, {"watermark", m.memtable_watermark},
             {"parts", parts}, {"segs_reapplied", uint64_t{opened->second.size()}}, {"records_reapplied", records},
             {"legacy", adopted_legacy}});
  return true;
}

bool ReadModels::load_rollup_parts_locked(const Manifest& m) {
  const std::string dir = parts_dir(paths_, "rollup");
  if (dir.empty() || !cache_eligible(m) || file_damaged(kRollup)) return false;
  ModelPartCatalog catalog;
  bool adopted_legacy = false;
  auto opened = open_parts<TraceAggregateRollupIndex>(*fs_, dir, m, catalog, "trace_rollup");
  if (!opened && !file_exists(*fs_, model_parts::catalog_path(dir)) && !paths_.trace_rollup.empty()) {
    Result<TraceAggregateRollupIndex> legacy =
        TraceAggregateRollupIndex::load_cache(*fs_, paths_.trace_rollup, m.version, m.memtable_watermark);
    if (legacy) {
      opened.emplace(std::move(legacy).value(), std::vector<SegmentId>{});
      adopted_legacy = true;
    } else {
      log_rejected("trace_rollup", legacy.status());
    }
  }
  if (!opened) return false;
  {
    std::lock_guard<std::mutex> lock(rollup_mu_);
    rollup_index_ = std::move(opened->first);
  }
  uint64_t records = 0;
  std::vector<MemRow> memtable = memtable_.rows(m.memtable_watermark, current_.committed_tail());
  bool ok = reapply(segments_, m, opened->second, memtable, records, [this](const WalRecord& r) {
    std::lock_guard<std::mutex> lock(rollup_mu_);
    return rollup_index_.apply_record(r).is_ok();
  });
  if (!ok) {
    olog::log(olog::WARN, "trace_rollup_parts_reapply_failed", {{"segments", uint64_t{opened->second.size()}}});
    std::lock_guard<std::mutex> lock(rollup_mu_);
    rollup_index_ = TraceAggregateRollupIndex();
    return false;
  }
  rollup_parts_.on_disk = adopted_legacy ? std::nullopt : std::optional<ModelPartCatalog>(catalog);
  rollup_parts_.rewrite_all = adopted_legacy;
  uint64_t rows = 0, parts = 0;
  {
    std::lock_guard<std::mutex> lock(rollup_mu_);
    rows = rollup_index_.file_row_count() + rollup_index_.memory_row_count();
    parts = rollup_index_.part_rows().size();
  }
  olog::log(olog::INFO, "trace_rollup_cache_load",
            {{"rows", rows}, {"version", m.version}, {"watermark", m.memtable_watermark}, {"parts", parts},
             {"segs_reapplied", uint64_t{opened->second.size()}}, {"records_reapplied", records},
             {"legacy", adopted_legacy}});
  return true;
}

void ReadModels::persist_filter_parts_locked(const Manifest& m) {
  const std::string dir = parts_dir(paths_, "filter");
  if (dir.empty() || !is_filter_ready()) return;
  // Rows above the watermark are not in a segment yet: a part holding them
  // would apply them twice after a restart replays the WAL.
  if (current_.committed_tail() != m.memtable_watermark) return;
  if (!check_complete(m).is_ok()) return;
  Status st = write_parts(*fs_, dir, "filter_attrs", filter_parts_.on_disk, filter_parts_.rewrite_all, m, [this](auto&& f) {
    std::lock_guard<std::mutex> lock(filter_mu_);
    return f(filter_index_);
  });
  if (!st.is_ok()) {
    olog::log(olog::WARN, "filter_attrs_cache_save_failed", {{"error", st.message()}});
    drop_if_damaged(kFilter);
    return;
  }
  file_replaced(kFilter);
  // The whole-model file of earlier versions no longer describes anything.
  if (!paths_.filter_attrs.empty() && filter_parts_.on_disk) (void)fs_->unlink(paths_.filter_attrs);
}

void ReadModels::persist_rollup_parts_locked(const Manifest& m) {
  const std::string dir = parts_dir(paths_, "rollup");
  if (dir.empty() || !is_rollup_ready()) return;
  if (current_.committed_tail() != m.memtable_watermark) return;
  if (!check_complete(m).is_ok()) return;
  Status st = write_parts(*fs_, dir, "trace_rollup", rollup_parts_.on_disk, rollup_parts_.rewrite_all, m, [this](auto&& f) {
    std::lock_guard<std::mutex> lock(rollup_mu_);
    return f(rollup_index_);
  });
  if (!st.is_ok()) {
    olog::log(olog::WARN, "trace_rollup_cache_save_failed", {{"error", st.message()}});
    drop_if_damaged(kRollup);
    return;
  }
  file_replaced(kRollup);
  if (!paths_.trace_rollup.empty() && rollup_parts_.on_disk) (void)fs_->unlink(paths_.trace_rollup);
}

}  // namespace zr
