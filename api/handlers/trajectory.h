// The trajectory view of one trace: its spans, already in trajectory order
// (roots first, sort_spans_for_trajectory), as steps with stable keys, the
// trace's signature (its step keys joined), a summary object and the full
// trajectory object. A step key depends only on the folded span, never on
// the order its events arrived in, so equal traces give equal signatures.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/fold.h"
#include "api/handlers/span_counters.h"

namespace zr {

// "tool" with a tool name; else "llm" with a model; else "agent" with an
// agent name; else "span".
const char* trajectory_step_kind(const FoldedSpan& span);

// kind|folded name|tool name|model|status: each part with every '>' and '|'
// turned into '/', absent parts empty, so a key always has four '|'.
std::string trajectory_step_key(const FoldedSpan& span);

// The step keys of the spans in order, joined with '>'.
std::string trajectory_signature(std::span<const FoldedSpan> spans);

// The totals a trajectory summary and a trajectory group count.
struct TrajectoryTotals {
  uint64_t span_count = 0;
  uint64_t event_count = 0;  // saturating
  u128 duration_ns = 0;      // present durations
  TokenCounters tokens;
  bool error = false;  // some span has a present non-zero status

  void add(const FoldedSpan& span);
};

// Whether the trace has a failure: a span with a present non-zero status, or
// a "validation_status" attribute whose label is exactly error, fail or
// failed.
bool trajectory_has_failure(std::span<const FoldedSpan> spans);

// The summary of a non-empty span list:
// {"traceId":"…","externalTraceId":…,"sessionId":…,"externalSessionId":…,
//  "status":"error"|"ok","spanCount":…,"eventCount":…,"durationNs":"…",
//  "inputTokens":…,…,"totalLlmSpans":…,"projectId":…,"taskFingerprint":…,
//  "loopId":…,"skill":…,"mode":…,"validationStatus":…,"signature":"…"}
// Writes nothing for an empty list.
void write_trace_trajectory_summary_json(JsonWriter& w, std::span<const FoldedSpan> spans);
std::string trace_trajectory_summary_json(std::span<const FoldedSpan> spans);

// [{"index":…,"spanId":"…","externalSpanId":…,"parentSpanId":…,"kind":"…",
//   "name":"…","spanName":…,"displayName":…,"agentName":…,"toolName":…,
//   "model":…,"status":…,"durationNs":…,"inputTokens":…,"outputTokens":…,
//   "cacheReadTokens":…,"cacheWriteTokens":…,"key":"…"},…]
void write_trajectory_steps_json(JsonWriter& w, std::span<const FoldedSpan> spans);
std::string trajectory_steps_json(std::span<const FoldedSpan> spans);

// {"summary":{…},"steps":[…]}
void write_trace_trajectory_json(JsonWriter& w, std::span<const FoldedSpan> spans);

}  // namespace zr
