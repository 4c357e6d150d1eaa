// The trace rollup's parts: loading the parts a catalog lists, writing the
// in-memory part as a new part, full rewrites and merges.
#include <algorithm>
#include <unordered_set>

#include "sidecars/trace_rollup_disk.h"
#include "sidecars/trace_rollup_index.h"
#include "sidecars/trace_rollup_writer.h"

namespace zr {

namespace {

Result<std::unique_ptr<DiskTraceRollup>> open_part(FileSystem& fs, const std::string& dir, const ModelPartInfo& info) {
  Result<std::unique_ptr<DiskTraceRollup>> disk =
      DiskTraceRollup::open(fs, model_parts::part_path(dir, info.number), info.number, info.last_lsn);
  if (!disk) {
    return Status::error(disk.code(),
                         "trace rollup part " + std::to_string(info.number) + " does not open: " + disk.message());
  }
  return disk;
}

void sort_unique(std::vector<SpanKey>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

// Opens the parts in catalog order and pushes them in that order, so parts_ is oldest first only
// when the catalog lists them oldest first. A part fails to load when its file does not open, when
// its key file does not load, or when the two disagree on the row count. The index is built
// locally, so on any error the caller gets only the error.
Result<TraceAggregateRollupIndex> TraceAggregateRollupIndex::load_parts(FileSystem& fs, const std::string& dir,
                                                                       const ModelPartCatalog& catalog) {
  TraceAggregateRollupIndex index;
  for (const ModelPartInfo& info : catalog.parts) {
    const std::string part = "trace rollup part " + std::to_string(info.number);
    ASSIGN_OR_RETURN(std::unique_ptr<DiskTraceRollup> disk, open_part(fs, dir, info));
    Result<ModelPartKeys> keys = model_parts::load_keys(fs, dir, info.number);
    if (!keys) return Status::error(keys.code(), part + ": " + keys.message());
    if (keys->keys.size() != disk->row_count()) {
      return Status::error(part + " holds " + std::to_string(disk->row_count()) + " rows, its key file " +
                           std::to_string(keys->keys.size()));
    }
    // When several parts shadow the same key, each later part overwrites the entry, so the key
    // ends up mapped to the last part listed that shadows it.
    for (SpanKey k : keys->shadows) index.newest_[k] = info.number;
    index.parts_.push_back(Part{info.number, std::move(disk), std::move(keys->keys), std::move(keys->shadows)});
  }
  return index;
}

// Memory rows go in first and mark their keys as seen, so every part copy of those keys is
// dropped. Example: key K in memory, part 2 and part 0 gives the memory copy only. The output
// follows map and file order and is not sorted. A part whose rows do not read fails the whole
// call, with no partial result.
Result<std::vector<TraceAggregateRollupRow>> TraceAggregateRollupIndex::current_rows(size_t first, size_t end,
                                                                                     bool with_memory) {
  std::vector<TraceAggregateRollupRow> out;
  std::unordered_set<SpanKey, SpanKeyHash> seen;
  if (with_memory) {
    for (const auto& [key, row] : rows_) {
      out.push_back(row);
      seen.insert(key);
    }
  }
  // Newest part first: a key already seen came from a newer layer.
  for (size_t i = end; i-- > first;) {
    std::optional<RollupRows> stored = parts_[i].disk->all_rows();
    if (!stored) return Status::error("trace rollup page is corrupt");
    for (TraceAggregateRollupRow& row : *stored) {
      if (seen.insert(row.key()).second) out.push_back(std::move(row));
    }
  }
  return out;
}

// The part file must already be written. Keys and shadows are sorted and deduplicated because
// held_by_newer binary-searches them. The key file is saved and the part opened before parts_
// changes, so a failure leaves the layers as they were. With count 0 the part is only inserted,
// which appends it when first is parts_.size().
Status TraceAggregateRollupIndex::install_written(FileSystem& fs, const std::string& dir, const ModelPartInfo& info,
                                                  std::vector<SpanKey> keys, std::vector<SpanKey> shadows,
                                                  size_t first, size_t count) {
  sort_unique(keys);
  sort_unique(shadows);
  RETURN_IF_ERROR(model_parts::save_keys(fs, dir, info.number, ModelPartKeys{keys, shadows}));
  ASSIGN_OR_RETURN(std::unique_ptr<DiskTraceRollup> disk, open_part(fs, dir, info));
  parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(first),
               parts_.begin() + static_cast<std::ptrdiff_t>(first + count));
  parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(first),
                Part{info.number, std::move(disk), std::move(keys), std::move(shadows)});
  return Status::ok();
}

// The rows are gathered from an unordered map, so their order here is arbitrary; install_written
// sorts the key list. The new part goes after every existing part, and its shadows are the memory
// keys that were copied from an older part.
Status TraceAggregateRollupIndex::write_memory_part(FileSystem& fs, const std::string& dir, const ModelPartInfo& info) {
  std::vector<const TraceAggregateRollupRow*> refs;
  std::vector<SpanKey> keys;
  refs.reserve(rows_.size());
  keys.reserve(rows_.size());
  for (const auto& [key, row] : rows_) {
    refs.push_back(&row);
    keys.push_back(key);
  }
  RETURN_IF_ERROR(
      DiskTraceRollup::write_rows(fs, model_parts::part_path(dir, info.number), info.number, info.last_lsn, refs));
  std::vector<SpanKey> shadows(shadowing_.begin(), shadowing_.end());
  RETURN_IF_ERROR(install_written(fs, dir, info, std::move(keys), shadows, parts_.size(), 0));
  // parts_.back() is the part just installed; its shadow keys now find their newest copy there.
  // The memory rows are cleared only after the write and the install succeed, so on failure they
  // stay in memory.
  for (SpanKey k : parts_.back().shadows) newest_[k] = info.number;
  rows_.clear();
  shadowing_.clear();
  return Status::ok();
}

// Gathers the newest row of every key from all layers, memory included, and writes them as one
// part that replaces every part. That part has no shadows because no older layer is left. A page
// that does not read fails the call before anything changes. refs point into `rows`, which lives
// until the call returns.
Status TraceAggregateRollupIndex::write_full_part(FileSystem& fs, const std::string& dir, const ModelPartInfo& info) {
  ASSIGN_OR_RETURN(std::vector<TraceAggregateRollupRow> rows, current_rows(0, parts_.size(), true));
  std::vector<const TraceAggregateRollupRow*> refs;
  std::vector<SpanKey> keys;
  for (const TraceAggregateRollupRow& row : rows) {
    refs.push_back(&row);
    keys.push_back(row.key());
  }
  RETURN_IF_ERROR(
      DiskTraceRollup::write_rows(fs, model_parts::part_path(dir, info.number), info.number, info.last_lsn, refs));
  RETURN_IF_ERROR(install_written(fs, dir, info, std::move(keys), {}, 0, parts_.size()));
  merge_.reset();  // its inputs are gone
  newest_.clear();
  rows_.clear();
  shadowing_.clear();
  return Status::ok();
}

// Rejects a range of fewer than two parts or one past the end with its own message; otherwise
// start_merge would drop the merge, and the step would return nothing. A merge already in progress
// is discarded. The unbounded budget lets a single step read every row and install the result.
Status TraceAggregateRollupIndex::merge_parts(FileSystem& fs, const std::string& dir, size_t first, size_t count,
                                              const ModelPartInfo& info) {
  if (count < 2 || first + count > parts_.size()) return Status::error("no parts to merge");
  start_merge(first, count, info);
  ASSIGN_OR_RETURN(std::optional<ModelPartMerged> done, step_merge(fs, dir, UINT64_MAX));
  if (!done) return Status::error("trace rollup part " + std::to_string(info.number) + " was not completed");
  return Status::ok();
}

// Any merge in progress is dropped first, even when the new range is invalid, which then leaves no
// merge. Inputs are recorded by part number, not position, so later steps can find them after
// parts are appended.
void TraceAggregateRollupIndex::start_merge(size_t first, size_t count, const ModelPartInfo& info) {
  merge_.reset();
  if (count < 2 || first + count > parts_.size()) return;
  merge_ = std::make_unique<PartMerge>();
  merge_->info = info;
  for (size_t i = first; i < first + count; ++i) merge_->inputs.push_back(parts_[i].number);
}

TraceAggregateRollupIndex::PartMerge::PartMerge() = default;
TraceAggregateRollupIndex::PartMerge::~PartMerge() = default;

// Returns an empty optional when there is no merge or when the budget runs out before the inputs
// are read. Returns the merge result when it completes. On an error the merge is dropped.
Result<std::optional<ModelPartMerged>> TraceAggregateRollupIndex::step_merge(FileSystem& fs, const std::string& dir,
                                                                             uint64_t budget) {
  using Out = std::optional<ModelPartMerged>;
  if (!merge_) return Out();
  std::unique_ptr<PartMerge>& m = merge_;
  auto fail = [&m](const Status& st) {
    m.reset();  // the writer removes its temporary file
    return st;
  };
  // The inputs are looked up again on every step by their numbers, because parts_ positions can
  // shift between steps. When they are not found the merge fails and is dropped.
  const std::optional<size_t> first = model_parts::find_part_run(parts_, m->inputs);
  if (!first) return fail(Status::error("the trace rollup parts being merged are gone"));
  const size_t count = m->inputs.size();
  // Input 0 is exempt from the key-list check because held_by_newer never consults the oldest
  // input's keys. A lone loaded file with an empty key list can therefore be merged only as the
  // oldest input.
  if (!m->writer) {
    // A row is left out when a newer input holds its span: that takes the
    // key lists of the newer inputs.
    for (size_t i = 1; i < count; ++i) {
      const Part& p = parts_[*first + i];
      if (p.keys.size() != p.disk->row_count()) return fail(Status::error("a trace rollup part being merged has no key list"));
    }
    Result<std::unique_ptr<RollupFileWriter>> w = RollupFileWriter::create(fs, model_parts::part_path(dir, m->info.number));
    if (!w) return fail(w.status());
    m->writer = std::move(w).value();
    m->read.assign(count, MergeInput{});
  }
  // The next row of input i in file order (null at its end), reading its
  // next page when the last one is used up.
  auto next_row = [&](size_t i) -> Result<const TraceAggregateRollupRow*> {
    // The loop skips empty pages. At the end of an input the page is reset, so later calls keep
    // returning null without reading again.
    MergeInput& in = m->read[i];
    DiskTraceRollup& disk = *parts_[*first + i].disk;
    while (!in.page || in.row == in.page->size()) {
      if (in.next_page == disk.pages().size()) {
        in.page.reset();
        return nullptr;
      }
      in.page = disk.read_page(in.next_page++);
      in.row = 0;
      if (!in.page) return Status::error(StatusCode::kDataLoss, "trace rollup page is corrupt");
    }
    return &(*in.page)[in.row];
  };
  // Costs one binary search per newer input for each row, and relies on the sorted key lists from
  // install_written.
  auto held_by_newer = [&](size_t i, SpanKey key) {
    for (size_t j = i + 1; j < count; ++j) {
      const std::vector<SpanKey>& keys = parts_[*first + j].keys;
      if (std::binary_search(keys.begin(), keys.end(), key)) return true;
    }
    return false;
  };
  // Each round uses one unit of budget, whether it writes a row, skips one, or finishes. Example:
  // inputs of 3 and 2 rows with budget 10 take 5 rounds for the rows, and the 6th finishes. With
  // budget 5 the call returns empty, and a later step with budget 1 finishes.
  for (uint64_t work = 0; work < budget; ++work) {
    // The smallest row in file order; of equal ones the oldest input's,
    // which a newer input then masks.
    size_t best = count;
    const TraceAggregateRollupRow* best_row = nullptr;
    for (size_t i = 0; i < count; ++i) {
      Result<const TraceAggregateRollupRow*> row = next_row(i);
      if (!row) return fail(row.status());
      if (*row && (!best_row || compare_rollup_file_order(**row, *best_row) < 0)) {
        best = i;
        best_row = *row;
      }
    }
    if (!best_row) {
      // Every input is read: the merged part takes their place.
      ModelPartMerged done{m->inputs, m->info};
      done.merged.rows = m->writer->rows();
      Status st = m->writer->finish(m->info.number, m->info.last_lsn);
      // install_merge reads merge_, so it runs before the reset that follows, and only when the
      // file was finished.
      if (st.is_ok()) st = install_merge(fs, dir, *first);
      m.reset();
      RETURN_IF_ERROR(st);
      return Out(std::move(done));
    }
    // The oldest copy of a key is picked first and skipped while a newer input holds the key; that
    // input's copy is written when its turn comes. Example: K in inputs 0 and 2 skips input 0's K
    // and writes input 2's K. Written keys are appended in file order.
    if (!held_by_newer(best, best_row->key())) {
      Status st = m->writer->add(*best_row);
      if (!st.is_ok()) return fail(st);
      m->keys.push_back(best_row->key());
    }
    // Only the chosen input advances. The other inputs keep their current rows for the next round.
    ++m->read[best].row;
  }
  return Out();
}

Status TraceAggregateRollupIndex::install_merge(FileSystem& fs, const std::string& dir, size_t first) {
  PartMerge& m = *merge_;
  const size_t count = m.inputs.size();
  const ModelPartInfo& info = m.info;
  // The merged part replaces older copies wherever one of its inputs did;
  // nothing is older than the oldest part.
  std::vector<SpanKey> shadows;
  // The shadows of all the inputs are carried over only when the merged part sits above some older
  // part.
  if (first > 0) {
    for (size_t i = first; i < first + count; ++i) {
      shadows.insert(shadows.end(), parts_[i].shadows.begin(), parts_[i].shadows.end());
    }
  }
  RETURN_IF_ERROR(install_written(fs, dir, info, std::move(m.keys), std::move(shadows), first, count));
  const std::vector<uint64_t>& merged = m.inputs;
  // Entries that point at a non-input part are kept. An entry pointing at an input means that
  // input held the key's newest copy. With first 0 the entry is erased; otherwise it is pointed at
  // the merged part.
  for (auto it = newest_.begin(); it != newest_.end();) {
    if (std::find(merged.begin(), merged.end(), it->second) == merged.end()) {
      ++it;
    } else if (first == 0) {
      it = newest_.erase(it);  // the merged part is now its only holder
    } else {
      it->second = info.number;
      ++it;
    }
  }
  return Status::ok();
}

}  // namespace zr
