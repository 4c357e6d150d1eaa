// FilterAttrsIndex: turns a span filter into the exact set of span keys whose
// filterable fields match it. One FilterAttrs row per span, plus inverted
// postings (field, value) -> span keys, bounded by two budgets: a posting that
// would exceed a budget disables its key instead, and queries on a disabled
// key fall back to checking rows, so answers stay exact whatever was dropped.
//
// The index is layered like the segments it follows: immutable parts (each
// a filter snapshot file served through DiskFilterCache, oldest first) and an
// in-memory part holding the rows changed since the last part was written.
// A span's newest layer holds its full row and masks the older copies: a
// record for a span held only by a part first copies that row into memory.
// Each layer answers exactly for its own rows, and only rows of the layer
// that holds a key newest count, so answers equal those of one whole index.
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
#include "util/result.h"
#include "core/wal_record.h"
#include "sidecars/filter_attrs_row.h"
#include "sidecars/filter_attrs_search.h"
#include "sidecars/model_parts.h"

namespace zr {

class DiskFilterCache;
class FilterFileWriter;
class PostingCollector;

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

  // Folds one event into its span's row and updates the postings. A span
  // held only by a part has that row copied into memory first; if it cannot
  // be read back, nothing changes and the error asks the caller to rebuild.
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

  // Every operation below that reads or writes files does so through the
  // FileSystem it is given (not owned; it must outlive the index, whose
  // parts keep their files open).
  //
  // A disk-backed index over `path` when the file opens and records the same
  // identity pair; otherwise why not (the caller rebuilds): kDataLoss when
  // the header or directories fail their checksums, kNotFound when the file
  // is missing.
  static Result<FilterAttrsIndex> load_cache(FileSystem& fs, const std::string& path, uint64_t ident_a,
                                             uint64_t ident_b);
  // Writes filter_attrs.dat for the identity pair. In memory: every row and
  // the complete posting set of every key, disabled keys included, spilled
  // through sorted runs. Disk-backed: a copy of the loaded file with the new
  // identity pair (nothing at all when path and pair are unchanged).
  Status save_cache(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b);

  // ---- Parts (sidecars/filter_attrs_parts.cc).
  // Opens the parts a catalog lists (directory `dir`) beneath an empty
  // in-memory part; otherwise why a part or its key file cannot be used
  // ("part 7 ..."), with the codes of load_cache.
  static Result<FilterAttrsIndex> load_parts(FileSystem& fs, const std::string& dir, const ModelPartCatalog& catalog);
  // Writes the in-memory rows as part `info` in `dir` and serves them from
  // there: the in-memory part is empty afterwards. Nothing changes on error.
  Status write_memory_part(FileSystem& fs, const std::string& dir, const ModelPartInfo& info);
  // Writes every current row as the single part `info`, which then replaces
  // all layers (after a rebuild, or when the parts on disk are not ours).
  Status write_full_part(FileSystem& fs, const std::string& dir, const ModelPartInfo& info);
  // Merges the `count` consecutive parts starting at position `first` into
  // part `info` (the newest row of each key kept).
  Status merge_parts(FileSystem& fs, const std::string& dir, size_t first, size_t count, const ModelPartInfo& info);
  // The same merge a bounded step at a time: start_merge names the inputs;
  // each step_merge passes about `budget` of their rows into the merged
  // file, and the step that finds them all read completes the file and puts
  // the part in place of the inputs (what it replaced then). Answers use the
  // inputs until then. A merge whose inputs went away (a full rewrite) fails
  // and is dropped.
  void start_merge(size_t first, size_t count, const ModelPartInfo& info);
  bool merging() const { return merge_ != nullptr; }
  // The number of the part the merge in progress writes; 0 without one.
  uint64_t merge_number() const { return merge_ ? merge_->info.number : 0; }
  Result<std::optional<ModelPartMerged>> step_merge(FileSystem& fs, const std::string& dir, uint64_t budget);
  // Writes a snapshot of `rows`; the posting runs of the external sort are
  // named after `runs_beside` (default: `path`).
  static Status write_rows_file(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                const std::map<SpanKey, FilterAttrs>& rows, const std::string& runs_beside = "");
  // Rows of each part, oldest first; rows of the in-memory part.
  std::vector<uint64_t> part_rows() const;
  size_t memory_rows() const { return rows_.size(); }

  // Counts for metrics, summed over the layers (a span updated after its
  // part was written counts once per layer holding it).
  uint64_t row_count() const;
  uint64_t posting_count() const;
  uint64_t disabled_count() const;
  bool disk_backed() const { return !parts_.empty(); }
  // Why the file behind a disk-backed index failed a checksum since it was
  // opened; null when it did not (and always for an in-memory index). Once
  // set, answers computed since may be incomplete: the caller discards them
  // and rebuilds the index.
  const std::string* damage() const;

  // The in-memory row of a span (null when it has none in memory).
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
  // Copies the newest part row of `key` into memory when memory has none.
  Status copy_part_row(SpanKey key);

  std::vector<SpanKey> candidates_in_memory(const SearchFilter& filter) const;
  std::vector<SpanKey> candidates_on_disk(DiskFilterCache& disk, const SearchFilter& filter);
  static bool row_matches_on_disk(const DiskFilterCache& disk, SpanKey key, const SearchFilter& filter);
  std::optional<std::vector<SpanKey>> posting_candidates_in_memory(const SearchFilter& filter, uint64_t max_keys);
  static std::optional<std::vector<SpanKey>> posting_candidates_on_disk(DiskFilterCache& disk,
                                                                        const SearchFilter& filter,
                                                                        uint64_t max_keys);
  // Whether part `i`'s row of `key` is the span's newest.
  bool part_row_live(size_t i, SpanKey key) const;
  // Every current row: the newest copy of each key.
  Result<std::map<SpanKey, FilterAttrs>> current_rows(size_t first_part, size_t end_part, bool with_memory) const;

  // Opens a part just written (or listed by a catalog) in `dir`.
  static Result<std::unique_ptr<DiskFilterCache>> open_part(FileSystem& fs, const std::string& dir,
                                                            const ModelPartInfo& info);

  struct Part {
    uint64_t number = 0;
    std::unique_ptr<DiskFilterCache> disk;
    std::vector<SpanKey> shadows;  // keys whose rows replace an older part's
  };
  std::vector<Part> parts_;  // oldest first
  // A merge in progress: its inputs (oldest first), the merged file being
  // written and the posting keys of its rows so far, and how far each
  // input's rows (in key order) have been read. The newest input holding a
  // key gives its row, which goes straight into the file: a merge holds the
  // keys it wrote and its postings (up to the run budget), never the rows.
  struct PartMerge {
    PartMerge();
    ~PartMerge();
    ModelPartInfo info;
    std::vector<uint64_t> inputs;
    std::unique_ptr<FilterFileWriter> writer;  // null until the first step
    std::unique_ptr<PostingCollector> postings;
    std::vector<size_t> read;   // one row index per input
    std::vector<SpanKey> keys;  // of the rows written, ascending
  };
  std::unique_ptr<PartMerge> merge_;
  // Writes the gathered rows as the merged part and puts it in place.
  Status install_merge(FileSystem& fs, const std::string& dir, size_t first);
  // Keys held by more than one part -> the number of the newest part.
  std::unordered_map<SpanKey, uint64_t, SpanKeyHash> newest_;
  // Keys of the in-memory part whose rows were copied from a part.
  std::unordered_set<SpanKey, SpanKeyHash> shadowing_;
  std::map<SpanKey, FilterAttrs> rows_;
  std::unordered_map<PostingKey, KeySet, PostingKeyHash> postings_;
  std::unordered_set<PostingKey, PostingKeyHash> disabled_;
  uint64_t posting_count_ = 0;
  uint64_t max_postings_ = kMaxPostings;
  uint64_t max_posting_len_ = kMaxPostingLen;
};

}  // namespace zr
