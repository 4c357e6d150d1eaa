// The attribute filter index's parts: loading the parts a catalog lists,
// writing the in-memory part as a new part, full rewrites and merges.
#include <algorithm>
#include <filesystem>

#include "sidecars/filter_attrs_disk.h"
#include "sidecars/filter_attrs_index.h"
#include "sidecars/filter_attrs_writer.h"

namespace zr {

namespace {

// Posting runs of a part are spilled into the data directory, beside where
// the whole-model filter file lives, named after it: there the sweeps at
// open and before every save remove the runs of killed processes.
std::string runs_beside(const std::string& dir) {
  // Resolves to the parent of dir joined with filter_attrs.dat, for example "/data/m/parts" gives
  // "/data/m/filter_attrs.dat"; a dir with no parent, such as "parts", puts the runs inside dir
  // itself.
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  return (parent.empty() ? std::filesystem::path(dir) : parent).append("filter_attrs.dat").string();
}

// Writes the rows as the part file named by info.number, stamped with the part's number and
// last_lsn, spilling posting runs beside the data directory.
Status write_part_file(FileSystem& fs, const std::string& dir, const ModelPartInfo& info,
                       const std::map<SpanKey, FilterAttrs>& rows) {
  return FilterAttrsIndex::write_rows_file(fs, model_parts::part_path(dir, info.number), info.number, info.last_lsn,
                                           rows, runs_beside(dir));
}


}  // namespace

// Opens one part file and passes on its status code, adding the part number to the message so load
// and merge failures name the part.
Result<std::unique_ptr<DiskFilterCache>> FilterAttrsIndex::open_part(FileSystem& fs, const std::string& dir,
                                                                     const ModelPartInfo& info) {
  Result<std::unique_ptr<DiskFilterCache>> disk =
      DiskFilterCache::open(fs, model_parts::part_path(dir, info.number), info.number, info.last_lsn);
  if (!disk) {
    return Status::error(disk.code(), "filter part " + std::to_string(info.number) + " does not open: " + disk.message());
  }
  return disk;
}

// Builds an index from the catalog's parts in catalog order; the first part that fails to open,
// has no readable key file or whose key count differs from its row count aborts the whole load.
Result<FilterAttrsIndex> FilterAttrsIndex::load_parts(FileSystem& fs, const std::string& dir,
                                                      const ModelPartCatalog& catalog) {
  FilterAttrsIndex index;
  for (const ModelPartInfo& info : catalog.parts) {
    ASSIGN_OR_RETURN(std::unique_ptr<DiskFilterCache> disk, open_part(fs, dir, info));
    Result<ModelPartKeys> keys = model_parts::load_keys(fs, dir, info.number);
    if (!keys) return Status::error(keys.code(), "filter part " + std::to_string(info.number) + ": " + keys.message());
    // A key file that disagrees with its data file means the two were not written together, so the
    // part is refused rather than half trusted.
    if (keys->keys.size() != disk->row_count()) {
      return Status::error("filter part " + std::to_string(info.number) + " holds " +
                           std::to_string(disk->row_count()) + " rows, its key file " +
                           std::to_string(keys->keys.size()));
    }
    // Older parts come first, so the newest holder of a key is set last.
    for (SpanKey k : keys->shadows) index.newest_[k] = info.number;
    index.parts_.push_back(Part{info.number, std::move(disk), std::move(keys->shadows)});
  }
  return index;
}

// Flattens the layers in [first_part, end_part), plus memory when asked, into one row per key,
// with the newest layer winning. For example, if key K is in parts 0 and 2 and end_part is 3, part
// 2's row is read and part 0's copy is skipped.
Result<std::map<SpanKey, FilterAttrs>> FilterAttrsIndex::current_rows(size_t first_part, size_t end_part,
                                                                      bool with_memory) const {
  std::map<SpanKey, FilterAttrs> out;
  // Memory rows go in first, so they beat every part.
  if (with_memory) out = rows_;
  // Newest part first: a key already taken came from a newer layer.
  for (size_t i = end_part; i-- > first_part;) {
    const DiskFilterCache& disk = *parts_[i].disk;
    for (const DiskFilterCache::RowRef& ref : disk.row_directory()) {
      if (out.count(ref.key)) continue;
      std::optional<std::string> bytes = disk.load_row(ref.key);
      std::optional<FilterAttrs> row = bytes ? FilterAttrs::decode(*bytes) : std::nullopt;
      // Either the row is missing or its bytes do not decode; damage the part reports is returned
      // as data loss.
      if (!row) {
        if (const std::string* damage = disk.damage()) return Status::error(StatusCode::kDataLoss, *damage);
        return Status::error("filter part " + std::to_string(parts_[i].number) + " row cannot be read back");
      }
      out.emplace(ref.key, std::move(*row));
    }
  }
  return out;
}

// Keys are kept in the order given; shadows are sorted and deduplicated because merged inputs can
// repeat a key, so {5, 3, 5} becomes {3, 5}.
static ModelPartKeys keys_of(std::vector<SpanKey> keys, std::vector<SpanKey> shadows) {
  std::sort(shadows.begin(), shadows.end());
  shadows.erase(std::unique(shadows.begin(), shadows.end()), shadows.end());
  return ModelPartKeys{std::move(keys), std::move(shadows)};
}

// Map iteration yields the keys in ascending order.
static ModelPartKeys keys_of(const std::map<SpanKey, FilterAttrs>& rows, std::vector<SpanKey> shadows) {
  std::vector<SpanKey> keys;
  keys.reserve(rows.size());
  for (const auto& [key, row] : rows) keys.push_back(key);
  return keys_of(std::move(keys), std::move(shadows));
}

// Turns the in-memory layer into a new newest part. It writes the data file, then the key file,
// then reopens the part, and memory is cleared only after all three succeed, so any failure leaves
// the in-memory rows in place.
Status FilterAttrsIndex::write_memory_part(FileSystem& fs, const std::string& dir, const ModelPartInfo& info) {
  std::vector<SpanKey> shadows(shadowing_.begin(), shadowing_.end());
  ModelPartKeys keys = keys_of(rows_, std::move(shadows));
  RETURN_IF_ERROR(write_part_file(fs, dir, info, rows_));
  RETURN_IF_ERROR(model_parts::save_keys(fs, dir, info.number, keys));
  ASSIGN_OR_RETURN(std::unique_ptr<DiskFilterCache> disk, open_part(fs, dir, info));
  // The new part is the newest layer, so it takes over newest_ for every key it shadows.
  for (SpanKey k : keys.shadows) newest_[k] = info.number;
  parts_.push_back(Part{info.number, std::move(disk), std::move(keys.shadows)});
  rows_.clear();
  postings_.clear();
  disabled_.clear();
  shadowing_.clear();
  posting_count_ = 0;
  return Status::ok();
}

// Folds every part and the memory layer into one part that replaces them all. That part has no
// shadows and newest_ is emptied, because no older layer remains for it to mask.
Status FilterAttrsIndex::write_full_part(FileSystem& fs, const std::string& dir, const ModelPartInfo& info) {
  ASSIGN_OR_RETURN(auto rows, current_rows(0, parts_.size(), true));
  ModelPartKeys keys = keys_of(rows, {});
  RETURN_IF_ERROR(write_part_file(fs, dir, info, rows));
  RETURN_IF_ERROR(model_parts::save_keys(fs, dir, info.number, keys));
  ASSIGN_OR_RETURN(std::unique_ptr<DiskFilterCache> disk, open_part(fs, dir, info));
  // The old parts are dropped only after the new part has opened.
  parts_.clear();
  merge_.reset();  // its inputs are gone
  parts_.push_back(Part{info.number, std::move(disk), {}});
  newest_.clear();
  rows_.clear();
  postings_.clear();
  disabled_.clear();
  shadowing_.clear();
  posting_count_ = 0;
  return Status::ok();
}

// Runs a whole merge in one call by starting it and stepping with an unbounded budget; any merge
// already in progress is replaced.
Status FilterAttrsIndex::merge_parts(FileSystem& fs, const std::string& dir, size_t first, size_t count,
                                     const ModelPartInfo& info) {
  if (count < 2 || first + count > parts_.size()) return Status::error("no parts to merge");
  start_merge(first, count, info);
  ASSIGN_OR_RETURN(std::optional<ModelPartMerged> done, step_merge(fs, dir, UINT64_MAX));
  if (!done) return Status::error("filter part " + std::to_string(info.number) + " was not completed");
  return Status::ok();
}

// Records the inputs by part number rather than by index, so later steps can find them again with
// find_part_run after parts_ has shifted; an invalid range leaves no merge pending.
void FilterAttrsIndex::start_merge(size_t first, size_t count, const ModelPartInfo& info) {
  merge_.reset();
  if (count < 2 || first + count > parts_.size()) return;
  merge_ = std::make_unique<PartMerge>();
  merge_->info = info;
  for (size_t i = first; i < first + count; ++i) merge_->inputs.push_back(parts_[i].number);
}

FilterAttrsIndex::PartMerge::PartMerge() = default;
FilterAttrsIndex::PartMerge::~PartMerge() = default;

// Advances the pending merge by up to budget rows. It returns nullopt while work remains or when
// no merge is pending, and returns the ModelPartMerged once finished. Its state in merge_ is the
// writer, the posting collector, one read cursor per input and the keys written so far; any error
// discards that state.
Result<std::optional<ModelPartMerged>> FilterAttrsIndex::step_merge(FileSystem& fs, const std::string& dir,
                                                                    uint64_t budget) {
  using Out = std::optional<ModelPartMerged>;
  if (!merge_) return Out();
  std::unique_ptr<PartMerge>& m = merge_;
  auto fail = [&m](std::string message, StatusCode code = StatusCode::kInternal) {
    m.reset();  // the writer removes its temporary file, the collector its runs
    return Status::error(code, std::move(message));
  };
  // The inputs must still be adjacent in parts_; if they are not, for example after a full
  // rewrite, the merge is abandoned.
  const std::optional<size_t> first = model_parts::find_part_run(parts_, m->inputs);
  if (!first) return fail("the filter parts being merged are gone");
  const size_t count = m->inputs.size();
  // The writer and collector are created on the first step only, so later steps resume where the
  // last one stopped.
  if (!m->writer) {
    Result<std::unique_ptr<FilterFileWriter>> w = FilterFileWriter::create(fs, model_parts::part_path(dir, m->info.number));
    if (!w) return fail(w.message());
    m->writer = std::move(w).value();
    m->postings = std::make_unique<PostingCollector>(fs, runs_beside(dir));
    m->read.assign(count, 0);
  }
  // Each pass writes one row: the smallest key at the input cursors, so output is ascending when
  // each directory is ascending.
  for (uint64_t work = 0; work < budget; ++work) {
    // The smallest key not yet read; the newest input holding it gives the row.
    std::optional<SpanKey> key;
    size_t from = count;
    for (size_t i = 0; i < count; ++i) {
      const std::vector<DiskFilterCache::RowRef>& rows = parts_[*first + i].disk->row_directory();
      if (m->read[i] == rows.size()) continue;
      const SpanKey k = rows[m->read[i]].key;
      if (!key || k < *key) {
        key = k;
        from = i;
      } else if (k == *key) {
        from = i;  // a newer input
      }
    }
    if (!key) {
      // Every input is read: the merged part takes their place.
      ModelPartMerged done{m->inputs, m->info};
      done.merged.rows = m->writer->rows();
      Result<std::unique_ptr<PostingStream>> groups = m->postings->finish();
      // Postings must be finished before the writer, which consumes them as its final section.
      Status st = groups.is_ok() ? m->writer->finish(m->info.number, m->info.last_lsn, *groups.value()) : groups.status();
      if (st.is_ok()) st = install_merge(fs, dir, *first);
      // merge_ is reset only after install_merge, which reads it.
      m.reset();
      RETURN_IF_ERROR(st);
      return Out(std::move(done));
    }
    const DiskFilterCache& disk = *parts_[*first + from].disk;
    std::optional<std::string> bytes = disk.load_row(*key);
    std::optional<FilterAttrs> row = bytes ? FilterAttrs::decode(*bytes) : std::nullopt;
    if (!row) {
      if (const std::string* damage = disk.damage()) return fail(*damage, StatusCode::kDataLoss);
      return fail("filter part " + std::to_string(m->inputs[from]) + " row cannot be read back");
    }
    // The row bytes go to the writer unchanged, while the decoded row feeds the postings.
    Status st = m->writer->add_row(*key, *bytes);
    if (st.is_ok()) st = m->postings->add(*key, *row);
    if (!st.is_ok()) return fail(st.message());
    m->keys.push_back(*key);
    // Every cursor sitting on this key moves forward, so the older copies that lost the tie are
    // skipped.
    for (size_t i = 0; i < count; ++i) {
      const std::vector<DiskFilterCache::RowRef>& rows = parts_[*first + i].disk->row_directory();
      if (m->read[i] < rows.size() && rows[m->read[i]].key == *key) ++m->read[i];
    }
  }
  return Out();
}

// Writes the merged part's key file, opens the part, repoints newest_ at it, and puts it where its
// inputs were in parts_.
Status FilterAttrsIndex::install_merge(FileSystem& fs, const std::string& dir, size_t first) {
  PartMerge& m = *merge_;
  const size_t count = m.inputs.size();
  const ModelPartInfo& info = m.info;
  // The merged part replaces older copies wherever one of its inputs did;
  // nothing is older than the oldest part.
  std::vector<SpanKey> shadows;
  if (first > 0) {
    for (size_t i = first; i < first + count; ++i) {
      shadows.insert(shadows.end(), parts_[i].shadows.begin(), parts_[i].shadows.end());
    }
  }
  ModelPartKeys keys = keys_of(std::move(m.keys), std::move(shadows));
  RETURN_IF_ERROR(model_parts::save_keys(fs, dir, info.number, keys));
  ASSIGN_OR_RETURN(std::unique_ptr<DiskFilterCache> disk, open_part(fs, dir, info));
  const std::vector<uint64_t>& merged = m.inputs;
  // For example, with inputs {3, 4} merged into 7 at a nonzero position, an entry pointing at 4
  // becomes 7, and entries pointing at other parts stay as they are.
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
  // Erasing and then inserting at first keeps the parts before and after the run in their old
  // order.
  parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(first),
               parts_.begin() + static_cast<std::ptrdiff_t>(first + count));
  parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(first), Part{info.number, std::move(disk), std::move(keys.shadows)});
  return Status::ok();
}

}  // namespace zr
