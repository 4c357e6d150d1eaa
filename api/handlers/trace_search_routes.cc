// The span finding routes: POST /v1/trace-search (filtered span search with
// sorting, paging and a read plan), POST /v1/search (ranked text, vector or
// hybrid search) and GET /v1/traces (every trace of the tenant with its
// summary). A body that is not JSON answers 400 with the reader's message;
// a read that cannot pin a snapshot or read a segment it needs answers 500
// like a failed write.
#include <span>
#include <utility>

#include "api/api_handlers.h"
#include "engine/engine_access.h"
#include "api/handlers/trace_search_ranked.h"
#include "api/handlers/trace_search_reads.h"
#include "api/handlers/trace_search_render.h"

namespace zr {
namespace {

RouteResponse trace_search_json(EngineJsonApi& api, const RouteRequest& request) {
  Result<TraceSearchParsed> parsed = parse_trace_search_body(request.body, request.tenant);
  if (!parsed.is_ok()) return error_response(400, parsed.message());
  // The rollup answers without a snapshot pin, so catch up with what other
  // processes committed first.
  api.engine().catch_up_for_read();
  Result<TraceSearchRead> read = trace_search_read(api.engine(), *parsed);
  if (!read.is_ok()) return error_response(500, read.message());
  return RouteResponse{200, trace_search_page_json(*read)};
}

Result<ScoredSpans> run_ranked_search(EngineAccess& engine, const Snapshot& snapshot,
                                      const RankedSearchRequest& r) {
  const size_t k = static_cast<size_t>(r.k);
  switch (ranked_search_kind(r)) {
    case RankedSearchKind::kHybrid:
      return engine.spans().search_hybrid_attr(snapshot, r.text, std::span<const float>(*r.vector), k, r.filter);
    case RankedSearchKind::kVector:
      return engine.spans().search_similar_attr(snapshot, std::span<const float>(*r.vector), k, r.filter);
    case RankedSearchKind::kText:
      break;
  }
  ASSIGN_OR_RETURN(std::vector<SearchHit> hits,
                   engine.spans().search_text_attr_candidates(snapshot, r.text, k, r.filter));
  ASSIGN_OR_RETURN(auto joined, engine.spans().join_folded_with_stats(snapshot, hits));
  return std::move(joined.first);
}

RouteResponse search_json(EngineJsonApi& api, const RouteRequest& request) {
  Result<RankedSearchRequest> parsed = parse_ranked_search_body(request.body, request.tenant);
  if (!parsed.is_ok()) return error_response(400, parsed.message());
  EngineAccess& engine = api.engine();
  Result<SnapshotPtr> snapshot = engine.pin_snapshot();
  if (!snapshot.is_ok()) return error_response(500, snapshot.message());
  Result<ScoredSpans> searched = run_ranked_search(engine, **snapshot, *parsed);
  if (!searched.is_ok()) return error_response(500, searched.message());
  ScoredSpans& results = *searched;
  std::erase_if(results, [&](const ScoredSpan& s) { return !span_in_tenant(s.first, request.tenant); });
  return RouteResponse{200, ranked_results_json(results)};
}

RouteResponse traces_json(EngineJsonApi& api, const RouteRequest& request) {
  EngineAccess& engine = api.engine();
  Result<SnapshotPtr> snapshot = engine.pin_snapshot();
  if (!snapshot.is_ok()) return error_response(500, snapshot.message());
  SpanQuery query;
  query.tenant_id = request.tenant;
  auto listed = engine.spans().list_traces_memoized(**snapshot, query);
  if (!listed.is_ok()) return error_response(500, listed.message());
  return RouteResponse{200, traces_list_json(**listed)};
}

}  // namespace

void add_trace_search_handlers(HandlerTable& table) {
  table[static_cast<size_t>(RouteId::kTraceSearch)] = &trace_search_json;
  table[static_cast<size_t>(RouteId::kSearch)] = &search_json;
  table[static_cast<size_t>(RouteId::kTraces)] = &traces_json;
}

}  // namespace zr
