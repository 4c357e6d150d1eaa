// FilterAttrsIndex: turns a span filter into the exact set of span keys whose
// filterable fields match it. One FilterAttrs row per span, plus inverted
// postings (field, value) -> span keys, bounded by two budgets: a posting that
// would exceed a budget disables its key instead, and queries on a disabled
// key fall back to checking rows, so answers stay exact whatever was dropped.
//
// The index is either disk-backed (right after load_cache: every query is
// answered from filter_attrs.dat through DiskFilterCache) or in memory (from
// the first applied record on, when the file is materialised).
//
// Not thread-safe: the engine keeps the index behind its own mutex and calls
// every operation under it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "core/wal_record.h"
#include "engine/sidecars/filter_attrs_row.h"
#include "engine/sidecars/filter_attrs_search.h"

namespace zr {

class DiskFilterCache;

// A patch of collected segment parts: the fields merged into one span.
using SpanPatch = std::pair<SpanKey, SpanFields>;

class FilterAttrsIndex {
 public:
  static constexpr uint64_t kMaxPostings = 2'000'000;
  static constexpr uint64_t kMaxPostingLen = 200'000;

  // An empty in-memory index with the default budgets.
  FilterAttrsIndex();
  // An empty index with other budgets (tests exercise the budget paths with
  // small numbers). Rebuilds keep the budgets of the index they replace.
  static FilterAttrsIndex with_budgets(uint64_t max_postings, uint64_t max_posting_len);
  FilterAttrsIndex(FilterAttrsIndex&&) noexcept;
  FilterAttrsIndex& operator=(FilterAttrsIndex&&) noexcept;
  ~FilterAttrsIndex();

  // Folds one event into its span's row and updates the postings. A
  // disk-backed index first materialises its file; if a row listed in the
  // file cannot be read back, nothing changes (the index keeps serving the
  // file, without this record) and the error asks the caller to rebuild.
  Status apply_record(const WalRecord& record);

  // Replaces the index with one built from `records` (applied in order) and
  // then `patches` (merged into existing rows; patches for unknown spans are
  // ignored).
  void rebuild(std::span<const WalRecord> records, std::span<const SpanPatch> patches);

  // Exactly the span keys whose rows match `filter` (including its trace id),
  // ascending and unique.
  std::vector<SpanKey> candidate_span_keys(const SearchFilter& filter);
  // A superset of the span keys matching `filter`, ascending and unique,
  // from the postings alone (no row is read): the intersection of the
  // smallest requested posting with those not much larger. Nothing when no
  // requested posting is held or the smallest holds more than `max_keys`.
  std::optional<std::vector<SpanKey>> posting_candidates(const SearchFilter& filter, uint64_t max_keys);
  // Whether one span's row matches; a missing or unreadable row does not.
  bool span_matches(uint64_t trace_id, uint64_t span_id, const SearchFilter& filter);
  // True when the filter sets only `tenant_id` and every row has that tenant.
  bool filter_matches_all(const SearchFilter& filter);
  // An estimate of how many keys candidate_span_keys would produce: none when
  // the filter requests no posting, UINT64_MAX when a requested posting is
  // disabled or absent.
  std::optional<uint64_t> candidate_materialization_key_hint(const SearchFilter& filter);

  // A disk-backed index over `path` when the file opens and records the same
  // identity pair; nothing otherwise (the caller rebuilds). A file whose
  // header or directories fail their checksums is described in `*damage`.
  static std::optional<FilterAttrsIndex> load_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                                    std::string* damage = nullptr);
  // Writes filter_attrs.dat for the identity pair. In memory: every row and
  // the complete posting set of every key, disabled keys included, spilled
  // through sorted runs. Disk-backed: a copy of the loaded file with the new
  // identity pair (nothing at all when path and pair are unchanged).
  Status save_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b);

  // Counts for metrics; a disk-backed index reports its file's counts.
  uint64_t row_count() const;
  uint64_t posting_count() const;
  uint64_t disabled_count() const;
  bool disk_backed() const { return disk_ != nullptr; }
  // Why the file behind a disk-backed index failed a checksum since it was
  // opened; null when it did not (and always for an in-memory index). Once
  // set, answers computed since may be incomplete: the caller discards them
  // and rebuilds the index.
  const std::string* damage() const;

  // The in-memory row of a span (null when absent or disk-backed).
  const FilterAttrs* find_row(SpanKey key) const;

 private:
  using KeySet = std::unordered_set<SpanKey, SpanKeyHash>;
  enum class Lookup { Found, Disabled, Absent };

  FilterAttrsIndex(uint64_t max_postings, uint64_t max_posting_len);

  Lookup posting_lookup(const PostingKey& key, const KeySet** set) const;
  // `keys` are posting_keys_for_row of the span's new or old row.
  void add_postings(SpanKey key, std::vector<PostingKey> keys);
  void remove_postings(SpanKey key, const std::vector<PostingKey>& keys);
  void disable(const PostingKey& key);
  void apply_in_memory(const WalRecord& record);
  Status materialize_disk();

  std::vector<SpanKey> candidates_in_memory(const SearchFilter& filter) const;
  std::vector<SpanKey> candidates_on_disk(const SearchFilter& filter);
  bool row_matches_on_disk(SpanKey key, const SearchFilter& filter) const;

  std::unique_ptr<DiskFilterCache> disk_;  // when set, the maps below are empty
  std::map<SpanKey, FilterAttrs> rows_;
  std::unordered_map<PostingKey, KeySet, PostingKeyHash> postings_;
  std::unordered_set<PostingKey, PostingKeyHash> disabled_;
  uint64_t posting_count_ = 0;
  uint64_t max_postings_ = kMaxPostings;
  uint64_t max_posting_len_ = kMaxPostingLen;
};

}  // namespace zr
