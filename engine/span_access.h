// SpanAccess: every span read the route handlers may make, and nothing else.
// A read of a snapshot fails when a segment it needs cannot be read
// (missing, damaged, not the file the manifest recorded) or when the read
// models it relies on were built without such a segment: lost rows are
// never answered as absent ones. `candidates` are sorted, unique span keys.
// The rollup reads answer without a snapshot (from the current read
// models); they return nothing when the rollup cannot answer, and the
// caller then reads spans from a snapshot instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "query/query_types.h"
#include "sidecars/trace_rollup_view.h"
#include "manifest/current.h"

namespace zr {

class SpanAccess {
 public:
  virtual ~SpanAccess() = default;

  // Spans of the snapshot the query keeps, folded; with `candidates`, only
  // those keys (the one point-read path, fold_candidates).
  virtual Result<std::pair<std::vector<FoldedSpan>, FoldReadStats>> fold_query(
      const Snapshot& snapshot, const SpanQuery& query, const std::vector<SpanKey>* candidates, uint32_t mask) = 0;
  // Per segment (ascending id, pruned by time and key blooms) one point read
  // of every candidate, deletion vectors and segment patches applied, then
  // the memtable window; folded and scoped to the tenant.
  virtual Result<CandidateFold> fold_candidates(const Snapshot& snapshot, const SpanQuery& query,
                                                const std::vector<SpanKey>& candidates,
                                                const CandidateReadOptions& options) = 0;
  // The stored records of `keys` (sorted, unique) in the snapshot's
  // segments, for readers that need whole records (log events): per segment
  // (ascending id, pruned by key blooms) one point read, or a full scan of a
  // segment the point read cannot serve (then `scanned_fully` is set);
  // deleted rows are skipped. `stats` gains what the reads cost.
  virtual Status read_candidate_records(const Snapshot& snapshot, const std::vector<SpanKey>& keys,
                                        FoldReadStats& stats, bool& scanned_fully,
                                        const std::function<void(WalRecord&&)>& visit) = 0;
  // The snapshot's memtable rows (after its watermark, up to its committed
  // tail) of `keys`, handed to `visit` under the memtable mutex: copy what
  // you keep. Returns how many rows were visited.
  virtual uint64_t visit_memtable_rows_of_keys(const Snapshot& snapshot, const std::vector<SpanKey>& keys,
                                               const std::function<void(const MemRow&)>& visit) = 0;
  virtual Result<std::vector<FoldedSpan>> read_spans_query(const Snapshot& snapshot, const SpanQuery& query) = 0;
  virtual Result<std::pair<std::vector<FoldedSpan>, ReadPlanStats>> read_spans_query_indexed(
      const Snapshot& snapshot, const SpanQuery& query, const SearchFilter& filter, uint32_t mask) = 0;
  // The span keys the attribute filter index names for `filter`.
  virtual std::vector<SpanKey> filter_candidate_span_keys(const SearchFilter& filter) = 0;
  virtual Result<std::vector<TraceSummary>> list_traces(const Snapshot& snapshot, const SpanQuery& query) = 0;
  // list_traces, remembered for the last snapshot content and query it
  // answered.
  virtual Result<std::shared_ptr<const std::vector<TraceSummary>>> list_traces_memoized(const Snapshot& snapshot,
                                                                                       const SpanQuery& query) = 0;
  virtual Result<std::pair<ScoredSpans, FoldReadStats>> join_folded_with_stats(
      const Snapshot& snapshot, const std::vector<SearchHit>& hits) = 0;
  virtual Result<std::vector<SearchHit>> search_text_attr_candidates(const Snapshot& snapshot, std::string_view text,
                                                                     size_t k, const SearchFilter& filter) = 0;
  virtual Result<std::pair<ScoredSpans, ReadPlanStats>> search_text_attr_with_read_plan(
      const Snapshot& snapshot, std::string_view text, size_t k, const SearchFilter& filter) = 0;
  virtual Result<ScoredSpans> search_similar_attr(const Snapshot& snapshot, std::span<const float> vector, size_t k,
                                                  const SearchFilter& filter) = 0;
  virtual Result<ScoredSpans> search_hybrid_attr(const Snapshot& snapshot, std::string_view text,
                                                 std::span<const float> vector, size_t k,
                                                 const SearchFilter& filter) = 0;

  // ---- Rollup reads (no snapshot).
  virtual std::optional<std::pair<std::vector<FoldedSpan>, ReadPlanStats>> trace_aggregate_rollup_spans(
      const SpanQuery& query, const SearchFilter& filter) = 0;
  // Hands every row trace_aggregate_rollup_spans would convert to `visit`,
  // as a view, without building spans; the rollup's read plan, or nothing
  // when the rollup cannot answer. `restart` is called before a second
  // round (after a damaged page), which visits every row again.
  virtual std::optional<ReadPlanStats> trace_aggregate_rollup_visit(const SpanQuery& query,
                                                                    const SearchFilter& filter,
                                                                    const RollupRowVisitor& visit,
                                                                    const std::function<void()>& restart) = 0;
  virtual std::optional<std::pair<std::map<uint64_t, std::vector<FoldedSpan>>, ReadPlanStats>>
  trace_rollup_spans_for_trace_ids(std::span<const uint64_t> trace_ids, std::optional<uint64_t> tenant) = 0;
};

}  // namespace zr
