// The attribute filter index's questions: exact candidates (in memory and
// from the file), single-span matches, the tenant-only test and the cost hint.
#include <algorithm>
#include <limits>

#include "engine/sidecars/filter_attrs_bytes.h"
#include "engine/sidecars/filter_attrs_disk.h"
#include "engine/sidecars/filter_attrs_index.h"

namespace zr {

namespace {

// A filter without a trace id accepts every key; with one, only keys of that trace pass.
bool trace_ok(const SearchFilter& f, SpanKey key) { return !f.trace_id || *f.trace_id == key.trace_id; }

// A filter that can only narrow by tenant.
bool tenant_only(const SearchFilter& f) {
  // True only when the tenant is set and every other criterion listed here is unset. A
  // SearchFilter criterion left off this list would let filter_matches_all claim a match-all for a
  // filter that still narrows.
  return f.tenant_id && !f.trace_id && !f.from && !f.to && !f.external_trace_id && !f.agent_name &&
         !f.tool_name && !f.model && !f.status && f.attrs.empty();
}

}  // namespace

std::vector<SpanKey> FilterAttrsIndex::candidate_span_keys(const SearchFilter& filter) {
  // Both paths return keys ascending and unique. The disk path reads postings and rows from
  // filter_attrs.dat; the memory path uses rows_ and postings_.
  return disk_ ? candidates_on_disk(filter) : candidates_in_memory(filter);
}

// Postings only prefilter here: every surviving key is still checked against its row. A disabled
// posting therefore only leaves more keys for that check, and the answer stays exact.
std::vector<SpanKey> FilterAttrsIndex::candidates_in_memory(const SearchFilter& filter) const {
  std::vector<const KeySet*> sets;
  for (const PostingKey& pk : requested_postings(filter)) {
    const KeySet* set;
    switch (posting_lookup(pk, &set)) {
      case Lookup::Found:
        sets.push_back(set);
        break;
      case Lookup::Disabled:
        break;  // the row check below covers it
      case Lookup::Absent:
        // An enabled posting lists every span with that value, so its absence proves no row can
        // match, and no row is read.
        return {};  // no span carries this value
    }
  }
  std::vector<SpanKey> out;
  auto keep_if_row_matches = [&](SpanKey key, const FilterAttrs& row) {
    if (trace_ok(filter, key) && attrs_match(filter, row)) out.push_back(key);
  };
  // With nothing to intersect (no posting requested, or every requested one disabled), every row
  // is checked.
  if (sets.empty()) {
    for (const auto& [key, row] : rows_) keep_if_row_matches(key, row);
    return out;  // rows_ iterates in key order
  }
  // Start from the smallest set (the first among equals) and probe the others.
  size_t smallest = 0;
  // Sizes 5, 3, 3 pick index 1.
  for (size_t i = 1; i < sets.size(); ++i) {
    if (sets[i]->size() < sets[smallest]->size()) smallest = i;
  }
  // A key must be in every other set before its row is looked up; a key with no row in rows_ is
  // dropped.
  for (const SpanKey& key : *sets[smallest]) {
    bool in_all = true;
    for (size_t i = 0; i < sets.size() && in_all; ++i) {
      if (i != smallest && !sets[i]->count(key)) in_all = false;
    }
    if (!in_all) continue;
    auto it = rows_.find(key);
    if (it != rows_.end()) keep_if_row_matches(key, it->second);
  }
  // The sets are unordered, so keys arrive in hash order and sorting restores the ascending
  // contract. They are already unique because each came once from one set.
  std::sort(out.begin(), out.end());
  return out;
}

// A row missing from the file, or one that fails to decode, counts as no match. The trace id is
// not checked here; callers test it on the key.
bool FilterAttrsIndex::row_matches_on_disk(SpanKey key, const SearchFilter& filter) const {
  std::optional<std::string> bytes = disk_->load_row(key);
  if (!bytes) return false;
  std::optional<FilterAttrs> row = FilterAttrs::decode(*bytes);
  return row && attrs_match(filter, *row);
}

// Unlike the memory path, rows are read only when a time bound is set or a requested posting is
// disabled. Otherwise the intersection of complete stored postings is already exact.
std::vector<SpanKey> FilterAttrsIndex::candidates_on_disk(const SearchFilter& filter) {
  const uint64_t rows = disk_->row_count();
  // A time bound forces a row check of every candidate, whatever the postings decide.
  bool row_check = filter.from || filter.to;
  std::vector<SharedKeySet> sets;
  for (const PostingKey& pk : requested_postings(filter)) {
    std::optional<uint64_t> card = disk_->posting_cardinality(pk);
    // Intersecting with a posting that holds all rows changes nothing, so it is not loaded. With
    // 1,000 rows, a posting of 1,000 keys is skipped.
    if (card && *card == rows) continue;  // covers every row: narrows nothing
    PostingLookupResult found = disk_->lookup(pk);
    switch (found.state) {
      case PostingLookupResult::State::Found:
        sets.push_back(std::move(found.set));
        break;
      case PostingLookupResult::State::Disabled:
        row_check = true;
        break;
      case PostingLookupResult::State::Absent:
        return {};
    }
  }
  std::vector<SpanKey> out;
  if (sets.empty()) {
    // The row directory is stored in strictly ascending key order, so the output needs no sort.
    out.reserve(disk_->row_directory().size());
    for (const DiskFilterCache::RowRef& ref : disk_->row_directory()) out.push_back(ref.key);
  } else {
    // Intersection starts from the smallest set; the stable sort keeps request order among equal
    // sizes.
    std::stable_sort(sets.begin(), sets.end(),
                     [](const SharedKeySet& a, const SharedKeySet& b) { return a->size() < b->size(); });
    out = *sets[0];
    // Stored postings are ascending, so binary_search works and erase_if keeps the ascending
    // order. The loop stops once nothing is left.
    for (size_t i = 1; i < sets.size() && !out.empty(); ++i) {
      const std::vector<SpanKey>& other = *sets[i];
      std::erase_if(out, [&](SpanKey k) { return !std::binary_search(other.begin(), other.end(), k); });
    }
  }
  if (filter.trace_id) std::erase_if(out, [&](SpanKey k) { return k.trace_id != *filter.trace_id; });
  // This runs last, so rows are read only for keys that survived the postings and the trace
  // filter.
  if (row_check) std::erase_if(out, [&](SpanKey k) { return !row_matches_on_disk(k, filter); });
  return out;
}

bool FilterAttrsIndex::span_matches(uint64_t trace_id, uint64_t span_id, const SearchFilter& filter) {
  // The trace test needs no row, so it runs before any row is looked up or read.
  if (filter.trace_id && *filter.trace_id != trace_id) return false;
  const SpanKey key{trace_id, span_id};
  if (disk_) return row_matches_on_disk(key, filter);
  auto it = rows_.find(key);
  return it != rows_.end() && attrs_match(filter, it->second);
}

// The answer is true only when the tenant's posting holds exactly as many keys as there are rows.
bool FilterAttrsIndex::filter_matches_all(const SearchFilter& filter) {
  if (!tenant_only(filter)) return false;
  // Tenant postings are keyed by the decimal text of the tenant id.
  const PostingKey pk{"tenant_id", std::to_string(*filter.tenant_id)};
  if (disk_) {
    std::optional<uint64_t> card = disk_->posting_cardinality(pk);
    return card && *card == disk_->row_count();
  }
  const KeySet* set;
  // A disabled or absent tenant posting answers false, so an empty in-memory index never matches
  // all.
  return posting_lookup(pk, &set) == Lookup::Found && set->size() == rows_.size();
}

// The hint sums the sizes of requested postings that narrow; postings covering every row add
// nothing. With 100 rows and postings of 100 and 7 keys, the hint is 7; with postings of 100 and
// 100, it falls back to the row count, 100.
std::optional<uint64_t> FilterAttrsIndex::candidate_materialization_key_hint(const SearchFilter& filter) {
  std::vector<PostingKey> requested = requested_postings(filter);
  if (requested.empty()) return std::nullopt;
  const uint64_t rows = row_count();
  uint64_t sum = 0;
  for (const PostingKey& pk : requested) {
    uint64_t size;
    if (disk_) {
      std::optional<uint64_t> card = disk_->posting_cardinality(pk);
      // On disk, a posting without a cardinality gets the largest cost.
      if (!card) return std::numeric_limits<uint64_t>::max();
      size = *card;
    } else {
      const KeySet* set;
      if (posting_lookup(pk, &set) != Lookup::Found) return std::numeric_limits<uint64_t>::max();
      size = set->size();
    }
    if (size != rows) sum = sidecar::sat_add(sum, size);
  }
  return sum == 0 ? rows : sum;
}

// Reads no rows: postings that are disabled or cannot be loaded are skipped rather than checked,
// which is why the result is only a superset.
std::optional<std::vector<SpanKey>> FilterAttrsIndex::posting_candidates(const SearchFilter& filter,
                                                                         uint64_t max_keys) {
  // Postings much larger than the smallest cost more to load than the rows
  // they would rule out; they are left to the caller's row check.
  constexpr uint64_t kWorthIntersecting = 16;
  struct Held {
    PostingKey key;
    uint64_t size;
  };
  // Attribute keys without postings would look absent: they are left to the
  // caller's row check too.
  SearchFilter indexed = filter;
  // Works on a copy, so the caller's filter keeps its unindexed attributes for its own row check.
  std::erase_if(indexed.attrs, [](const auto& kv) { return !is_filter_attr_key(kv.first); });
  std::vector<Held> held;
  for (PostingKey& pk : requested_postings(indexed)) {
    if (disk_) {
      // A posting with a cardinality is held. One without is disabled or absent: only absence
      // proves no match, and a disabled one is skipped.
      if (std::optional<uint64_t> card = disk_->posting_cardinality(pk)) {
        held.push_back(Held{std::move(pk), *card});
      } else if (disk_->lookup(pk).state == PostingLookupResult::State::Absent) {
        return std::vector<SpanKey>{};  // no span carries this value
      }
    } else {
      const KeySet* set;
      switch (posting_lookup(pk, &set)) {
        case Lookup::Found:
          held.push_back(Held{std::move(pk), set->size()});
          break;
        case Lookup::Disabled:
          break;
        case Lookup::Absent:
          return std::vector<SpanKey>{};
      }
    }
  }
  if (held.empty()) return std::nullopt;
  std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.size < b.size; });
  // The smallest posting bounds the result size, so when it exceeds max_keys the caller gets
  // nothing and uses its own scan.
  if (held[0].size > max_keys) return std::nullopt;
  // The limit is 16 times the smallest size. With a smallest posting of 10 keys, postings of up to
  // 160 keys are intersected and larger ones are skipped.
  const uint64_t intersect_limit = sidecar::sat_add(held[0].size, held[0].size * (kWorthIntersecting - 1));
  std::vector<SpanKey> out;
  if (disk_) {
    PostingLookupResult first = disk_->lookup(held[0].key);
    // If the smallest posting cannot be read back as Found, no candidate set is given.
    if (first.state != PostingLookupResult::State::Found) return std::nullopt;
    out = *first.set;
    // held is ascending by size, so the first posting over the limit ends the loop; every later
    // one is larger.
    for (size_t i = 1; i < held.size() && held[i].size <= intersect_limit && !out.empty(); ++i) {
      PostingLookupResult other = disk_->lookup(held[i].key);
      if (other.state != PostingLookupResult::State::Found) continue;  // left to the row check
      const std::vector<SpanKey>& keys = *other.set;
      std::erase_if(out, [&](SpanKey k) { return !std::binary_search(keys.begin(), keys.end(), k); });
    }
  } else {
    const KeySet* smallest;
    // In memory, held only takes Found postings, so this lookup always sets `smallest`.
    posting_lookup(held[0].key, &smallest);
    std::vector<const KeySet*> others;
    for (size_t i = 1; i < held.size() && held[i].size <= intersect_limit; ++i) {
      const KeySet* set;
      if (posting_lookup(held[i].key, &set) == Lookup::Found) others.push_back(set);
    }
    out.reserve(smallest->size());
    for (const SpanKey& key : *smallest) {
      bool in_all = true;
      for (const KeySet* set : others) {
        if (!set->count(key)) {
          in_all = false;
          break;
        }
      }
      if (in_all) out.push_back(key);
    }
    // Unordered sets iterate in hash order; sorting gives the ascending result, which is unique
    // since each key came once.
    std::sort(out.begin(), out.end());
  }
  // The trace id has no posting here, so it is applied to the keys themselves.
  if (filter.trace_id) std::erase_if(out, [&](SpanKey k) { return k.trace_id != *filter.trace_id; });
  return out;
}

}  // namespace zr
