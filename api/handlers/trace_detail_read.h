// The read behind GET /v1/traces/{id} in one pass: the trace's stored events
// are fetched once per segment (point reads through the key index) and
// serve both the folded spans and the spans' log events, instead of a span
// read followed by a second read of the same records for their log lines.
// It answers exactly what the two separate reads (console_trace_spans_for_-
// tenant, then log_events_for_trace_keys_with_stats) answer; when it cannot
// take the fast path it says so and the caller makes the two reads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/span_fields.h"
#include "console/span_log_events.h"
#include "api/handlers/console_span.h"
#include "manifest/current.h"

namespace zr {

class EngineAccess;

struct TraceDetailRead {
  // By span id, laid out one after another. The trace view shows no input
  // or output texts, so they are not read: both are always absent here.
  std::vector<ConsoleSpan> spans;
  SpanLogEventMap events;          // log events of those spans
};

// Nothing when the trace has no filter-index candidates (the caller's span
// read then decides between "no such trace" and a scan) or when a segment
// cannot be read through its key index.
std::optional<TraceDetailRead> read_trace_detail(EngineAccess& engine, const Snapshot& snapshot,
                                                 uint64_t trace_id, OptU64 tenant);

}  // namespace zr
