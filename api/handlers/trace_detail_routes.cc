// Route handlers: the trace, steps, span detail and turns views.
#include "api/handlers/trace_detail_routes.h"

#include <map>
#include <utility>
#include <vector>

#include "api/api_handlers.h"
#include "engine/engine_access.h"
#include "api/request_helpers.h"
#include "api/handlers/console_reads.h"
#include "api/handlers/console_sessions.h"
#include "api/handlers/trace_detail_json.h"
#include "api/handlers/trace_detail_read.h"
#include "api/handlers/trace_detail_spans.h"

namespace zr {

namespace {

// An index at or beyond param_count gives an empty view instead of reading past params; the
// adapters below read index 0, and span detail also reads index 1.
std::string_view param(const RouteRequest& r, size_t i) { return i < r.param_count ? r.params[i] : ""; }

// Each adapter passes the raw path text and the request tenant to the engine-level operation of
// its route, so the operations can be called without a RouteRequest.
RouteResponse trace_route(EngineJsonApi& api, const RouteRequest& r) {
  return trace_json(api.engine(), param(r, 0), r.tenant);
}

RouteResponse steps_route(EngineJsonApi& api, const RouteRequest& r) {
  return steps_json(api.engine(), param(r, 0), r.tenant);
}

// Parameter 0 is the trace id text and parameter 1 the span id text.
RouteResponse span_detail_route(EngineJsonApi& api, const RouteRequest& r) {
  return span_detail_json(api.engine(), param(r, 0), param(r, 1), r.tenant);
}

RouteResponse turns_route(EngineJsonApi& api, const RouteRequest& r) {
  return turns_json(api.engine(), param(r, 0), r.tenant);
}

}  // namespace

// Any failed read becomes a 500 carrying the status message; no failure is turned into an empty
// list or a 404.
RouteResponse read_failure_response(const Status& status) { return error_response(500, status.message()); }

RouteResponse snapshot_failure_response(const Status& status) { return read_failure_response(status); }

RouteResponse trace_json(EngineAccess& engine, std::string_view trace_id_text, OptU64 tenant) {
  std::optional<uint64_t> trace_id = parse_id_or_hash(trace_id_text);
  if (!trace_id) return error_response(400, "bad trace id");
  // One snapshot is pinned and given to every read below, so the spans and their log events come
  // from the same committed state.
  auto snapshot = engine.pin_snapshot();
  if (!snapshot.is_ok()) return snapshot_failure_response(snapshot.status());
  const Snapshot& snap = *snapshot.value();
  // One pass over the trace's records serves the spans and their log events;
  // when it cannot, the spans are read first and their log events after.
  if (std::optional<TraceDetailRead> read = read_trace_detail(engine, snap, *trace_id, tenant)) {
    // On the fast path an empty span list means no span of the trace is visible to this tenant,
    // which gets the same 404 as the two-read path.
    if (read->spans.empty()) return error_response(404, "trace not found");
    return RouteResponse{200, render_trace_json(*trace_id, read->spans, read->events)};
  }
  // Reached only when read_trace_detail returned nothing; the spans are read on the same snapshot,
  // and their failure is a 500.
  Result<std::vector<ConsoleSpan>> spans = console_trace_spans_for_tenant(engine, snap, *trace_id, tenant);
  if (!spans.is_ok()) return read_failure_response(spans.status());
  if (spans->empty()) return error_response(404, "trace not found");
  // The log-event read wants one (trace, span) key per span; spans 3 and 7 of trace 42 give the
  // keys (42, 3) and (42, 7).
  std::vector<SpanKey> keys;
  keys.reserve(spans->size());
  for (const ConsoleSpan& s : *spans) keys.push_back(SpanKey{*trace_id, s.span_id});
  // The result pairs the event map (first) with read stats, which this route does not use.
  auto events = log_events_for_trace_keys_with_stats(engine, snap, *trace_id, keys, tenant);
  if (!events.is_ok()) return read_failure_response(events.status());
  return RouteResponse{200, render_trace_json(*trace_id, *spans, events->first)};
}

// The steps view needs no log events, so it always makes the plain span read and has no fast path.
RouteResponse steps_json(EngineAccess& engine, std::string_view trace_id_text, OptU64 tenant) {
  std::optional<uint64_t> trace_id = parse_id_or_hash(trace_id_text);
  if (!trace_id) return error_response(400, "bad trace id");
  auto snapshot = engine.pin_snapshot();
  if (!snapshot.is_ok()) return snapshot_failure_response(snapshot.status());
  Result<std::vector<ConsoleSpan>> spans = console_trace_spans_for_tenant(engine, *snapshot.value(), *trace_id, tenant);
  if (!spans.is_ok()) return read_failure_response(spans.status());
  if (spans->empty()) return error_response(404, "trace not found");
  return RouteResponse{200, render_steps_json(*spans)};
}

RouteResponse span_detail_json(EngineAccess& engine, std::string_view trace_id_text,
                               std::string_view span_id_text, OptU64 tenant) {
  std::optional<uint64_t> trace_id = parse_id_or_hash(trace_id_text);
  std::optional<uint64_t> span_id = parse_id_or_hash(span_id_text);
  // A bad trace id and a bad span id get the same single 400.
  if (!trace_id || !span_id) return error_response(400, "bad id");
  auto snapshot = engine.pin_snapshot();
  if (!snapshot.is_ok()) return snapshot_failure_response(snapshot.status());
  const Snapshot& snap = *snapshot.value();
  Result<std::optional<ConsoleSpan>> span = console_span_for_tenant(engine, snap, *trace_id, *span_id, tenant);
  if (!span.is_ok()) return read_failure_response(span.status());
  // The span is looked up first, so a missing span, or one outside the tenant, answers 404 before
  // any log events are read.
  if (!*span) return error_response(404, "span not found");
  const SpanKey key{*trace_id, *span_id};
  // A one-element span over the local key limits the event read to this one span.
  auto read = log_events_for_trace_keys_with_stats(engine, snap, *trace_id, {&key, 1}, tenant);
  if (!read.is_ok()) return read_failure_response(read.status());
  const SpanLogEventMap& events = read->first;
  // A span without log events has no map entry; the renderer then gets a null pointer rather than
  // an empty list.
  auto it = events.find(key);
  return RouteResponse{200, render_span_detail_json(**span, it == events.end() ? nullptr : &it->second)};
}

RouteResponse turns_json(EngineAccess& engine, std::string_view session_id_text, OptU64 tenant) {
  std::optional<uint64_t> session_id = parse_id_or_hash(session_id_text);
  if (!session_id) return error_response(400, "bad session id");
  auto snapshot = engine.pin_snapshot();
  if (!snapshot.is_ok()) return snapshot_failure_response(snapshot.status());
  // Only the tenant is set on the query, so the timeline load carries no filter other than the
  // tenant scope.
  SpanQuery query;
  query.tenant_id = tenant;
  Result<SessionTimelineRead> loaded = load_session_timeline_with_spans(engine, *snapshot.value(), *session_id, query);
  if (!loaded.is_ok()) return read_failure_response(loaded.status());
  SessionTimelineRead& read = *loaded;

  // Each turn's summary covers every span of its trace visible to the
  // tenant, not only the session's: the spans read for the timeline are
  // exactly those, so they are grouped here instead of read once per turn.
  std::map<uint64_t, std::vector<FoldedSpan>> by_trace;
  // operator[] creates an empty list for each turn's trace id, even one with no spans read, so
  // every turn's trace gets an entry; turns sharing a trace id share one entry.
  for (const SessionTurn& turn : read.timeline.turns) by_trace[turn.trace_id];
  // Spans whose trace belongs to no turn are dropped; the others are moved out of read.spans,
  // which is not used again.
  for (FoldedSpan& span : read.spans) {
    auto it = by_trace.find(span.trace_id);
    if (it != by_trace.end()) it->second.push_back(std::move(span));
  }
  std::map<uint64_t, std::vector<ConsoleSpan>> trace_spans;
  // Each trace's spans are then laid out by span id with their offsets; the std::map keeps trace
  // ids ascending.
  for (auto& [trace_id, spans] : by_trace) trace_spans.emplace(trace_id, console_spans_in_trace_order(std::move(spans)));
  return RouteResponse{200, render_turns_json(*session_id, read.timeline, trace_spans)};
}

// Each handler goes into the table slot indexed by its route id; slots of other routes are left as
// they are.
void add_trace_detail_handlers(HandlerTable& table) {
  table[static_cast<size_t>(RouteId::kTrace)] = &trace_route;
  table[static_cast<size_t>(RouteId::kSteps)] = &steps_route;
  table[static_cast<size_t>(RouteId::kSpanDetail)] = &span_detail_route;
  table[static_cast<size_t>(RouteId::kTurns)] = &turns_route;
}

}  // namespace zr
