// The summary routes over a trace search: POST /v1/trace-aggregate (span,
// trace, error, duration and token counts per group) and POST
// /v1/storage-stats (the stored volume per group). Both take the trace
// search body plus the group-by fields. Without a text condition the
// aggregate answers from the per-trace rollup, whose rows are pre-folded;
// the aggregate counts straight from the rollup's rows without building
// spans. The storage statistics size texts and log lines, which only folded
// spans carry, so they always read folded spans. The last aggregate answer is
// remembered for the content it describes, so a dashboard that polls one
// aggregate while nothing is written gets it without another pass.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/api_handlers.h"
#include "engine/engine_access.h"
#include "query/query_types.h"
#include "api/handlers/aggregate_buckets.h"
#include "api/handlers/analytics_json.h"
#include "api/handlers/trace_search_reads.h"
#include "api/handlers/trace_search_request.h"

namespace zr {
namespace {

// The buckets of the spans that pass the search conditions, with the read
// plan. Without a text condition they are counted straight from the rollup's
// rows, with the rollup's own read plan; otherwise, or when the rollup
// cannot answer, from the trace search read (the rollup holds no texts).
Result<ReadPlanStats> aggregate_read(EngineAccess& engine, const TraceSearchParsed& p, AggregateGrouper& grouper) {
  if (!p.spec.text) {
    uint64_t kept = 0;
    auto count = [&](const RollupRowView& row) {
      if (!span_in_tenant(row, p.query.tenant_id) || !trace_search_matches(row, p.spec)) return;
      ++kept;
      grouper.add(row);
    };
    auto restart = [&] {
      kept = 0;
      grouper.clear();
    };
    if (std::optional<ReadPlanStats> stats =
            engine.spans().trace_aggregate_rollup_visit(p.query, p.filter, count, restart)) {
      stats->matched_spans = kept;
      return std::move(*stats);
    }
    restart();
  }
  ASSIGN_OR_RETURN(TraceSearchRead read, trace_search_read(engine, p));
  for (const FoldedSpan& span : read.spans) grouper.add(span);
  return std::move(read.stats);
}

// The spans a trace search selects, folded with their texts and log lines:
// the text index's hits for a text condition, else an indexed read.
Result<SpansWithPlan> folded_search_read(EngineAccess& engine, const TraceSearchParsed& p) {
  if (p.spec.text) {
    ASSIGN_OR_RETURN(TraceSearchRead read, trace_search_read(engine, p));
    return SpansWithPlan{std::move(read.spans), std::move(read.stats)};
  }
  ASSIGN_OR_RETURN(SnapshotPtr snapshot, engine.pin_snapshot());
  ASSIGN_OR_RETURN(auto read, engine.spans().read_spans_query_indexed(*snapshot, p.query, p.filter, kProjectAll));
  auto& [spans, stats] = read;
  std::erase_if(spans, [&p](const FoldedSpan& s) {
    return !span_in_tenant(s, p.query.tenant_id) || !trace_search_matches(s, p.spec);
  });
  return SpansWithPlan{std::move(spans), std::move(stats)};
}

// Closes an answer object: "groupBy", then the plan members.
void write_plan_tail(JsonWriter& w, const std::vector<GroupField>& fields, const ReadPlanStats& stats) {
  write_group_by_json(w, fields);
  write_plan_members(w, stats);
  w.end_object();
}

// What an aggregate answer depends on besides its request: the manifest
// object (segments, deletions, patches) and the committed memtable range.
// Read before the aggregate is computed: every change of what the read
// models hold moves one of them afterwards, so an answer is never filed
// under a key newer than the data it saw.
struct AggregateKey {
  const Manifest* manifest = nullptr;  // identity only, see AggregateMemo
  uint64_t memtable_watermark = 0;
  uint64_t committed_tail = 0;
  OptU64 tenant;
  std::string body;
  bool operator==(const AggregateKey&) const = default;
};

// The remembered answer holds its manifest weakly, so that it keeps no
// closed engine's state alive; once that manifest is gone its address may
// be reused and the answer is never served again.
struct AggregateMemo {
  std::mutex mu;
  AggregateKey key;                     // guarded by mu
  std::weak_ptr<const Manifest> alive;  // guarded by mu
  std::string answer;                   // guarded by mu; empty when nothing is remembered
};

AggregateMemo& aggregate_memo() {
  static AggregateMemo memo;
  return memo;
}

// The aggregate answer, or "" with the read's message in `error`.
std::string trace_aggregate_answer(EngineAccess& engine, const Json& body, const std::vector<GroupField>& fields,
                                   OptU64 tenant, std::string* error) {
  const TraceSearchParsed parsed = parse_trace_search_value(body, tenant);
  AggregateGrouper grouper(fields);
  Result<ReadPlanStats> read = aggregate_read(engine, parsed, grouper);
  if (!read.is_ok()) {
    *error = read.message();
    return {};
  }
  const std::vector<TraceAggregateBucket> buckets = std::move(grouper).sorted_buckets();
  const uint64_t shown = std::min<uint64_t>(aggregate_limit(body), buckets.size());
  std::string out;
  out.reserve(256 + shown * 384);
  JsonWriter w(out);
  w.begin_object().begin_array("items");
  for (uint64_t i = 0; i < shown; ++i) buckets[i].write_json(w, fields);
  w.end_array().u64("total", buckets.size());
  write_plan_tail(w, fields, *read);
  return out;
}

RouteResponse trace_aggregate_json(EngineJsonApi& api, const RouteRequest& request) {
  EngineAccess& engine = api.engine();
  // The rollup answers without a snapshot pin, so catch up with what other
  // processes committed here, before the key is read.
  engine.catch_up_for_read();
  const Current& current = engine.current_state();
  const ManifestPtr manifest = current.manifest();
  AggregateKey key{manifest.get(), current.memtable_watermark(), current.committed_tail(), request.tenant,
                   std::string(request.body)};
  AggregateMemo& memo = aggregate_memo();
  {
    std::lock_guard<std::mutex> lock(memo.mu);
    if (!memo.answer.empty() && !memo.alive.expired() && memo.key == key) return RouteResponse{200, memo.answer};
  }
  Result<Json> body = Json::parse(request.body);
  if (!body.is_ok()) return error_response(400, body.message());
  const std::vector<GroupField> fields = resolve_group_fields(group_by_fields_optional(*body));
  if (fields.empty()) return error_response(400, "groupBy required");
  std::string error;
  std::string answer = trace_aggregate_answer(engine, *body, fields, request.tenant, &error);
  if (answer.empty()) return error_response(500, error);  // the read failed
  std::lock_guard<std::mutex> lock(memo.mu);
  memo.key = std::move(key);
  memo.alive = manifest;
  memo.answer = answer;
  return RouteResponse{200, std::move(answer)};
}

RouteResponse storage_stats_json(EngineJsonApi& api, const RouteRequest& request) {
  Result<Json> body = Json::parse(request.body);
  if (!body.is_ok()) return error_response(400, body.message());
  const TraceSearchParsed parsed = parse_trace_search_value(*body, request.tenant);
  Result<SpansWithPlan> read = folded_search_read(api.engine(), parsed);
  if (!read.is_ok()) return error_response(500, read.message());

  const std::vector<GroupField> fields = resolve_group_fields(group_by_fields_optional(*body));
  const StorageStatsBucket total = StorageStatsBucket::from_spans(read->spans, {});
  std::vector<StorageStatsBucket> groups;
  if (!fields.empty()) groups = storage_groups(read->spans, fields);

  std::string out;
  out.reserve(256 + groups.size() * 160);
  JsonWriter w(out);
  w.begin_object().key("total");
  total.write_json(w, {});
  w.begin_array("groups");
  for (const StorageStatsBucket& g : groups) g.write_json(w, fields);
  w.end_array();
  write_plan_tail(w, fields, read->stats);
  return RouteResponse{200, std::move(out)};
}

}  // namespace

void add_aggregate_handlers(HandlerTable& table) {
  table[static_cast<size_t>(RouteId::kTraceAggregate)] = &trace_aggregate_json;
  table[static_cast<size_t>(RouteId::kStorageStats)] = &storage_stats_json;
}

}  // namespace zr
