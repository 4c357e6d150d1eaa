// Trace, steps, span-detail and turns bodies; see trace_detail_json.h.
#include "api/handlers/trace_detail_json.h"

#include <string_view>

#include "api/request_helpers.h"
#include "json/json_writer.h"
#include "api/handlers/span_json.h"
#include "api/handlers/trace_detail_spans.h"

namespace zr {

namespace {

// This is declared ahead because write_trace_span calls it before its definition below.
void write_log_events(JsonWriter& w, std::string_view name, const std::vector<SpanLogEvent>* events);

void write_summary(JsonWriter& w, uint64_t trace_id, std::span<const ConsoleSpan> spans) {
  const TraceSpanTotals totals = trace_span_totals(spans);
  // This points to the first span, in order, that has an external trace id. If no span has one,
  // the summary writes null.
  const OptStr* external_trace_id = nullptr;
  for (const ConsoleSpan& s : spans) {
    if (s.external_trace_id) {
      external_trace_id = &s.external_trace_id;
      break;
    }
  }
  // Duration, cost, cache totals and status all come from trace_span_totals over the same spans.
  // The cache totals are written as returned, either null or a number.
  w.begin_object("summary")
      .id("traceId", trace_id)
      .opt_str("externalTraceId", external_trace_id ? *external_trace_id : OptStr())
      .str("name", trace_display_name(spans))
      .u64("durMs", totals.duration_ms())
      .fixed("cost", totals.cost, kCostDecimals)
      .opt_u64("totalCacheReadTokens", totals.cache_read_total())
      .opt_u64("totalCacheWriteTokens", totals.cache_write_total())
      .u64("cacheReadReportedSpans", totals.cache_read_reported_spans)
      .u64("cacheWriteReportedSpans", totals.cache_write_reported_spans)
      .u64("totalLlmSpans", totals.llm_spans)
      .u64("spanCount", totals.span_count)
      .plain_str("status", totals.status)
      .end_object();
}

// The members every span form shares after "kind": "name" … "toolName".
void write_identity(JsonWriter& w, const ConsoleSpan& s) {
  // All three span forms write these members after "kind", so changing them changes the trace,
  // steps and span-detail bodies together.
  w.str("name", s.name)
      .opt_str("spanName", s.span_name)
      .opt_str("displayName", s.display_name)
      .str("actorId", s.actor_id)
      .opt_str("agentName", s.agent_name)
      .opt_str("toolName", s.tool_name);
}

// `depth` comes from the caller's parent links, and `events` may be null, which writes an empty
// logEvents array.
void write_trace_span(JsonWriter& w, const ConsoleSpan& s, uint64_t depth, const std::vector<SpanLogEvent>* events) {
  w.begin_object()
      .id("id", s.span_id)
      .opt_id("parentId", s.parent_span_id)
      .opt_str("externalTraceId", s.external_trace_id)
      .opt_str("externalSpanId", s.external_span_id)
      .opt_str("externalParentSpanId", s.external_parent_span_id)
      .opt_str("externalSessionId", s.external_session_id)
      .plain_str("kind", s.kind);
  write_identity(w, s);
  // Nanoseconds become milliseconds by integer division, which truncates: 1999999 ns gives 1.
  w.u64("startMs", s.start_ns / 1000000)
      .u64("durMs", s.duration_ns / 1000000)
      .plain_str("status", s.status_word())
      .plain_str("lifecycle", s.lifecycle())
      .fixed("cost", s.cost(), kCostDecimals)
      .u64("inTok", s.input_tokens)
      .u64("outTok", s.output_tokens)
      .opt_u64("cacheReadTokens", s.cache_read_tokens)
      .opt_u64("cacheWriteTokens", s.cache_write_tokens)
      .opt_str("model", s.model)
      .u64("depth", depth);
  write_json_attrs(w, "attrs", s.attrs);
  write_log_events(w, "logEvents", events);
  w.end_object();
}

// The steps form carries no parent id, start, cost, depth or log events, but it adds the input and
// output texts.
void write_step(JsonWriter& w, const ConsoleSpan& s) {
  w.begin_object()
      .id("id", s.span_id)
      .opt_str("externalTraceId", s.external_trace_id)
      .opt_str("externalSpanId", s.external_span_id)
      .plain_str("kind", s.kind);
  write_identity(w, s);
  w.plain_str("status", s.status_word())
      .plain_str("lifecycle", s.lifecycle())
      .u64("durMs", s.duration_ns / 1000000)
      .u64("inTok", s.input_tokens)
      .u64("outTok", s.output_tokens)
      .opt_u64("cacheReadTokens", s.cache_read_tokens)
      .opt_u64("cacheWriteTokens", s.cache_write_tokens)
      .opt_str("model", s.model)
      .opt_str("input", s.input_text)
      .opt_str("output", s.output_text);
  write_json_attrs(w, "attrs", s.attrs);
  w.end_object();
}

void write_turn(JsonWriter& w, uint64_t session_id, const SessionTurn& turn, std::span<const ConsoleSpan> spans) {
  // Token counts and span count come from the turn record. Duration, cost, cache totals and status
  // are recomputed from the spans passed in.
  const TraceSpanTotals totals = trace_span_totals(spans);
  w.begin_object().id("traceId", turn.trace_id).id("sessionId", session_id).u64("turnIndex", turn.turn_index);
  if (turn.name) {
    // A given name goes through trunc. Without one, the label is built from turn_index + 1, so the
    // first turn (index 0) shows 1.
    w.str("name", trunc(*turn.name));
  } else {
    w.str("name", "第" + std::to_string(turn.turn_index + 1) + "轮");
  }
  w.u64("durMs", totals.duration_ms())
      .fixed("cost", totals.cost, kCostDecimals)
      .u64("inTok", turn.input_tokens)
      .u64("outTok", turn.output_tokens)
      .opt_u64("cacheReadTokens", totals.cache_read_total())
      .opt_u64("cacheWriteTokens", totals.cache_write_total())
      .u64("cacheReadReportedSpans", totals.cache_read_reported_spans)
      .u64("cacheWriteReportedSpans", totals.cache_write_reported_spans)
      .u64("totalLlmSpans", totals.llm_spans)
      .u64("spanCount", turn.span_count)
      .plain_str("status", totals.status)
      .end_object();
}

void write_log_event_list(JsonWriter& w, const std::vector<SpanLogEvent>& events) {
  w.begin_array();
  for (const SpanLogEvent& e : events) {
    // ts is written as a signed number and seq and eventType as unsigned ones, in this fixed
    // member order.
    w.begin_object().id("eventId", e.event_id).i64("ts", e.ts).u64("seq", e.seq).u64("eventType", e.event_type);
    write_json_string_list(w, "messages", e.messages);
    write_json_attrs(w, "attrs", e.attrs);
    w.end_object();
  }
  w.end_array();
}

// A span without log events renders [].
void write_log_events(JsonWriter& w, std::string_view name, const std::vector<SpanLogEvent>* events) {
  // The key is written before either branch, so the member is always present.
  w.key(name);
  if (events) {
    write_log_event_list(w, *events);
  } else {
    w.begin_array().end_array();
  }
}

}  // namespace

// This appends the bare array with no member name, for callers that build their own body.
void append_json_log_events(std::string& out, const std::vector<SpanLogEvent>& events) {
  JsonWriter w(out);
  write_log_event_list(w, events);
}

std::string json_log_events(const std::vector<SpanLogEvent>& events) {
  std::string out;
  append_json_log_events(out, events);
  return out;
}

std::string render_trace_json(uint64_t trace_id, std::span<const ConsoleSpan> spans,
                              const SpanLogEventMap& events) {
  std::string out;
  // The reserve estimates about 640 bytes per span plus the summary; it only avoids regrowth.
  out.reserve(512 + spans.size() * 640);
  JsonWriter w(out);
  w.begin_object();
  write_summary(w, trace_id, spans);
  w.begin_array("spans");
  // Parent links are built once for the whole trace, and each span's depth is then looked up from
  // them.
  const ParentLinks links = parent_links(spans);
  for (const ConsoleSpan& s : spans) {
    // Events are keyed by trace id and span id. A span with no entry gets null, which renders [].
    auto it = events.find(SpanKey{trace_id, s.span_id});
    write_trace_span(w, s, span_depth(links, s.span_id), it == events.end() ? nullptr : &it->second);
  }
  w.end_array().end_object();
  return out;
}

std::string render_steps_json(std::span<const ConsoleSpan> spans) {
  std::string out;
  // The 2 covers the brackets of an empty array.
  out.reserve(2 + spans.size() * 640);
  JsonWriter w(out);
  w.begin_array();
  // Spans are written in the order given, with no sorting or nesting here.
  for (const ConsoleSpan& s : spans) write_step(w, s);
  w.end_array();
  return out;
}

std::string render_span_detail_json(const ConsoleSpan& s, const std::vector<SpanLogEvent>* events) {
  std::string out;
  out.reserve(768);
  JsonWriter w(out);
  w.begin_object()
      .id("id", s.span_id)
      .opt_str("externalTraceId", s.external_trace_id)
      .opt_str("externalSpanId", s.external_span_id)
      .opt_str("externalParentSpanId", s.external_parent_span_id)
      .opt_str("externalSessionId", s.external_session_id);
  write_identity(w, s);
  // Span detail uses the long names inputTokens and outputTokens, where the trace and steps forms
  // use inTok and outTok.
  w.u64("inputTokens", s.input_tokens)
      .u64("outputTokens", s.output_tokens)
      .opt_u64("cacheReadTokens", s.cache_read_tokens)
      .opt_u64("cacheWriteTokens", s.cache_write_tokens)
      .opt_str("model", s.model)
      .opt_str("input", s.input_text)
      .opt_str("output", s.output_text);
  write_json_attrs(w, "attrs", s.attrs);
  write_log_events(w, "logEvents", events);
  w.end_object();
  return out;
}

std::string render_turns_json(uint64_t session_id, const SessionTimeline& timeline,
                              const std::map<uint64_t, std::vector<ConsoleSpan>>& trace_spans) {
  std::string out;
  out.reserve(2 + timeline.turns.size() * 400);
  JsonWriter w(out);
  w.begin_array();
  for (const SessionTurn& turn : timeline.turns) {
    // A turn whose trace has no spans here gets an empty span list. Its totals are then those of
    // no spans, while its own counts still come from the turn.
    auto it = trace_spans.find(turn.trace_id);
    std::span<const ConsoleSpan> spans;
    if (it != trace_spans.end()) spans = it->second;
    write_turn(w, session_id, turn, spans);
  }
  w.end_array();
  return out;
}

}  // namespace zr
