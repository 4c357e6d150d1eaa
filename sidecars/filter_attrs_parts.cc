// The attribute filter index's parts: loading the parts a catalog lists,
// writing the in-memory part as a new part, full rewrites and merges.
#include <algorithm>
#include <filesystem>

#include "sidecars/filter_attrs_disk.h"
#include "sidecars/filter_attrs_index.h"

namespace zr {

namespace {

// Posting runs of a part are spilled into the data directory, beside where
// the whole-model filter file lives, named after it: there the sweeps at
// open and before every save remove the runs of killed processes.
std::string runs_beside(const std::string& dir) {
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  return (parent.empty() ? std::filesystem::path(dir) : parent).append("filter_attrs.dat").string();
}

Status write_part_file(const std::string& dir, const ModelPartInfo& info, const std::map<SpanKey, FilterAttrs>& rows) {
  return FilterAttrsIndex::write_rows_file(model_parts::part_path(dir, info.number), info.number, info.last_lsn, rows,
                                           runs_beside(dir));
}

Status write_part_file(const std::string& dir, const ModelPartInfo& info, const std::map<SpanKey, std::string>& rows) {
  return FilterAttrsIndex::write_encoded_rows_file(model_parts::part_path(dir, info.number), info.number,
                                                   info.last_lsn, rows, runs_beside(dir));
}

}  // namespace

Result<std::unique_ptr<DiskFilterCache>> FilterAttrsIndex::open_part(const std::string& dir,
                                                                     const ModelPartInfo& info, std::string* damage) {
  Result<std::unique_ptr<DiskFilterCache>> disk =
      DiskFilterCache::open(model_parts::part_path(dir, info.number), info.number, info.last_lsn, damage);
  if (!disk) return Status::error("filter part " + std::to_string(info.number) + " does not open: " + disk.message());
  return disk;
}

std::optional<FilterAttrsIndex> FilterAttrsIndex::load_parts(const std::string& dir, const ModelPartCatalog& catalog,
                                                             std::string* damage) {
  FilterAttrsIndex index;
  for (const ModelPartInfo& info : catalog.parts) {
    Result<std::unique_ptr<DiskFilterCache>> disk = open_part(dir, info, damage);
    if (!disk.is_ok()) return std::nullopt;
    std::optional<ModelPartKeys> keys = model_parts::load_keys(dir, info.number, damage);
    if (!keys || keys->keys.size() != disk.value()->row_count()) return std::nullopt;
    // Older parts come first, so the newest holder of a key is set last.
    for (SpanKey k : keys->shadows) index.newest_[k] = info.number;
    index.parts_.push_back(Part{info.number, std::move(disk).value(), std::move(keys->shadows)});
  }
  return index;
}

Result<std::map<SpanKey, FilterAttrs>> FilterAttrsIndex::current_rows(size_t first_part, size_t end_part,
                                                                      bool with_memory) const {
  std::map<SpanKey, FilterAttrs> out;
  if (with_memory) out = rows_;
  // Newest part first: a key already taken came from a newer layer.
  for (size_t i = end_part; i-- > first_part;) {
    const DiskFilterCache& disk = *parts_[i].disk;
    for (const DiskFilterCache::RowRef& ref : disk.row_directory()) {
      if (out.count(ref.key)) continue;
      std::optional<std::string> bytes = disk.load_row(ref.key);
      std::optional<FilterAttrs> row = bytes ? FilterAttrs::decode(*bytes) : std::nullopt;
      if (!row) {
        if (const std::string* damage = disk.damage()) return Status::error(*damage);
        return Status::error("filter part " + std::to_string(parts_[i].number) + " row cannot be read back");
      }
      out.emplace(ref.key, std::move(*row));
    }
  }
  return out;
}

template <typename Row>
static ModelPartKeys keys_of(const std::map<SpanKey, Row>& rows, std::vector<SpanKey> shadows) {
  ModelPartKeys keys;
  keys.keys.reserve(rows.size());
  for (const auto& [key, row] : rows) keys.keys.push_back(key);
  std::sort(shadows.begin(), shadows.end());
  shadows.erase(std::unique(shadows.begin(), shadows.end()), shadows.end());
  keys.shadows = std::move(shadows);
  return keys;
}

Status FilterAttrsIndex::write_memory_part(const std::string& dir, const ModelPartInfo& info) {
  std::vector<SpanKey> shadows(shadowing_.begin(), shadowing_.end());
  ModelPartKeys keys = keys_of(rows_, std::move(shadows));
  RETURN_IF_ERROR(write_part_file(dir, info, rows_));
  RETURN_IF_ERROR(model_parts::save_keys(dir, info.number, keys));
  ASSIGN_OR_RETURN(std::unique_ptr<DiskFilterCache> disk, open_part(dir, info, nullptr));
  for (SpanKey k : keys.shadows) newest_[k] = info.number;
  parts_.push_back(Part{info.number, std::move(disk), std::move(keys.shadows)});
  rows_.clear();
  postings_.clear();
  disabled_.clear();
  shadowing_.clear();
  posting_count_ = 0;
  return Status::ok();
}

Status FilterAttrsIndex::write_full_part(const std::string& dir, const ModelPartInfo& info) {
  ASSIGN_OR_RETURN(auto rows, current_rows(0, parts_.size(), true));
  ModelPartKeys keys = keys_of(rows, {});
  RETURN_IF_ERROR(write_part_file(dir, info, rows));
  RETURN_IF_ERROR(model_parts::save_keys(dir, info.number, keys));
  ASSIGN_OR_RETURN(std::unique_ptr<DiskFilterCache> disk, open_part(dir, info, nullptr));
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

Status FilterAttrsIndex::merge_parts(const std::string& dir, size_t first, size_t count, const ModelPartInfo& info) {
  if (count < 2 || first + count > parts_.size()) return Status::error("no parts to merge");
  start_merge(first, count, info);
  ASSIGN_OR_RETURN(std::optional<ModelPartMerged> done, step_merge(dir, UINT64_MAX));
  if (!done) return Status::error("filter part " + std::to_string(info.number) + " was not completed");
  return Status::ok();
}

void FilterAttrsIndex::start_merge(size_t first, size_t count, const ModelPartInfo& info) {
  merge_.reset();
  if (count < 2 || first + count > parts_.size()) return;
  merge_ = std::make_unique<PartMerge>();
  merge_->info = info;
  for (size_t i = first; i < first + count; ++i) merge_->inputs.push_back(parts_[i].number);
}

Result<std::optional<ModelPartMerged>> FilterAttrsIndex::step_merge(const std::string& dir, uint64_t budget) {
  using Out = std::optional<ModelPartMerged>;
  if (!merge_) return Out();
  std::unique_ptr<PartMerge>& m = merge_;
  const std::optional<size_t> first = model_parts::find_part_run(parts_, m->inputs);
  if (!first) {
    m.reset();
    return Status::error("the filter parts being merged are gone");
  }
  const size_t count = m->inputs.size();
  uint64_t work = 0;
  // Newest input first: a key already gathered came from a newer layer.
  while (!m->gathered && work < budget) {
    const DiskFilterCache& disk = *parts_[*first + count - 1 - m->inputs_read].disk;
    const std::vector<DiskFilterCache::RowRef>& rows = disk.row_directory();
    for (; m->row < rows.size() && work < budget; ++m->row, ++work) {
      const SpanKey key = rows[m->row].key;
      if (m->rows.count(key)) continue;
      std::optional<std::string> bytes = disk.load_row(key);
      if (!bytes || !FilterAttrs::decode(*bytes)) {
        const uint64_t number = m->inputs[count - 1 - m->inputs_read];
        m.reset();
        if (const std::string* damage = disk.damage()) return Status::error(*damage);
        return Status::error("filter part " + std::to_string(number) + " row cannot be read back");
      }
      m->rows.emplace(key, std::move(*bytes));
    }
    if (m->row == rows.size()) {
      m->row = 0;
      m->gathered = ++m->inputs_read == count;
    }
  }
  // Writing the part is a step of its own, unless the budget is unbounded.
  if (!m->gathered || (work > 0 && budget != UINT64_MAX)) return Out();
  ModelPartMerged done{m->inputs, m->info};
  done.merged.rows = m->rows.size();
  Status st = install_merge(dir, *first);
  m.reset();
  RETURN_IF_ERROR(st);
  return Out(std::move(done));
}

Status FilterAttrsIndex::install_merge(const std::string& dir, size_t first) {
  const PartMerge& m = *merge_;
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
  ModelPartKeys keys = keys_of(m.rows, std::move(shadows));
  RETURN_IF_ERROR(write_part_file(dir, info, m.rows));
  RETURN_IF_ERROR(model_parts::save_keys(dir, info.number, keys));
  ASSIGN_OR_RETURN(std::unique_ptr<DiskFilterCache> disk, open_part(dir, info, nullptr));
  const std::vector<uint64_t>& merged = m.inputs;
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
  parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(first),
               parts_.begin() + static_cast<std::ptrdiff_t>(first + count));
  parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(first), Part{info.number, std::move(disk), std::move(keys.shadows)});
  return Status::ok();
}

}  // namespace zr
