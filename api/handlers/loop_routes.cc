// The loop and task routes: GET /v1/loops (one summary per loop id, paged),
// GET /v1/loops/{loopId} (one loop with its traces and spans) and
// GET /v1/tasks/{taskId}/traces (the traces of one task fingerprint, paged).
// Spans are found by their read-model attributes (rollup first, then the
// filter index); whole traces are fetched by id. Path parameters are
// url-decoded text, not ids. Every read is scoped to the request tenant.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/api_handlers.h"
#include "engine/engine_access.h"
#include "api/request_helpers.h"
#include "query/query_types.h"
#include "api/handlers/analytics_json.h"
#include "api/handlers/attr_conditions.h"
#include "api/handlers/loop_bucket.h"
#include "api/handlers/span_json.h"
#include "api/handlers/trace_detail_routes.h"
#include "api/handlers/trace_detail_spans.h"
#include "api/handlers/trace_search_reads.h"
#include "api/handlers/trace_fold_fetch.h"
#include "api/handlers/trajectory.h"

namespace zr {
namespace {

RouteResponse loops_page_json(EngineJsonApi& api, const RouteRequest& r) {
  const AttrMap conditions = attrs_from_query(r.query);
  const CursorLimit page = cursor_limit_from_query(r.query);
  // The read models answer without a snapshot pin: catch up first.
  api.engine().catch_up_for_read();
  Result<SpansWithPlan> read = indexed_spans_for_attrs(api.engine(), conditions, r.tenant);
  if (!read.is_ok()) return snapshot_failure_response(read.status());

  std::map<std::string, LoopBucket> by_id;
  for (const FoldedSpan& s : read->spans) {
    auto it = s.fields.attrs.find("loop_id");
    if (it == s.fields.attrs.end() || !span_attrs_match(s, conditions)) continue;
    std::string key = json_scalar_label(it->second);
    auto bucket = by_id.find(key);
    if (bucket == by_id.end()) bucket = by_id.emplace(key, LoopBucket(key)).first;
    bucket->second.add(s);
  }
  std::vector<const LoopBucket*> buckets;
  buckets.reserve(by_id.size());
  for (const auto& [id, bucket] : by_id) buckets.push_back(&bucket);
  // by_id is in ascending loop id order, so a stable sort keeps it for ties.
  std::stable_sort(buckets.begin(), buckets.end(), [](const LoopBucket* a, const LoopBucket* b) {
    return a->trace_count() > b->trace_count();
  });

  const uint64_t total = buckets.size();
  const uint64_t begin = std::min(page.cursor, total);
  const uint64_t end = begin + std::min(page.limit, total - begin);
  std::string out;
  JsonWriter w(out);
  w.begin_object().begin_array("items");
  for (uint64_t i = begin; i < end; ++i) buckets[i]->write_json(w);
  w.end_array();
  write_paging_members(w, total, page.cursor, page.limit);
  write_plan_members(w, read->stats);
  w.end_object();
  return RouteResponse{200, std::move(out)};
}

RouteResponse loop_detail_json(EngineJsonApi& api, const RouteRequest& r) {
  const std::string loop_id = url_decode(r.params[0]);
  AttrMap conditions = attrs_from_query(r.query);
  conditions.insert_or_assign("loop_id", json_string_condition(loop_id));
  EngineAccess& engine = api.engine();
  // The read models answer without a snapshot pin: catch up first.
  api.engine().catch_up_for_read();
  Result<SpansWithPlan> read = indexed_spans_for_attrs(engine, conditions, r.tenant);
  if (!read.is_ok()) return snapshot_failure_response(read.status());
  if (read->spans.empty()) return error_response(404, "loop not found");

  LoopBucket summary(loop_id);
  for (const FoldedSpan& s : read->spans) summary.add(s);
  const std::vector<uint64_t> ids = distinct_trace_ids(read->spans);
  Result<TraceFetch> fetch = folded_spans_by_trace_ids(engine, ids, r.tenant);
  if (!fetch.is_ok()) return snapshot_failure_response(fetch.status());
  ReadPlanStats stats = std::move(read->stats);
  merge_trace_fetch_plan(stats, fetch->stats);

  std::string out;
  JsonWriter w(out);
  w.begin_object().key("summary");
  summary.write_json(w);
  w.begin_array("traces");
  for (auto& [trace_id, spans] : fetch->traces) {
    if (spans.empty()) continue;
    sort_spans_for_trajectory(spans);
    write_trace_trajectory_json(w, spans);
  }
  w.end_array().begin_array("spans");
  for (const FoldedSpan& s : read->spans) write_trace_search_item_json(w, s);
  w.end_array();
  write_plan_members(w, stats);
  w.end_object();
  return RouteResponse{200, std::move(out)};
}

RouteResponse task_traces_json(EngineJsonApi& api, const RouteRequest& r) {
  AttrMap conditions = attrs_from_query(r.query);
  conditions.insert_or_assign("task_fingerprint", json_string_condition(url_decode(r.params[0])));
  const CursorLimit page = cursor_limit_from_query(r.query);
  EngineAccess& engine = api.engine();
  // The read models answer without a snapshot pin: catch up first.
  api.engine().catch_up_for_read();
  Result<SpansWithPlan> read = indexed_spans_for_attrs(engine, conditions, r.tenant);
  if (!read.is_ok()) return snapshot_failure_response(read.status());
  const std::vector<uint64_t> ids = distinct_trace_ids(read->spans);
  Result<TraceFetch> fetch = folded_spans_by_trace_ids(engine, ids, r.tenant);
  if (!fetch.is_ok()) return snapshot_failure_response(fetch.status());
  ReadPlanStats stats = std::move(read->stats);
  merge_trace_fetch_plan(stats, fetch->stats);

  // The fetch holds only requested traces that have spans; a trace must
  // meet every condition through some of its spans.
  std::vector<std::vector<FoldedSpan>*> kept;
  for (auto& [trace_id, spans] : fetch->traces) {
    if (trace_attrs_match(spans, conditions)) kept.push_back(&spans);
  }
  const uint64_t total = kept.size();
  const uint64_t begin = std::min(page.cursor, total);
  const uint64_t end = begin + std::min(page.limit, total - begin);
  std::string out;
  JsonWriter w(out);
  w.begin_object().begin_array("items");
  for (uint64_t i = begin; i < end; ++i) {
    sort_spans_for_trajectory(*kept[i]);
    write_trace_trajectory_json(w, *kept[i]);
  }
  w.end_array();
  write_paging_members(w, total, page.cursor, page.limit);
  write_plan_members(w, stats);
  w.end_object();
  return RouteResponse{200, std::move(out)};
}

}  // namespace

void add_loop_handlers(HandlerTable& table) {
  table[static_cast<size_t>(RouteId::kLoopsPage)] = &loops_page_json;
  table[static_cast<size_t>(RouteId::kLoopDetail)] = &loop_detail_json;
  table[static_cast<size_t>(RouteId::kTaskTraces)] = &task_traces_json;
}

}  // namespace zr
