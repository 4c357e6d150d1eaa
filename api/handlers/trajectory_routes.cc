// The trajectory routes: POST /v1/trace-trajectories (the trajectories of
// the traces a read-model query matches, paged by trace), POST
// /v1/trajectory-groups (those traces grouped by signature, with success
// and error counts) and POST /v1/traces/diff (two traces compared step by
// step). Spans come from the read models (rollup first) and whole traces
// are ordered roots first, so a trace's signature depends only on its spans.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "api/api_handlers.h"
#include "engine/engine_access.h"
#include "json/json_writer.h"
#include "query/query_types.h"
#include "api/handlers/trace_fold_fetch.h"
#include "api/handlers/analytics_json.h"
#include "api/handlers/trace_detail_routes.h"
#include "api/handlers/trace_detail_spans.h"
#include "api/handlers/trace_search_reads.h"
#include "api/handlers/trace_search_request.h"
#include "api/handlers/trajectory.h"

namespace zr {
namespace {

// A group stores the summaries of at most its first three traces, in the order the traces are
// visited.
constexpr size_t kGroupExamples = 3;

// The matching spans and every span of their traces; `ids` are the traces
// to fetch, chosen from the matching spans' trace ids by `pick`.
struct TrajectoryRead {
  // The spans that matched the query, with the paging and plan stats of that read.
  TraceSearchRead read;
  // Every span of each picked trace, grouped by trace.
  TraceFetch fetch;
  // The number of distinct matching traces before `pick` trims them, so paging can report the full
  // total even when the page is smaller.
  uint64_t trace_total = 0;
};

// A failed read is an internal failure (500); the request was parsed first
// (parse_trace_search_body, whose failure is the client's: 400).
template <typename Pick>
Result<TrajectoryRead> read_trajectories(EngineAccess& engine, const TraceSearchParsed& parsed, Pick pick) {
  TrajectoryRead out;
  // The read models answer without a snapshot pin: catch up first.
  engine.catch_up_for_read();
  // The catch-up above must come first, because this read-model read pins no snapshot.
  ASSIGN_OR_RETURN(out.read, trace_read_model_spans(engine, parsed));
  std::vector<uint64_t> ids = distinct_trace_ids(out.read.spans);
  out.trace_total = ids.size();
  // `pick` may keep only one page of ids. The fetch below then loads every span of just those
  // traces, scoped to the parsed tenant.
  ids = pick(std::move(ids), out.read);
  ASSIGN_OR_RETURN(out.fetch, folded_spans_by_trace_ids(engine, ids, parsed.query.tenant_id));
  // Folds the fetch's plan stats into the read's stats, so the response's plan covers both reads.
  merge_trace_fetch_plan(out.read.stats, out.fetch.stats);
  return out;
}

RouteResponse trace_trajectories_json(EngineJsonApi& api, const RouteRequest& r) {
  Result<TraceSearchParsed> parsed = parse_trace_search_body(r.body, r.tenant);
  if (!parsed.is_ok()) return error_response(400, parsed.message());
  Result<TrajectoryRead> got = read_trajectories(api.engine(), *parsed, [](std::vector<uint64_t> ids,
                                                                           const TraceSearchRead& read) {
    // Pages over trace ids, not spans. With 7 ids, cursor 5 and limit 50: begin is 5 and end is 5
    // + min(50, 2) = 7, giving ids 5 and 6. With cursor 10, begin is clamped to 7 and the page is
    // empty. Because the limit is capped by the ids remaining, begin + limit never overflows.
    const uint64_t begin = std::min<uint64_t>(read.cursor, ids.size());
    const uint64_t end = begin + std::min<uint64_t>(read.limit, ids.size() - begin);
    return std::vector<uint64_t>(ids.begin() + begin, ids.begin() + end);
  });
  if (!got.is_ok()) return read_failure_response(got.status());
  std::string out;
  JsonWriter w(out);
  w.begin_object().begin_array("items");
  for (auto& [trace_id, spans] : got->fetch.traces) {
    // Empty traces are skipped, because the summary writer emits nothing for an empty list.
    if (spans.empty()) continue;
    // Sorting roots first before writing makes the signature independent of the order the spans
    // were fetched in.
    sort_spans_for_trajectory(spans);
    write_trace_trajectory_json(w, spans);
  }
  w.end_array();
  write_paging_members(w, got->trace_total, got->read.cursor, got->read.limit);
  write_plan_members(w, got->read.stats);
  w.end_object();
  return RouteResponse{200, std::move(out)};
}

// Traces sharing one trajectory signature.
struct TrajectoryGroupBucket {
  std::string signature;
  uint64_t trace_count = 0;
  // success_count and error_count are not complements. A trace with status 0 but validation_status
  // "failed" counts in neither; a trace with a non-zero status counts only in error_count.
  uint64_t success_count = 0;  // traces without any failure
  uint64_t error_count = 0;    // traces with an error status
  TrajectoryTotals totals;
  // Saved raw JSON. Every trace in a group has the same step keys, though span ids differ between
  // traces.
  std::string steps;  // the steps of the trace that created the group
  std::vector<std::string> examples;

  // The group totals sum over all its traces. The per-trace totals exist only to test that one
  // trace's error flag.
  void add(std::span<const FoldedSpan> spans) {
    ++trace_count;
    TrajectoryTotals trace;
    for (const FoldedSpan& s : spans) {
      totals.add(s);
      trace.add(s);
    }
    if (trace.error) ++error_count;
    if (!trajectory_has_failure(spans)) ++success_count;
    if (examples.size() < kGroupExamples) examples.push_back(trace_trajectory_summary_json(spans));
  }

  // spanCount and durationNs are sums across every trace in the group, not per-trace values.
  void write_json(JsonWriter& w) const {
    w.begin_object()
        .str("signature", signature)
        .u64("traceCount", trace_count)
        .u64("spanCount", totals.span_count)
        .u64("successCount", success_count)
        .u64("errorCount", error_count);
    write_u128_string(w, "durationNs", totals.duration_ns);
    totals.tokens.write_json_members(w);
    w.raw("steps", steps).begin_array("examples");
    for (const std::string& example : examples) w.raw(example);
    w.end_array().end_object();
  }
};

// "success" or "best" (ASCII case-insensitive) orders groups by successes.
bool sort_by_success(const Json& body) {
  // Lowercases ASCII only before comparing, so "Best" and "SUCCESS" match. An absent word or any
  // other word keeps the default order, by trace count.
  const std::string* word = body.is_object() ? first_string_member(body, {"sort", "sortBy", "sort_by"}) : nullptr;
  if (word == nullptr) return false;
  std::string lower = *word;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "success" || lower == "best";
}

RouteResponse trajectory_groups_json(EngineJsonApi& api, const RouteRequest& r) {
  Result<TraceSearchParsed> parsed = parse_trace_search_body(r.body, r.tenant);
  if (!parsed.is_ok()) return error_response(400, parsed.message());
  // The raw body is parsed again as generic JSON, here only to read the sort word.
  Result<Json> body = Json::parse(r.body);
  if (!body.is_ok()) return error_response(400, body.message());
  Result<TrajectoryRead> got =
      read_trajectories(api.engine(), *parsed, [](std::vector<uint64_t> ids, const TraceSearchRead&) { return ids; });
  if (!got.is_ok()) return read_failure_response(got.status());

  std::vector<TrajectoryGroupBucket> buckets;
  std::unordered_map<std::string, size_t> by_signature;
  for (auto& [trace_id, spans] : got->fetch.traces) {
    if (spans.empty()) continue;
    sort_spans_for_trajectory(spans);
    std::string signature = trajectory_signature(spans);
    auto it = by_signature.find(signature);
    if (it == by_signature.end()) {
      // The map stores an index into `buckets`, which stays valid when the vector grows. emplace
      // copies `signature` into the map before the move on the next lines takes it, so this order
      // matters.
      it = by_signature.emplace(signature, buckets.size()).first;
      TrajectoryGroupBucket& b = buckets.emplace_back();
      b.signature = std::move(signature);
      // The first trace seen with a new signature supplies the group's steps.
      b.steps = trajectory_steps_json(spans);
    }
    buckets[it->second].add(spans);
  }
  const bool by_success = sort_by_success(*body);
  // Ranks are compared as pairs, descending, with ties broken by ascending signature so the output
  // is deterministic. With A (5 traces, 1 success) and B (3 traces, 3 successes), the default
  // order puts A first; sorting by success compares (3,3) with (1,5) and puts B first.
  std::sort(buckets.begin(), buckets.end(), [by_success](const TrajectoryGroupBucket& a,
                                                         const TrajectoryGroupBucket& b) {
    const auto rank = [by_success](const TrajectoryGroupBucket& x) {
      return by_success ? std::make_pair(x.success_count, x.trace_count)
                        : std::make_pair(x.trace_count, x.success_count);
    };
    if (rank(a) != rank(b)) return rank(a) > rank(b);
    return a.signature < b.signature;
  });

  // Only the limit applies here, with no cursor; "total" still counts every group.
  const uint64_t shown = std::min<uint64_t>(got->read.limit, buckets.size());
  std::string out;
  JsonWriter w(out);
  w.begin_object().begin_array("items");
  for (uint64_t i = 0; i < shown; ++i) buckets[i].write_json(w);
  w.end_array().u64("total", buckets.size());
  write_plan_members(w, got->read.stats);
  w.end_object();
  return RouteResponse{200, std::move(out)};
}

// The id of the first of `names` holding a number or a string: an unsigned
// decimal is that id, any other text its fnv1a64 (the id rule).
std::optional<uint64_t> diff_trace_id(const Json& body, std::initializer_list<std::string_view> names) {
  // Names are tried in the listed order, so with two of them present the earlier one wins.
  const Json* v = body.is_object() ? first_scalar_member(body, names) : nullptr;
  if (v == nullptr) return std::nullopt;
  const std::optional<std::string_view> text = v->scalar_text();
  return id_from_text(*text);
}

// keys[i] is the step key of spans[i].
struct DiffSide {
  std::vector<FoldedSpan> spans;
  std::vector<std::string> keys;
  TrajectoryTotals totals;
};

// Keys and totals follow the span order as received; this function does not sort.
DiffSide diff_side(std::vector<FoldedSpan> spans) {
  DiffSide side;
  side.spans = std::move(spans);
  side.keys.reserve(side.spans.size());
  for (const FoldedSpan& s : side.spans) {
    side.keys.push_back(trajectory_step_key(s));
    side.totals.add(s);
  }
  return side;
}

// Writes the keys from index `from` to the end.
void write_key_list(JsonWriter& w, std::string_view name, const std::vector<std::string>& keys, size_t from) {
  w.begin_array(name);
  for (size_t i = from; i < keys.size(); ++i) w.str(keys[i]);
  w.end_array();
}

RouteResponse trace_diff_json(EngineJsonApi& api, const RouteRequest& r) {
  Result<Json> body = Json::parse(r.body);
  if (!body.is_ok()) return error_response(400, body.message());
  const std::optional<uint64_t> left_id = diff_trace_id(
      *body, {"leftTraceId", "left_trace_id", "baseTraceId", "base_trace_id", "sourceTraceId", "source_trace_id",
              "traceA"});
  if (!left_id) return error_response(400, "left trace id required");
  const std::optional<uint64_t> right_id = diff_trace_id(
      *body, {"rightTraceId", "right_trace_id", "candidateTraceId", "candidate_trace_id", "targetTraceId",
              "target_trace_id", "traceB"});
  if (!right_id) return error_response(400, "right trace id required");
  const Json* include = body->get_first_non_null({"includeSteps", "include_steps"});
  // Steps are included by default. Only a value whose as_bool is exactly false turns them off; a
  // value such as a string that as_bool does not read as a boolean still includes them.
  const bool include_steps = include == nullptr || include->as_bool() != std::optional<bool>(false);

  EngineAccess& engine = api.engine();
  Result<std::vector<FoldedSpan>> left_spans = folded_trace_spans(engine, *left_id, r.tenant);
  if (!left_spans.is_ok()) return snapshot_failure_response(left_spans.status());
  Result<std::vector<FoldedSpan>> right_spans = folded_trace_spans(engine, *right_id, r.tenant);
  if (!right_spans.is_ok()) return snapshot_failure_response(right_spans.status());
  // An empty span list for either id means that trace has no spans for this tenant; both reads
  // finish before this 404 is chosen.
  if (left_spans->empty() || right_spans->empty()) return error_response(404, "trace not found");
  const DiffSide left = diff_side(std::move(*left_spans));
  const DiffSide right = diff_side(std::move(*right_spans));

  // Example: left keys A,B,C and right keys A,B,D,E give common 2, missingSteps [C], extraSteps
  // [D,E], and sameSignature false.
  size_t common = 0;
  while (common < left.keys.size() && common < right.keys.size() && left.keys[common] == right.keys[common]) {
    ++common;
  }
  // Comparing the whole key lists is the same as comparing the two signatures.
  const bool same_signature = left.keys == right.keys;
  // Right minus left, computed in i128, so a smaller right side gives a negative delta instead of
  // a wrapped u64: left 100 and right 40 give -60.
  auto delta = [](uint64_t l, uint64_t r) { return static_cast<i128>(r) - static_cast<i128>(l); };
  const TokenCounters& lt = left.totals.tokens;
  const TokenCounters& rt = right.totals.tokens;

  std::string out;
  JsonWriter w(out);
  w.begin_object().boolean("sameSignature", same_signature).u64("commonPrefix", common);
  for (const auto& [member, side] : {std::pair{"left", &left}, std::pair{"right", &right}}) {
    w.key(member);
    if (include_steps) {
      write_trace_trajectory_json(w, side->spans);
    } else {
      write_trace_trajectory_summary_json(w, side->spans);
    }
  }
  w.begin_object("delta");
  // Like the summary, the duration delta is written as a string, not as a number.
  write_i128_string(w, "durationNs",
                    static_cast<i128>(right.totals.duration_ns) - static_cast<i128>(left.totals.duration_ns));
  write_i128_number(w, "inputTokens", delta(lt.input_tokens, rt.input_tokens));
  write_i128_number(w, "outputTokens", delta(lt.output_tokens, rt.output_tokens));
  write_i128_number(w, "cacheReadTokens", delta(lt.cache_read_tokens, rt.cache_read_tokens));
  write_i128_number(w, "cacheWriteTokens", delta(lt.cache_write_tokens, rt.cache_write_tokens));
  write_i128_number(w, "spanCount", delta(left.totals.span_count, right.totals.span_count));
  w.end_object();
  // These lists are the suffixes after the common prefix, not a set difference: a step that
  // appears in both traces after they diverge shows up in both lists.
  write_key_list(w, "missingSteps", left.keys, common);
  write_key_list(w, "extraSteps", right.keys, common);
  w.end_object();
  return RouteResponse{200, std::move(out)};
}

}  // namespace

// Each handler is stored at its RouteId's index in the table.
void add_trajectory_handlers(HandlerTable& table) {
  table[static_cast<size_t>(RouteId::kTraceTrajectories)] = &trace_trajectories_json;
  table[static_cast<size_t>(RouteId::kTrajectoryGroups)] = &trajectory_groups_json;
  table[static_cast<size_t>(RouteId::kTraceDiff)] = &trace_diff_json;
}

}  // namespace zr
