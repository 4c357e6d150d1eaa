// The attribute filter index's questions: exact candidates, single-span
// matches, the tenant-only test and the cost hint. Each layer (the in-memory
// part and every file part) answers for its own rows; a part's keys count
// only where that part holds the span's newest row.
#include <algorithm>
#include <limits>

#include "util/saturating.h"
#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/filter_attrs_disk.h"
#include "sidecars/filter_attrs_index.h"

namespace zr {

namespace {

bool trace_ok(const SearchFilter& f, SpanKey key) { return !f.trace_id || *f.trace_id == key.trace_id; }

// A filter that can only narrow by tenant.
bool tenant_only(const SearchFilter& f) {
  return f.tenant_id && !f.trace_id && !f.from && !f.to && !f.external_trace_id && !f.agent_name &&
         !f.tool_name && !f.model && !f.status && f.attrs.empty();
}

void sort_unique(std::vector<SpanKey>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

std::vector<SpanKey> FilterAttrsIndex::candidate_span_keys(const SearchFilter& filter) {
  std::vector<SpanKey> out = candidates_in_memory(filter);
  if (parts_.empty()) return out;
  for (size_t i = 0; i < parts_.size(); ++i) {
    for (SpanKey key : candidates_on_disk(*parts_[i].disk, filter)) {
      if (part_row_live(i, key)) out.push_back(key);
    }
  }
  sort_unique(out);
  return out;
}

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
        return {};  // no span carries this value
    }
  }
  std::vector<SpanKey> out;
  auto keep_if_row_matches = [&](SpanKey key, const FilterAttrs& row) {
    if (trace_ok(filter, key) && attrs_match(filter, row)) out.push_back(key);
  };
  if (sets.empty()) {
    for (const auto& [key, row] : rows_) keep_if_row_matches(key, row);
    return out;  // rows_ iterates in key order
  }
  // Start from the smallest set (the first among equals) and probe the others.
  size_t smallest = 0;
  for (size_t i = 1; i < sets.size(); ++i) {
    if (sets[i]->size() < sets[smallest]->size()) smallest = i;
  }
  for (const SpanKey& key : *sets[smallest]) {
    bool in_all = true;
    for (size_t i = 0; i < sets.size() && in_all; ++i) {
      if (i != smallest && !sets[i]->count(key)) in_all = false;
    }
    if (!in_all) continue;
    auto it = rows_.find(key);
    if (it != rows_.end()) keep_if_row_matches(key, it->second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool FilterAttrsIndex::row_matches_on_disk(const DiskFilterCache& disk, SpanKey key, const SearchFilter& filter) {
  std::optional<std::string> bytes = disk.load_row(key);
  if (!bytes) return false;
  std::optional<FilterAttrs> row = FilterAttrs::decode(*bytes);
  return row && attrs_match(filter, *row);
}

std::vector<SpanKey> FilterAttrsIndex::candidates_on_disk(DiskFilterCache& disk, const SearchFilter& filter) {
  const uint64_t rows = disk.row_count();
  if (rows == 0) return {};
  bool row_check = filter.from || filter.to;
  std::vector<SharedKeySet> sets;
  for (const PostingKey& pk : requested_postings(filter)) {
    std::optional<uint64_t> card = disk.posting_cardinality(pk);
    if (card && *card == rows) continue;  // covers every row: narrows nothing
    PostingLookupResult found = disk.lookup(pk);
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
    out.reserve(disk.row_directory().size());
    for (const DiskFilterCache::RowRef& ref : disk.row_directory()) out.push_back(ref.key);
  } else {
    std::stable_sort(sets.begin(), sets.end(),
                     [](const SharedKeySet& a, const SharedKeySet& b) { return a->size() < b->size(); });
    out = *sets[0];
    for (size_t i = 1; i < sets.size() && !out.empty(); ++i) {
      const std::vector<SpanKey>& other = *sets[i];
      std::erase_if(out, [&](SpanKey k) { return !std::binary_search(other.begin(), other.end(), k); });
    }
  }
  if (filter.trace_id) std::erase_if(out, [&](SpanKey k) { return k.trace_id != *filter.trace_id; });
  if (row_check) std::erase_if(out, [&](SpanKey k) { return !row_matches_on_disk(disk, k, filter); });
  return out;
}

bool FilterAttrsIndex::span_matches(uint64_t trace_id, uint64_t span_id, const SearchFilter& filter) {
  if (filter.trace_id && *filter.trace_id != trace_id) return false;
  const SpanKey key{trace_id, span_id};
  auto it = rows_.find(key);
  if (it != rows_.end()) return attrs_match(filter, it->second);
  // The newest part holding the span answers.
  for (size_t i = parts_.size(); i-- > 0;) {
    std::optional<std::string> bytes = parts_[i].disk->load_row(key);
    if (!bytes) continue;
    std::optional<FilterAttrs> row = FilterAttrs::decode(*bytes);
    return row && attrs_match(filter, *row);
  }
  return false;
}

bool FilterAttrsIndex::filter_matches_all(const SearchFilter& filter) {
  if (!tenant_only(filter)) return false;
  const PostingKey pk{"tenant_id", std::to_string(*filter.tenant_id)};
  // True when every row of every layer has the tenant: then so does every
  // current row. (A layer whose masked rows differ answers false, which only
  // costs the caller its shortcut.)
  if (row_count() == 0) return false;
  if (!rows_.empty()) {
    const KeySet* set;
    if (posting_lookup(pk, &set) != Lookup::Found || set->size() != rows_.size()) return false;
  }
  for (const Part& p : parts_) {
    if (p.disk->row_count() == 0) continue;
    std::optional<uint64_t> card = p.disk->posting_cardinality(pk);
    if (!card || *card != p.disk->row_count()) return false;
  }
  return true;
}

std::optional<uint64_t> FilterAttrsIndex::candidate_materialization_key_hint(const SearchFilter& filter) {
  std::vector<PostingKey> requested = requested_postings(filter);
  if (requested.empty()) return std::nullopt;
  constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
  // Each layer bounds its own candidates: the sizes of the requested keys
  // that do not cover the whole layer, or the layer's rows when all do. A
  // key held by no layer, or disabled in memory, has no known size.
  std::vector<bool> known(requested.size(), false);
  uint64_t total = 0;
  auto add_layer = [&](uint64_t rows, auto&& size_of) -> bool {
    uint64_t sum = 0;
    bool empty_intersection = false;
    for (size_t i = 0; i < requested.size(); ++i) {
      std::optional<uint64_t> size = size_of(requested[i]);
      if (!size) return false;  // disabled
      if (*size == 0) {
        empty_intersection = true;
        continue;
      }
      known[i] = true;
      if (*size != rows) sum = saturating_add(sum, *size);
    }
    if (!empty_intersection) total = saturating_add(total, sum == 0 ? rows : sum);
    return true;
  };
  if (!rows_.empty() || parts_.empty()) {
    bool ok = add_layer(rows_.size(), [&](const PostingKey& pk) -> std::optional<uint64_t> {
      const KeySet* set;
      switch (posting_lookup(pk, &set)) {
        case Lookup::Found:
          return set->size();
        case Lookup::Disabled:
          return std::nullopt;
        case Lookup::Absent:
          break;
      }
      return uint64_t{0};
    });
    if (!ok) return kUnknown;
  }
  for (const Part& p : parts_) {
    add_layer(p.disk->row_count(), [&](const PostingKey& pk) -> std::optional<uint64_t> {
      return p.disk->posting_cardinality(pk).value_or(0);
    });
  }
  for (bool k : known) {
    if (!k) return kUnknown;
  }
  return total;
}

std::optional<std::vector<SpanKey>> FilterAttrsIndex::posting_candidates(const SearchFilter& filter,
                                                                         uint64_t max_keys) {
  // A superset per layer; any layer that cannot narrow makes the whole
  // answer nothing. Keys a newer layer holds are left to that layer.
  std::optional<std::vector<SpanKey>> out;
  if (!rows_.empty() || parts_.empty()) {
    out = posting_candidates_in_memory(filter, max_keys);
    if (!out) return std::nullopt;
  } else {
    out.emplace();
  }
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (parts_[i].disk->row_count() == 0) continue;
    std::optional<std::vector<SpanKey>> part = posting_candidates_on_disk(*parts_[i].disk, filter, max_keys);
    if (!part) return std::nullopt;
    for (SpanKey key : *part) {
      if (part_row_live(i, key)) out->push_back(key);
    }
  }
  if (!parts_.empty()) sort_unique(*out);
  return out;
}

namespace {

// Postings much larger than the smallest cost more to load than the rows
// they would rule out; they are left to the caller's row check.
constexpr uint64_t kWorthIntersecting = 16;

struct Held {
  PostingKey key;
  uint64_t size;
};

// Attribute keys without postings would look absent: they are left to the
// caller's row check too.
SearchFilter indexed_part(const SearchFilter& filter) {
  SearchFilter indexed = filter;
  std::erase_if(indexed.attrs, [](const auto& kv) { return !is_filter_attr_key(kv.first); });
  return indexed;
}

}  // namespace

std::optional<std::vector<SpanKey>> FilterAttrsIndex::posting_candidates_on_disk(DiskFilterCache& disk,
                                                                                 const SearchFilter& filter,
                                                                                 uint64_t max_keys) {
  std::vector<Held> held;
  for (PostingKey& pk : requested_postings(indexed_part(filter))) {
    if (std::optional<uint64_t> card = disk.posting_cardinality(pk)) {
      held.push_back(Held{std::move(pk), *card});
    } else if (disk.lookup(pk).state == PostingLookupResult::State::Absent) {
      return std::vector<SpanKey>{};  // no span carries this value
    }
  }
  if (held.empty()) return std::nullopt;
  std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.size < b.size; });
  if (held[0].size > max_keys) return std::nullopt;
  const uint64_t intersect_limit = saturating_add(held[0].size, held[0].size * (kWorthIntersecting - 1));
  PostingLookupResult first = disk.lookup(held[0].key);
  if (first.state != PostingLookupResult::State::Found) return std::nullopt;
  std::vector<SpanKey> out = *first.set;
  for (size_t i = 1; i < held.size() && held[i].size <= intersect_limit && !out.empty(); ++i) {
    PostingLookupResult other = disk.lookup(held[i].key);
    if (other.state != PostingLookupResult::State::Found) continue;  // left to the row check
    const std::vector<SpanKey>& keys = *other.set;
    std::erase_if(out, [&](SpanKey k) { return !std::binary_search(keys.begin(), keys.end(), k); });
  }
  if (filter.trace_id) std::erase_if(out, [&](SpanKey k) { return k.trace_id != *filter.trace_id; });
  return out;
}

std::optional<std::vector<SpanKey>> FilterAttrsIndex::posting_candidates_in_memory(const SearchFilter& filter,
                                                                                   uint64_t max_keys) {
  std::vector<Held> held;
  for (PostingKey& pk : requested_postings(indexed_part(filter))) {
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
  if (held.empty()) return std::nullopt;
  std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.size < b.size; });
  if (held[0].size > max_keys) return std::nullopt;
  const uint64_t intersect_limit = saturating_add(held[0].size, held[0].size * (kWorthIntersecting - 1));
  const KeySet* smallest;
  posting_lookup(held[0].key, &smallest);
  std::vector<const KeySet*> others;
  for (size_t i = 1; i < held.size() && held[i].size <= intersect_limit; ++i) {
    const KeySet* set;
    if (posting_lookup(held[i].key, &set) == Lookup::Found) others.push_back(set);
  }
  std::vector<SpanKey> out;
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
  std::sort(out.begin(), out.end());
  if (filter.trace_id) std::erase_if(out, [&](SpanKey k) { return k.trace_id != *filter.trace_id; });
  return out;
}

}  // namespace zr
