// Trace spans, span point reads, span log events and whole traces over the
// engine's span reads; see console_reads.h.
#include "api/handlers/console_reads.h"

#include <string>

#include "util/saturating.h"
#include "engine/engine_access.h"
#include "query/query_types.h"
#include "api/handlers/trace_detail_spans.h"
#include "memtable/memtable.h"

namespace zr {

namespace {

// Only the trace id and tenant are set. An empty tenant leaves the read open to every tenant's
// spans.
SpanQuery trace_query(uint64_t trace_id, OptU64 tenant) {
  SpanQuery q;
  q.trace_id = trace_id;
  q.tenant_id = tenant;
  return q;
}

// Adds one fold's counters into the plan with saturating_add, so totals stop at the type's maximum
// rather than wrapping.
void add_fold_stats(ReadPlanStats& plan, const FoldReadStats& s) {
  plan.scanned_segments = saturating_add(plan.scanned_segments, s.scanned_segments);
  plan.point_lookup_segments = saturating_add(plan.point_lookup_segments, s.point_lookup_segments);
  plan.decoded_segment_rows = saturating_add(plan.decoded_segment_rows, s.decoded_segment_rows);
  plan.memtable_rows = saturating_add(plan.memtable_rows, s.memtable_rows);
  plan.index_bytes_read = saturating_add(plan.index_bytes_read, s.index_bytes_read);
  plan.data_bytes_read = saturating_add(plan.data_bytes_read, s.data_bytes_read);
  plan.indexes_validated = saturating_add(plan.indexes_validated, s.indexes_validated);
  plan.indexes_rebuilt = saturating_add(plan.indexes_rebuilt, s.indexes_rebuilt);
}

// With no tenant, every record is admitted. With a tenant, the record's tenant id must compare
// equal to it.
bool tenant_owns(const WalRecord& record, OptU64 tenant) { return !tenant || record.fields.tenant_id == tenant; }

}  // namespace

Result<std::vector<ConsoleSpan>> console_trace_spans_for_tenant(EngineAccess& engine, const Snapshot& snapshot,
                                                                uint64_t trace_id, OptU64 tenant) {
  // The tenant restriction happens inside the span read. Ordering and layout are left to
  // console_spans_in_trace_order.
  ASSIGN_OR_RETURN(std::vector<FoldedSpan> spans,
                   engine.spans().read_spans_query(snapshot, trace_query(trace_id, tenant)));
  return console_spans_in_trace_order(std::move(spans));
}

Result<std::pair<std::optional<ConsoleSpan>, ReadPlanStats>> console_span_for_tenant_with_stats(
    EngineAccess& engine, const Snapshot& snapshot, uint64_t trace_id, uint64_t span_id, OptU64 tenant) {
  // A single candidate key limits the fold to that one span key instead of the whole trace.
  const std::vector<SpanKey> candidates{SpanKey{trace_id, span_id}};
  ASSIGN_OR_RETURN(auto folded,
                   engine.spans().fold_query(snapshot, trace_query(trace_id, tenant), &candidates, kProjectAll));
  auto& [spans, stats] = folded;
  ReadPlanStats plan;
  plan.source = std::string(kSpanPointLookupSource);
  // One candidate is reported whether or not the span exists. matched_spans stays 0 on a miss.
  plan.candidate_span_keys = 1;
  add_fold_stats(plan, stats);
  std::optional<FoldedSpan> span = pick_point_span(std::move(spans), trace_id, span_id, tenant);
  if (!span) return std::make_pair(std::optional<ConsoleSpan>{}, plan);
  plan.matched_spans = 1;
  // A lone span has no trace layout to place it in, so its offset is 0.
  return std::make_pair(std::optional<ConsoleSpan>{console_span_from_folded(std::move(*span), 0)}, plan);
}

Result<std::optional<ConsoleSpan>> console_span_for_tenant(EngineAccess& engine, const Snapshot& snapshot,
                                                           uint64_t trace_id, uint64_t span_id, OptU64 tenant) {
  // Same read as the stats version, with the plan statistics discarded.
  ASSIGN_OR_RETURN(auto read, console_span_for_tenant_with_stats(engine, snapshot, trace_id, span_id, tenant));
  return std::move(read.first);
}

Result<std::pair<SpanLogEventMap, ReadPlanStats>> log_events_for_trace_keys_with_stats(EngineAccess& engine,
                                                                               const Snapshot& snapshot,
                                                                               uint64_t trace_id,
                                                                               std::span<const SpanKey> keys,
                                                                               OptU64 tenant) {
  SpanLogEventCollector collector(trace_id, keys);
  // The counts and both reads use the collector's own key list, not `keys` as passed.
  const std::vector<SpanKey>& wanted = collector.keys();
  ReadPlanStats plan;
  plan.source = std::string(kLogEventPointLookupSource);
  plan.candidate_span_keys = wanted.size();
  // No keys means no segment or memtable access, and the result is an empty map with a zero plan.
  if (wanted.empty()) return std::make_pair(std::move(collector).finish(), plan);

  FoldReadStats stats;
  bool scanned_fully = false;
  // Records are filtered by tenant before the collector sees them, so another tenant's events
  // never reach it.
  auto offer = [&](WalRecord&& record) {
    if (tenant_owns(record, tenant)) collector.offer(std::move(record));
  };
  RETURN_IF_ERROR(engine.spans().read_candidate_records(snapshot, wanted, stats, scanned_fully, offer));
  add_fold_stats(plan, stats);
  // read_candidate_records sets scanned_fully when a segment had to be read in full. That changes
  // the reported source for the whole read.
  if (scanned_fully) plan.source = std::string(kLogEventFullScanSource);

  // Memtable rows of the snapshot's window; copied under the memtable mutex,
  // and only those that can be kept (the collector decides the rest).
  plan.memtable_rows += engine.spans().visit_memtable_rows_of_keys(snapshot, wanted, [&](const MemRow& row) {
    // Rows of other traces and rows without log lines are dropped before to_record, so they are
    // never converted.
    if (row.trace_id != trace_id || row.fields.logs.empty()) return;
    if (tenant && row.fields.tenant_id != tenant) return;
    collector.offer(row.to_record());
  });

  SpanLogEventMap events = std::move(collector).finish();
  // matched_spans counts map entries, that is, spans that ended up with at least one log event.
  plan.matched_spans = events.size();
  return std::make_pair(std::move(events), plan);
}

Result<std::vector<FoldedSpan>> full_trace_spans(EngineAccess& engine, uint64_t trace_id, OptU64 tenant) {
  std::vector<FoldedSpan> spans;
  // The rollup read takes a list of trace ids, so one id is passed as a one-element array.
  const uint64_t ids[] = {trace_id};
  // A failed rollup read and a rollup without this trace both leave `spans` empty.
  if (auto fetched = engine.spans().trace_rollup_spans_for_trace_ids(ids, tenant)) {
    auto it = fetched->first.find(trace_id);
    if (it != fetched->first.end()) spans = std::move(it->second);
  }
  // An empty rollup answer falls back to a snapshot read. A trace absent from both yields an empty
  // vector, not an error.
  if (spans.empty()) {
    auto snapshot = engine.pin_snapshot();
    if (!snapshot.is_ok()) return snapshot.status();
    ASSIGN_OR_RETURN(spans, engine.spans().read_spans_query(*snapshot.value(), trace_query(trace_id, tenant)));
  }
  // Spans from either source are put into trajectory order here.
  sort_spans_for_trajectory(spans);
  return spans;
}

}  // namespace zr
