// The attribute filter index in memory: row merge, postings under budgets,
// rebuild, and the disk-to-memory materialisation.
#include "sidecars/filter_attrs_index.h"

#include <algorithm>

#include "util/saturating.h"
#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/filter_attrs_disk.h"

namespace zr {

// Holds the in-memory layer of the filter index: rows_ per span, postings_ from posting key to
// span keys, and disabled_ for keys dropped under the budgets. posting_count_ tracks the summed
// sizes of the sets. apply_record first copies a span's newest part row into memory, then
// apply_in_memory merges the record and moves postings through remove_postings and add_postings,
// which disable keys instead of exceeding a budget. rebuild builds a fresh index with the same
// budgets and moves it in. The counts add each part's DiskFilterCache totals to the memory totals.
FilterAttrsIndex::FilterAttrsIndex() = default;
FilterAttrsIndex::FilterAttrsIndex(uint64_t max_postings, uint64_t max_posting_len)
    : max_postings_(max_postings), max_posting_len_(max_posting_len) {}
FilterAttrsIndex::FilterAttrsIndex(FilterAttrsIndex&&) noexcept = default;
FilterAttrsIndex& FilterAttrsIndex::operator=(FilterAttrsIndex&&) noexcept = default;
FilterAttrsIndex::~FilterAttrsIndex() = default;

FilterAttrsIndex FilterAttrsIndex::with_budgets(uint64_t max_postings, uint64_t max_posting_len) {
  return FilterAttrsIndex(max_postings, max_posting_len);
}

// A key is never in both postings_ and disabled_: disable erases the set, and add_postings skips
// disabled keys.
FilterAttrsIndex::Lookup FilterAttrsIndex::posting_lookup(const PostingKey& key, const KeySet** set) const {
  auto it = postings_.find(key);
  if (it != postings_.end()) {
    *set = &it->second;
    return Lookup::Found;
  }
  *set = nullptr;
  return disabled_.count(key) ? Lookup::Disabled : Lookup::Absent;
}

// Nothing here removes a key from disabled_; only rebuild replaces the whole index.
void FilterAttrsIndex::disable(const PostingKey& key) {
  auto it = postings_.find(key);
  if (it != postings_.end()) {
    posting_count_ = saturating_sub(posting_count_, it->second.size());
    postings_.erase(it);
  }
  disabled_.insert(key);
}

// For each key: skip it if disabled, and skip it if the span is already present so nothing is
// counted twice. A full set disables its key. Otherwise a total already at max_postings_ disables
// the key, dropping even an existing set. For example, with max_postings_ 10 and posting_count_
// 10, a new key is disabled, not added.
void FilterAttrsIndex::add_postings(SpanKey key, std::vector<PostingKey> keys) {
  for (PostingKey& pk : keys) {
    if (!disabled_.empty() && disabled_.count(pk)) continue;
    auto it = postings_.find(pk);
    if (it != postings_.end()) {
      if (it->second.count(key)) continue;
      if (it->second.size() >= max_posting_len_) {
        disable(pk);
        continue;
      }
    }
    if (posting_count_ >= max_postings_) {
      disable(pk);
      continue;
    }
    if (it == postings_.end()) it = postings_.emplace(std::move(pk), KeySet{}).first;
    it->second.insert(key);
    posting_count_ = saturating_add(posting_count_, 1);
  }
}

void FilterAttrsIndex::remove_postings(SpanKey key, const std::vector<PostingKey>& keys) {
  for (const PostingKey& pk : keys) {
    if (!disabled_.empty() && disabled_.count(pk)) continue;
    auto it = postings_.find(pk);
    if (it == postings_.end()) continue;
    if (it->second.erase(key)) posting_count_ = saturating_sub(posting_count_, 1);
    // Empty sets are erased, so postings_ never holds an empty set.
    if (it->second.empty()) postings_.erase(it);
  }
}

void FilterAttrsIndex::apply_in_memory(const WalRecord& record) {
  const SpanKey key = record.key();
  // A new span gets a default row whose two timestamps both come from this record.
  auto [it, inserted] = rows_.try_emplace(key);
  FilterAttrs& row = it->second;
  if (inserted) {
    row.first_ts = record.ts;
    row.last_ts = record.ts;
    row.apply_fields(record.fields);
    add_postings(key, posting_keys_for_row(key.trace_id, row));
    return;
  }
  std::vector<PostingKey> before = posting_keys_for_row(key.trace_id, row);
  row.first_ts = std::min(row.first_ts, record.ts);
  row.last_ts = std::max(row.last_ts, record.ts);
  row.apply_fields(record.fields);
  std::vector<PostingKey> after = posting_keys_for_row(key.trace_id, row);
  // Every posting key of a stored row is either disabled or holds the span,
  // and times are not postings. So when the keys are unchanged, removing and
  // re-adding them would leave every set and counter exactly as it is.
  if (before == after) return;
  // Below this threshold the adds cannot reach max_postings_. For example, before {a,b} and after
  // {b,c} removes a and adds c, while b stays as it is. Otherwise every old key is removed before
  // any new key is added.
  if (saturating_add(posting_count_, after.size()) < max_postings_) {
    // Far from the total budget, removing and re-adding a key the row keeps
    // would leave its set as it is (its length limit cannot trip either:
    // the set held the span already), so only the keys that differ move.
    std::vector<PostingKey> gone, added;
    for (const PostingKey& pk : before) {
      if (std::find(after.begin(), after.end(), pk) == after.end()) gone.push_back(pk);
    }
    for (PostingKey& pk : after) {
      if (std::find(before.begin(), before.end(), pk) == before.end()) added.push_back(std::move(pk));
    }
    remove_postings(key, gone);
    add_postings(key, std::move(added));
    return;
  }
  remove_postings(key, before);
  add_postings(key, std::move(after));
}

// Memory rows already mask the parts, so a key present in memory needs no copy.
Status FilterAttrsIndex::copy_part_row(SpanKey key) {
  if (parts_.empty() || rows_.count(key)) return Status::ok();
  // The walk goes from the newest part to the oldest, so the first part holding the key gives its
  // newest row.
  for (size_t i = parts_.size(); i-- > 0;) {
    const DiskFilterCache& disk = *parts_[i].disk;
    std::optional<std::string> bytes = disk.load_row(key);
    if (!bytes) {
      // A part's damage stays set once any read in it has failed, so after that every miss in that
      // part returns this error.
      if (const std::string* damage = disk.damage()) return Status::error(*damage);
      continue;  // not in this part
    }
    std::optional<FilterAttrs> row = FilterAttrs::decode(*bytes);
    if (!row) {
      return Status::error("filter part row " + std::to_string(key.trace_id) + "/" + std::to_string(key.span_id) +
                           " cannot be read back; the index must be rebuilt");
    }
    auto it = rows_.emplace(key, std::move(*row)).first;
    add_postings(key, posting_keys_for_row(key.trace_id, it->second));
    // The key is recorded in shadowing_ as a memory row that replaces a part's copy.
    shadowing_.insert(key);
    return Status::ok();
  }
  return Status::ok();
}

Status FilterAttrsIndex::apply_record(const WalRecord& record) {
  RETURN_IF_ERROR(copy_part_row(record.key()));
  apply_in_memory(record);
  return Status::ok();
}

// Patches run after all records and touch only rows the records created.
void FilterAttrsIndex::rebuild(std::span<const WalRecord> records, std::span<const SpanPatch> patches) {
  FilterAttrsIndex fresh(max_postings_, max_posting_len_);
  for (const WalRecord& r : records) fresh.apply_in_memory(r);
  for (const auto& [key, fields] : patches) {
    auto it = fresh.rows_.find(key);
    if (it == fresh.rows_.end()) continue;
    fresh.remove_postings(key, posting_keys_for_row(key.trace_id, it->second));
    it->second.apply_fields(fields);
    fresh.add_postings(key, posting_keys_for_row(key.trace_id, it->second));
  }
  *this = std::move(fresh);
}

const FilterAttrs* FilterAttrsIndex::find_row(SpanKey key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

const std::string* FilterAttrsIndex::damage() const {
  for (const Part& p : parts_) {
    if (const std::string* d = p.disk->damage()) return d;
  }
  return nullptr;
}

// A span held by several layers is counted once per layer.
uint64_t FilterAttrsIndex::row_count() const {
  uint64_t n = rows_.size();
  for (const Part& p : parts_) n = saturating_add(n, p.disk->row_count());
  return n;
}

uint64_t FilterAttrsIndex::posting_count() const {
  uint64_t n = posting_count_;
  for (const Part& p : parts_) n = saturating_add(n, p.disk->total_postings());
  return n;
}

uint64_t FilterAttrsIndex::disabled_count() const {
  uint64_t n = disabled_.size();
  for (const Part& p : parts_) n = saturating_add(n, p.disk->disabled_count());
  return n;
}

std::vector<uint64_t> FilterAttrsIndex::part_rows() const {
  std::vector<uint64_t> out;
  for (const Part& p : parts_) out.push_back(p.disk->row_count());
  return out;
}

// A memory row masks every part. newest_ lists only keys held by more than one part, so a key
// missing from it has this part's copy as its only one.
bool FilterAttrsIndex::part_row_live(size_t i, SpanKey key) const {
  if (!rows_.empty() && rows_.count(key)) return false;
  if (newest_.empty()) return true;
  auto it = newest_.find(key);
  return it == newest_.end() || it->second == parts_[i].number;
}

Result<FilterAttrsIndex> FilterAttrsIndex::load_cache(FileSystem& fs, const std::string& path, uint64_t ident_a,
                                                      uint64_t ident_b) {
  Result<std::unique_ptr<DiskFilterCache>> cache = DiskFilterCache::open(fs, path, ident_a, ident_b);
  if (!cache) return cache.status();
  FilterAttrsIndex index;
  // The loaded file becomes part 0 with no shadows, beneath an empty memory layer with the default
  // budgets.
  index.parts_.push_back(Part{0, std::move(cache).value(), {}});
  return index;
}

}  // namespace zr
