// Whole traces folded from their events; see trace_fold_fetch.h.
#include "api/handlers/trace_fold_fetch.h"

#include <algorithm>
#include <utility>

#include "engine/engine_access.h"
#include "query/query_types.h"
#include "api/handlers/trace_detail_spans.h"
#include "api/handlers/trace_search_match.h"

namespace zr {

Result<TraceFetch> folded_spans_by_trace_ids(EngineAccess& engine, std::span<const uint64_t> trace_ids,
                                             OptU64 tenant) {
  // The rollup answers without a snapshot pin: catch up with what other
  // processes committed first. Keys of every tenant: a span's tenant is
  // decided by its folded events, so the fold below applies the tenant.
  engine.catch_up_for_read();
  auto rolled = engine.spans().trace_rollup_spans_for_trace_ids(trace_ids, std::nullopt);
  if (!rolled) return read_model_spans_by_trace_ids_with_plan(engine, trace_ids, tenant);
  std::vector<SpanKey> keys;
  for (const auto& [trace_id, spans] : rolled->first) {
    for (const FoldedSpan& s : spans) keys.push_back(s.key());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  TraceFetch out;
  out.stats.source = "trajectory_rollup";
  out.stats.trace_fetch_source = "trajectory_rollup";
  uint64_t count = 0;
  if (!keys.empty()) {
    ASSIGN_OR_RETURN(SnapshotPtr snapshot, engine.pin_snapshot());
    SpanQuery query;
    query.tenant_id = tenant;
    // The keys came from the rollup: it must hold every segment's rows.
    RETURN_IF_ERROR(engine.read_models().check_complete(snapshot->manifest()));
    ASSIGN_OR_RETURN(auto fold, engine.spans().fold_query(*snapshot, query, &keys, kProjectAll));
    auto& [spans, fold_stats] = fold;
    for (FoldedSpan& s : spans) {
      if (!span_in_tenant(s, tenant)) continue;
      ++count;
      out.traces[s.trace_id].push_back(std::move(s));  // spans arrive in (trace, span) order
    }
    out.stats.scanned_segments = fold_stats.scanned_segments;
    out.stats.point_lookup_segments = fold_stats.point_lookup_segments;
    out.stats.decoded_segment_rows = fold_stats.decoded_segment_rows;
    out.stats.memtable_rows = fold_stats.memtable_rows;
    out.stats.index_bytes_read = fold_stats.index_bytes_read;
    out.stats.data_bytes_read = fold_stats.data_bytes_read;
    out.stats.indexes_validated = fold_stats.indexes_validated;
    out.stats.indexes_rebuilt = fold_stats.indexes_rebuilt;
  }
  // Counted after the tenant check: the keys asked for may include other
  // tenants' spans of the same trace ids, which no count may reveal.
  out.stats.candidate_span_keys = count;
  out.stats.trace_fetch_span_count = count;
  out.stats.matched_spans = count;
  return out;
}

Result<std::vector<FoldedSpan>> folded_trace_spans(EngineAccess& engine, uint64_t trace_id, OptU64 tenant) {
  const uint64_t ids[] = {trace_id};
  ASSIGN_OR_RETURN(TraceFetch fetch, folded_spans_by_trace_ids(engine, ids, tenant));
  std::vector<FoldedSpan> spans;
  auto it = fetch.traces.find(trace_id);
  if (it != fetch.traces.end()) spans = std::move(it->second);
  sort_spans_for_trajectory(spans);
  return spans;
}

}  // namespace zr
