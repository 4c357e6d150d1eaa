// The response bodies of the trace detail views, written from their fixed
// templates: the trace (summary and span tree with log events), the flat
// step list, one span with its log events, a session's turns, and the log
// event list they share. Pure functions of spans already read and laid out.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "console/session_timeline.h"
#include "console/span_log_events.h"
#include "api/handlers/console_span.h"

namespace zr {

// [] for no events; otherwise, per event,
// {"eventId":"…","ts":…,"seq":…,"eventType":…,"messages":[…],"attrs":{…}}.
void append_json_log_events(std::string& out, const std::vector<SpanLogEvent>& events);
std::string json_log_events(const std::vector<SpanLogEvent>& events);

// {"summary":{…},"spans":[…]}: `spans` are the trace's spans in trace order
// (console_spans_in_trace_order), `events` their log events by span key.
std::string render_trace_json(uint64_t trace_id, std::span<const ConsoleSpan> spans,
                              const SpanLogEventMap& events);

// The JSON array of the steps view, one object per span in trace order.
std::string render_steps_json(std::span<const ConsoleSpan> spans);

// One span with its log events (null `events` renders []).
std::string render_span_detail_json(const ConsoleSpan& span, const std::vector<SpanLogEvent>* events);

// The JSON array of a session's turns; `trace_spans` holds each turn trace's
// spans (a turn whose trace is missing there gets the totals of no spans).
std::string render_turns_json(uint64_t session_id, const SessionTimeline& timeline,
                              const std::map<uint64_t, std::vector<ConsoleSpan>>& trace_spans);

}  // namespace zr
