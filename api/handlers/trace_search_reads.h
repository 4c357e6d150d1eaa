// The engine reads behind the trace search routes and the read-model routes
// built on them (loops, tasks, trajectories): a trace search read (per-trace
// rollup first, then an indexed read, or the text index for a text
// condition), spans by attribute conditions, and whole traces by id. Each
// read pins its own snapshot; it fails when no snapshot can be pinned or a
// segment it needs cannot be read. Every read scoped to a tenant keeps only
// that tenant's spans.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fold.h"
#include "util/result.h"
#include "api/handlers/trace_search_request.h"
#include "sidecars/filter_attrs_search.h"

namespace zr {

class EngineAccess;

// What a trace search read produced, with the paging it was asked for.
struct TraceSearchRead {
  ReadPlanStats stats;
  std::string sort;
  uint64_t cursor = 0;
  uint64_t limit = kTraceSearchDefaultLimit;
  std::vector<FoldedSpan> spans;  // passed trace_search_matches; not yet sorted
};

struct SpansWithPlan {
  std::vector<FoldedSpan> spans;
  ReadPlanStats stats;
};

struct TraceFetch {
  std::map<uint64_t, std::vector<FoldedSpan>> traces;  // trace id -> spans by span id
  ReadPlanStats stats;
};

// Without a text condition: the rollup's spans (source "trajectory_rollup"),
// or, when the rollup cannot answer, read_spans_query_indexed's; with one:
// the text index's best min(cursor + limit, 500) hits (source "bm25" or
// "filter_index"). Either way only spans passing trace_search_matches stay.
Result<TraceSearchRead> trace_search_read(EngineAccess& engine, const TraceSearchParsed& parsed);

// Parses `body` and reads; fails with the JSON reader's message or when no
// snapshot can be pinned.
Result<TraceSearchRead> trace_search_spans(EngineAccess& engine, std::string_view body, OptU64 tenant);

// The same parsing and rollup-then-indexed read for routes that need every
// matching span rather than ranked hits. A text condition is checked on
// fully read spans (the rollup does not hold texts or log lines).
Result<TraceSearchRead> trace_read_model_spans(EngineAccess& engine, std::string_view body, OptU64 tenant);
// The same read of a request already parsed: it fails only when the read
// itself does (no snapshot, an unreadable segment).
Result<TraceSearchRead> trace_read_model_spans(EngineAccess& engine, const TraceSearchParsed& parsed);

// The tenant's spans that satisfy span_attrs_match(span, attrs): the rollup
// (source "trajectory_rollup") or an indexed read; matched_spans = kept.
Result<SpansWithPlan> indexed_spans_for_attrs(EngineAccess& engine, const AttrMap& attrs, OptU64 tenant);

// Every span of the given traces (of the tenant, when given), from the
// rollup, or else from a scan of the tenant's spans.
Result<TraceFetch> read_model_spans_by_trace_ids_with_plan(EngineAccess& engine,
                                                           std::span<const uint64_t> trace_ids, OptU64 tenant);

// Records a whole-trace fetch in a read's plan: the fetch's source, span
// count and fallback reason become the trace-fetch members.
void merge_trace_fetch_plan(ReadPlanStats& stats, const ReadPlanStats& fetch);

}  // namespace zr
