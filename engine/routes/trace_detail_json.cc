// Trace, steps, span-detail and turns bodies; see trace_detail_json.h.
#include "engine/routes/trace_detail_json.h"

#include <string_view>

#include "engine/http/request_helpers.h"
#include "engine/ingest/json_write.h"
#include "engine/routes/span_json.h"
#include "engine/routes/trace_detail_spans.h"

namespace zr {

namespace {

// Bare decimal. The quoted form below is for ids; the bare one is for counts, milliseconds and
// depth.
void append_u64(std::string& out, uint64_t v) { out += std::to_string(v); }

void append_quoted_u64(std::string& out, uint64_t v) {
  out.push_back('"');
  append_u64(out, v);
  out.push_back('"');
}

// Escapes and quotes a text that is always present; optional texts go through append_opt_json_str.
void append_escaped_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

// `null` or the decimal number in quotes.
void append_opt_quoted_u64(std::string& out, const OptU64& v) {
  if (v) {
    append_quoted_u64(out, *v);
  } else {
    out += "null";
  }
}

// Totals come from trace_span_totals over all spans, and name comes from trace_display_name.
// externalTraceId is taken from the first span, in the given order, that carries one, and is null
// when none does.
void append_summary(std::string& out, uint64_t trace_id, std::span<const ConsoleSpan> spans) {
  const TraceSpanTotals totals = trace_span_totals(spans);
  // A pointer rather than a copy; it points into spans and is read while spans is still in scope.
  const OptStr* external_trace_id = nullptr;
  for (const ConsoleSpan& s : spans) {
    if (s.external_trace_id) {
      external_trace_id = &s.external_trace_id;
      break;
    }
  }
  out += "{\"traceId\":";
  append_quoted_u64(out, trace_id);
  out += ",\"externalTraceId\":";
  // An empty OptStr() writes null when no span had an external trace id.
  append_opt_json_str(out, external_trace_id ? *external_trace_id : OptStr());
  out += ",\"name\":";
  append_escaped_quoted(out, trace_display_name(spans));
  out += ",\"durMs\":";
  append_u64(out, totals.duration_ms());
  out += ",\"cost\":";
  append_cost(out, totals.cost);
  out += ",\"totalCacheReadTokens\":";
  append_opt_u64_number(out, totals.cache_read_total());
  out += ",\"totalCacheWriteTokens\":";
  append_opt_u64_number(out, totals.cache_write_total());
  out += ",\"cacheReadReportedSpans\":";
  append_u64(out, totals.cache_read_reported_spans);
  out += ",\"cacheWriteReportedSpans\":";
  append_u64(out, totals.cache_write_reported_spans);
  out += ",\"totalLlmSpans\":";
  append_u64(out, totals.llm_spans);
  out += ",\"spanCount\":";
  append_u64(out, totals.span_count);
  out += ",\"status\":\"";
  out += totals.status;
  out += "\"}";
}

// The members every span form shares after "kind": "name" … "toolName".
void append_identity(std::string& out, const ConsoleSpan& s) {
  out += ",\"name\":";
  append_escaped_quoted(out, s.name);
  out += ",\"spanName\":";
  append_opt_json_str(out, s.span_name);
  out += ",\"displayName\":";
  append_opt_json_str(out, s.display_name);
  out += ",\"actorId\":";
  append_escaped_quoted(out, s.actor_id);
  out += ",\"agentName\":";
  append_opt_json_str(out, s.agent_name);
  out += ",\"toolName\":";
  append_opt_json_str(out, s.tool_name);
}

// Full span form of the trace body. Depth comes from the caller, a null events pointer writes an
// empty logEvents array, and start and duration are in whole milliseconds.
void append_trace_span(std::string& out, const ConsoleSpan& s, uint64_t depth,
                       const std::vector<SpanLogEvent>* events) {
  out += "{\"id\":";
  append_quoted_u64(out, s.span_id);
  out += ",\"parentId\":";
  append_opt_quoted_u64(out, s.parent_span_id);
  out += ",\"externalTraceId\":";
  append_opt_json_str(out, s.external_trace_id);
  out += ",\"externalSpanId\":";
  append_opt_json_str(out, s.external_span_id);
  out += ",\"externalParentSpanId\":";
  append_opt_json_str(out, s.external_parent_span_id);
  out += ",\"externalSessionId\":";
  append_opt_json_str(out, s.external_session_id);
  out += ",\"kind\":\"";
  out += s.kind;
  out += '"';
  append_identity(out, s);
  out += ",\"startMs\":";
  // Integer division truncates: 1,999,999 ns becomes 1 ms, and anything under 1,000,000 ns becomes
  // 0.
  append_u64(out, s.start_ns / 1000000);
  out += ",\"durMs\":";
  append_u64(out, s.duration_ns / 1000000);
  out += ",\"status\":\"";
  out += s.status_word();
  out += "\",\"lifecycle\":\"";
  out += s.lifecycle();
  out += "\",\"cost\":";
  append_cost(out, s.cost());
  out += ",\"inTok\":";
  append_u64(out, s.input_tokens);
  out += ",\"outTok\":";
  append_u64(out, s.output_tokens);
  out += ",\"cacheReadTokens\":";
  append_opt_u64_number(out, s.cache_read_tokens);
  out += ",\"cacheWriteTokens\":";
  append_opt_u64_number(out, s.cache_write_tokens);
  out += ",\"model\":";
  append_opt_json_str(out, s.model);
  out += ",\"depth\":";
  append_u64(out, depth);
  out += ",\"attrs\":";
  append_json_attrs(out, s.attrs);
  out += ",\"logEvents\":";
  if (events) {
    append_json_log_events(out, *events);
  } else {
    out += "[]";
  }
  out += '}';
}

// Step form: like the trace span but without parent ids, session id, start, cost, depth or log
// events, and with the span's input and output texts.
void append_step(std::string& out, const ConsoleSpan& s) {
  out += "{\"id\":";
  append_quoted_u64(out, s.span_id);
  out += ",\"externalTraceId\":";
  append_opt_json_str(out, s.external_trace_id);
  out += ",\"externalSpanId\":";
  append_opt_json_str(out, s.external_span_id);
  out += ",\"kind\":\"";
  out += s.kind;
  out += '"';
  append_identity(out, s);
  out += ",\"status\":\"";
  out += s.status_word();
  out += "\",\"lifecycle\":\"";
  out += s.lifecycle();
  out += "\",\"durMs\":";
  append_u64(out, s.duration_ns / 1000000);
  out += ",\"inTok\":";
  append_u64(out, s.input_tokens);
  out += ",\"outTok\":";
  append_u64(out, s.output_tokens);
  out += ",\"cacheReadTokens\":";
  append_opt_u64_number(out, s.cache_read_tokens);
  out += ",\"cacheWriteTokens\":";
  append_opt_u64_number(out, s.cache_write_tokens);
  out += ",\"model\":";
  append_opt_json_str(out, s.model);
  out += ",\"input\":";
  append_opt_json_str(out, s.input_text);
  out += ",\"output\":";
  append_opt_json_str(out, s.output_text);
  out += ",\"attrs\":";
  append_json_attrs(out, s.attrs);
  out += '}';
}

// Mixes two sources. inTok, outTok and spanCount come from the turn. Duration, cost, cache totals,
// LLM span count and status come from totals over the spans passed in, which may be empty.
void append_turn(std::string& out, uint64_t session_id, const SessionTurn& turn,
                 std::span<const ConsoleSpan> spans) {
  const TraceSpanTotals totals = trace_span_totals(spans);
  out += "{\"traceId\":";
  append_quoted_u64(out, turn.trace_id);
  out += ",\"sessionId\":";
  append_quoted_u64(out, session_id);
  out += ",\"turnIndex\":";
  append_u64(out, turn.turn_index);
  out += ",\"name\":";
  if (turn.name) {
    append_escaped_quoted(out, trunc(*turn.name));
  } else {
    // Without a name, the label is built from turn_index + 1, so turn 0 gets the number 1.
    append_escaped_quoted(out, "第" + std::to_string(turn.turn_index + 1) + "轮");
  }
  out += ",\"durMs\":";
  append_u64(out, totals.duration_ms());
  out += ",\"cost\":";
  append_cost(out, totals.cost);
  out += ",\"inTok\":";
  append_u64(out, turn.input_tokens);
  out += ",\"outTok\":";
  append_u64(out, turn.output_tokens);
  out += ",\"cacheReadTokens\":";
  append_opt_u64_number(out, totals.cache_read_total());
  out += ",\"cacheWriteTokens\":";
  append_opt_u64_number(out, totals.cache_write_total());
  out += ",\"cacheReadReportedSpans\":";
  append_u64(out, totals.cache_read_reported_spans);
  out += ",\"cacheWriteReportedSpans\":";
  append_u64(out, totals.cache_write_reported_spans);
  out += ",\"totalLlmSpans\":";
  append_u64(out, totals.llm_spans);
  out += ",\"spanCount\":";
  append_u64(out, turn.span_count);
  out += ",\"status\":\"";
  out += totals.status;
  out += "\"}";
}

}  // namespace

// Each event becomes an object in vector order. eventId is quoted; ts, seq and eventType are bare
// numbers. An empty vector writes [].
void append_json_log_events(std::string& out, const std::vector<SpanLogEvent>& events) {
  out.push_back('[');
  for (size_t i = 0; i < events.size(); ++i) {
    const SpanLogEvent& e = events[i];
    if (i) out.push_back(',');
    out += "{\"eventId\":";
    append_quoted_u64(out, e.event_id);
    out += ",\"ts\":";
    out += std::to_string(e.ts);
    out += ",\"seq\":";
    append_u64(out, e.seq);
    out += ",\"eventType\":";
    append_u64(out, e.event_type);
    out += ",\"messages\":[";
    append_json_string_list(out, e.messages);
    out += "],\"attrs\":";
    append_json_attrs(out, e.attrs);
    out.push_back('}');
  }
  out.push_back(']');
}

std::string json_log_events(const std::vector<SpanLogEvent>& events) {
  std::string out;
  append_json_log_events(out, events);
  return out;
}

// Reserves 512 bytes plus 640 per span as a size guess. Parent links are built once, and each
// span's depth is looked up from them. Log events are found by (trace_id, span_id); a span without
// an entry writes an empty logEvents array.
std::string render_trace_json(uint64_t trace_id, std::span<const ConsoleSpan> spans,
                              const SpanLogEventMap& events) {
  std::string out;
  out.reserve(512 + spans.size() * 640);
  out += "{\"summary\":";
  append_summary(out, trace_id, spans);
  out += ",\"spans\":[";
  const ParentLinks links = parent_links(spans);
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i) out.push_back(',');
    auto it = events.find(SpanKey{trace_id, spans[i].span_id});
    append_trace_span(out, spans[i], span_depth(links, spans[i].span_id), it == events.end() ? nullptr : &it->second);
  }
  out += "]}";
  return out;
}

// A JSON array of step objects in span order; no spans give [].
std::string render_steps_json(std::span<const ConsoleSpan> spans) {
  std::string out;
  out.reserve(2 + spans.size() * 640);
  out.push_back('[');
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i) out.push_back(',');
    append_step(out, spans[i]);
  }
  out.push_back(']');
  return out;
}

// Detail form: no kind, status, timing or cost. Token counts are named inputTokens and
// outputTokens instead of inTok and outTok, and logEvents is handled as in the trace body.
std::string render_span_detail_json(const ConsoleSpan& s, const std::vector<SpanLogEvent>* events) {
  std::string out;
  out.reserve(768);
  out += "{\"id\":";
  append_quoted_u64(out, s.span_id);
  out += ",\"externalTraceId\":";
  append_opt_json_str(out, s.external_trace_id);
  out += ",\"externalSpanId\":";
  append_opt_json_str(out, s.external_span_id);
  out += ",\"externalParentSpanId\":";
  append_opt_json_str(out, s.external_parent_span_id);
  out += ",\"externalSessionId\":";
  append_opt_json_str(out, s.external_session_id);
  append_identity(out, s);
  out += ",\"inputTokens\":";
  append_u64(out, s.input_tokens);
  out += ",\"outputTokens\":";
  append_u64(out, s.output_tokens);
  out += ",\"cacheReadTokens\":";
  append_opt_u64_number(out, s.cache_read_tokens);
  out += ",\"cacheWriteTokens\":";
  append_opt_u64_number(out, s.cache_write_tokens);
  out += ",\"model\":";
  append_opt_json_str(out, s.model);
  out += ",\"input\":";
  append_opt_json_str(out, s.input_text);
  out += ",\"output\":";
  append_opt_json_str(out, s.output_text);
  out += ",\"attrs\":";
  append_json_attrs(out, s.attrs);
  out += ",\"logEvents\":";
  if (events) {
    append_json_log_events(out, *events);
  } else {
    out += "[]";
  }
  out.push_back('}');
  return out;
}

// One object per turn in timeline order, with spans looked up by the turn's trace id.
std::string render_turns_json(uint64_t session_id, const SessionTimeline& timeline,
                              const std::map<uint64_t, std::vector<ConsoleSpan>>& trace_spans) {
  std::string out;
  out.reserve(2 + timeline.turns.size() * 400);
  out.push_back('[');
  for (size_t i = 0; i < timeline.turns.size(); ++i) {
    const SessionTurn& turn = timeline.turns[i];
    if (i) out.push_back(',');
    auto it = trace_spans.find(turn.trace_id);
    // A turn whose trace has no entry in trace_spans keeps this empty span, so its totals cover no
    // spans.
    std::span<const ConsoleSpan> spans;
    if (it != trace_spans.end()) spans = it->second;
    append_turn(out, session_id, turn, spans);
  }
  out.push_back(']');
  return out;
}

}  // namespace zr
