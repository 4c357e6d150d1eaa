// TraceAggregateRollupIndex: one pre-folded summary row per span, so
// aggregate routes, trace-id lookups and the console session list can read
// spans without scanning segments and folding events. The rows live in
// layers like the segments they follow: immutable parts (rollup snapshot
// files read page by page, oldest first) and an in-memory part with the rows
// changed since the last part was written. A row updated after its part was
// written is copied into memory whole, and the newest layer holding a span
// masks every older copy.
//
// Not thread-safe except for the session cache: the engine keeps the index
// behind its own mutex, and the session cache has an inner mutex of its own
// because session queries fill it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/fold.h"
#include "core/ids.h"
#include "util/result.h"
#include "core/wal_record.h"
#include "sidecars/filter_attrs_search.h"
#include "sidecars/model_parts.h"
#include "sidecars/trace_rollup_row.h"
#include "sidecars/trace_rollup_view.h"

namespace zr {

class DiskTraceRollup;
class RollupFileWriter;

// Spans answered by the rollup, ordered by (trace id, span id).
struct RollupSpans {
  std::vector<FoldedSpan> spans;
  ReadPlanStats stats;
};

// Spans answered by the rollup, grouped by trace id, each list by span id.
struct RollupTraceSpans {
  std::map<uint64_t, std::vector<FoldedSpan>> traces;
  ReadPlanStats stats;
};

// A session list request: the rows of `query` that pass `filter`; with a
// non-empty `attr_filter`, only the sessions in which at least one such span
// carries every (key, value) of it byte for byte.
struct RollupSessionQuery {
  SpanQuery query;
  SearchFilter filter;
  AttrMap attr_filter;
  friend auto operator<=>(const RollupSessionQuery&, const RollupSessionQuery&) = default;
};

// One session of a rollup session list, member for member the console's
// session summary row.
struct RollupSession {
  uint64_t session_id = 0;
  OptStr external_session_id;
  std::string title;  // the first non-empty agent name, else "会话 {id}"
  uint64_t turn_count = 0;  // distinct trace ids
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  OptU64 cache_read_tokens;   // present when some span reported it
  OptU64 cache_write_tokens;  // present when some span reported it
  uint64_t cache_read_reported_spans = 0;
  uint64_t cache_write_reported_spans = 0;
  uint64_t total_llm_spans = 0;
  bool error = false;    // some span has a non-zero status
  bool running = false;  // some span started and did not end
  uint64_t first_trace_id = 0;

  bool operator==(const RollupSession&) const = default;
};

using SpanPatch = std::pair<SpanKey, SpanFields>;

class TraceAggregateRollupIndex {
 public:
  // An empty in-memory index.
  TraceAggregateRollupIndex();
  // An empty index backed by a loaded file.
  explicit TraceAggregateRollupIndex(std::unique_ptr<DiskTraceRollup> disk);
  TraceAggregateRollupIndex(TraceAggregateRollupIndex&&) noexcept;
  TraceAggregateRollupIndex& operator=(TraceAggregateRollupIndex&&) noexcept;
  ~TraceAggregateRollupIndex();

  // Every operation below that reads or writes files does so through the
  // FileSystem it is given (not owned; it must outlive the index, whose
  // parts keep their files open).
  //
  // A file-backed index when `path` opens with the same identity pair;
  // otherwise why not: kDataLoss when the header or directory fails its
  // checksum, kNotFound when the file is missing.
  static Result<TraceAggregateRollupIndex> load_cache(FileSystem& fs, const std::string& path, uint64_t ident_a,
                                                      uint64_t ident_b);

  // Folds one event into its span's row (copying the file's row into memory
  // first). Empties the session cache. Fails, changing no row, when the
  // file's page holding the span fails its checksum: the caller rebuilds.
  Status apply_record(const WalRecord& record);
  // Replaces the index with one built from `records` (in order), then
  // `patches` merged into existing rows (patches for unknown spans ignored).
  void rebuild(std::span<const WalRecord> records, std::span<const SpanPatch> patches);

  // Every row that meets the query and the filter, in no particular order.
  // An error when the file cannot answer (a page that does not read, or a
  // query and filter naming different traces or tenants).
  // With `candidates` (ascending, unique, a superset of the matching keys,
  // e.g. from the filter index's postings) only those rows are read.
  Result<std::vector<TraceAggregateRollupRow>> matching_rows(const SpanQuery& query, const SearchFilter& filter,
                                                             const std::vector<SpanKey>* candidates = nullptr);
  // The matching rows as spans, with the rollup's read plan.
  Result<RollupSpans> query(const SpanQuery& query, const SearchFilter& filter,
                            const std::vector<SpanKey>* candidates = nullptr);
  // Calls `visit` once for every row matching_rows would return, as a view,
  // without building rows or spans; returns the read plan query() would
  // report. The same error cases as matching_rows; `visit` may have run.
  Result<ReadPlanStats> visit(const SpanQuery& query, const SearchFilter& filter,
                              const std::vector<SpanKey>* candidates, const RollupRowVisitor& visit);
  // The spans of the given traces (of `tenant`, when given).
  Result<RollupTraceSpans> query_trace_ids(std::span<const uint64_t> trace_ids, std::optional<uint64_t> tenant);
  // Per-session totals of the matching rows, session id descending; nothing
  // when rows cannot be read. Memoised until the next applied record.
  std::optional<std::vector<RollupSession>> query_sessions(const RollupSessionQuery& session_query);

  // Writes every current row (file rows not overridden, plus memory rows) to
  // trace_rollup.dat for the identity pair.
  Status save_cache(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b);

  // ---- Parts (sidecars/trace_rollup_parts.cc).
  // Opens the parts a catalog lists beneath an empty in-memory part;
  // otherwise why a part or its key file cannot be used ("part 7 ..."), with
  // the codes of load_cache.
  static Result<TraceAggregateRollupIndex> load_parts(FileSystem& fs, const std::string& dir,
                                                      const ModelPartCatalog& catalog);
  // Writes the in-memory rows as part `info` and serves them from there.
  Status write_memory_part(FileSystem& fs, const std::string& dir, const ModelPartInfo& info);
  // Writes every current row as the single part `info`, replacing all layers.
  Status write_full_part(FileSystem& fs, const std::string& dir, const ModelPartInfo& info);
  // Merges `count` consecutive parts from position `first` into part `info`.
  Status merge_parts(FileSystem& fs, const std::string& dir, size_t first, size_t count, const ModelPartInfo& info);
  // The same merge a bounded step at a time: start_merge names the inputs;
  // each step_merge passes `budget` of their rows into the merged file, and
  // the step that finds them all read completes the file and puts the part
  // in place of the inputs (what it replaced then). A merge whose inputs
  // went away (a full rewrite) fails and is dropped.
  void start_merge(size_t first, size_t count, const ModelPartInfo& info);
  bool merging() const { return merge_ != nullptr; }
  // The number of the part the merge in progress writes; 0 without one.
  uint64_t merge_number() const { return merge_ ? merge_->info.number : 0; }
  Result<std::optional<ModelPartMerged>> step_merge(FileSystem& fs, const std::string& dir, uint64_t budget);
  std::vector<uint64_t> part_rows() const;

  bool disk_backed() const { return !parts_.empty(); }
  // Why the loaded file failed a checksum since it was opened; null when it
  // did not (and always without a file). Once set, the file cannot answer:
  // the owner rebuilds the index.
  const std::string* damage() const;
  // Rows in the loaded file (0 without one), and rows held in memory.
  uint64_t file_row_count() const;
  size_t memory_row_count() const { return rows_.size(); }
  size_t memory_rows() const { return rows_.size(); }
  // The in-memory row of a span, if any.
  const TraceAggregateRollupRow* find_memory_row(SpanKey key) const;
  // The single file part of a freshly loaded file (null otherwise).
  DiskTraceRollup* disk() { return parts_.size() == 1 ? parts_[0].disk.get() : nullptr; }

 private:
  // Moving the index moves the memoised lists; the engine replaces an index
  // only under its own mutex, so no session query holds `mu` meanwhile.
  struct SessionCache {
    SessionCache() = default;
    SessionCache(SessionCache&& o) noexcept : entries(std::move(o.entries)) {}
    SessionCache& operator=(SessionCache&& o) noexcept {
      entries = std::move(o.entries);
      return *this;
    }
    std::mutex mu;
    std::map<RollupSessionQuery, std::vector<RollupSession>> entries;  // guarded by mu
  };

  ReadPlanStats read_plan(uint64_t spans, bool used_filter_index) const;
  // Whether part `i`'s row of `key` is the span's newest.
  bool part_row_live(size_t i, SpanKey key) const;
  // The newest part row of `key` (nothing when no part holds it); an error
  // when the holding part cannot be read.
  Result<std::optional<TraceAggregateRollupRow>> newest_part_row(SpanKey key);
  // The newest row of every key held by parts [first, end) and, with
  // `with_memory`, by the in-memory part.
  Result<std::vector<TraceAggregateRollupRow>> current_rows(size_t first, size_t end, bool with_memory);
  Status install_written(FileSystem& fs, const std::string& dir, const ModelPartInfo& info, std::vector<SpanKey> keys,
                         std::vector<SpanKey> shadows, size_t first, size_t count);

  struct Part {
    uint64_t number = 0;
    std::unique_ptr<DiskTraceRollup> disk;
    std::vector<SpanKey> keys;     // ascending; empty for a lone loaded file
    std::vector<SpanKey> shadows;  // keys whose rows replace an older part's
  };
  std::vector<Part> parts_;  // oldest first
  // A merge in progress: its inputs (oldest first), the merged file being
  // written, and how far each input has been read. The inputs are read
  // together in file order, a page of each at a time, and every row that no
  // newer input holds goes straight into the file: a merge holds a page per
  // input and the keys it wrote, never the rows.
  struct MergeInput {
    size_t next_page = 0;
    std::shared_ptr<const std::vector<TraceAggregateRollupRow>> page;  // being read
    size_t row = 0;
  };
  struct PartMerge {
    PartMerge();
    ~PartMerge();
    ModelPartInfo info;
    std::vector<uint64_t> inputs;
    std::unique_ptr<RollupFileWriter> writer;  // null until the first step
    std::vector<MergeInput> read;              // one per input
    std::vector<SpanKey> keys;                 // of the rows written, ascending in file order
  };
  std::unique_ptr<PartMerge> merge_;
  Status install_merge(FileSystem& fs, const std::string& dir, size_t first);
  std::unordered_map<SpanKey, uint64_t, SpanKeyHash> newest_;  // keys in several parts -> newest part
  std::unordered_set<SpanKey, SpanKeyHash> shadowing_;  // memory keys copied from a part
  std::unordered_map<SpanKey, TraceAggregateRollupRow, SpanKeyHash> rows_;
  SessionCache session_cache_;
};

}  // namespace zr
