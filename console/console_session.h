// ConsoleSession: one session as the console lists it (totals over the
// session's spans), the order in which session lists are returned, and the
// session JSON object written by the session list route. The session index,
// its temporary per-tenant copies and the trace rollup all produce these rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_summary.h"
#include "core/span_fields.h"
#include "json/json_writer.h"

namespace zr {

struct ConsoleSession {
  uint64_t session_id = 0;
  OptStr external_session_id;
  std::string title;  // never empty: see session_title
  uint64_t turn_count = 0;  // distinct traces
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  OptU64 cache_read_tokens;   // present when at least one span reported it
  OptU64 cache_write_tokens;  // likewise
  uint64_t cache_read_reported_spans = 0;
  uint64_t cache_write_reported_spans = 0;
  uint64_t total_llm_spans = 0;
  bool error = false;    // some span has a non-zero status
  bool running = false;  // some span started and has not ended
  uint64_t first_trace_id = 0;

  bool operator==(const ConsoleSession&) const = default;
};


// The console order of session lists: session id descending. Stable, so rows
// with equal ids (which a well-formed list never has) keep their order.
void sort_console_sessions(std::vector<ConsoleSession>& rows);

// Model-price estimate: input × 0.0000008 + output × 0.000004.
double console_token_cost(uint64_t input_tokens, uint64_t output_tokens);

// "error" when any span erred, else "run" when any span is running, else "ok".
const char* console_session_status(const ConsoleSession& row);

// Appends the session JSON object:
// {"sessionId":"…","externalSessionId":…,"title":"…","turnCount":…,
//  "totalCost":…,"inputTokens":…,"outputTokens":…,"totalCacheReadTokens":…,
//  "totalCacheWriteTokens":…,"cacheReadReportedSpans":…,
//  "cacheWriteReportedSpans":…,"totalLlmSpans":…,"status":"…",
//  "startedAt":…,"firstTraceId":"…"}
// "startedAt" repeats the session id as a bare number (sessions carry no
// start time of their own); the cost has exactly three decimals.
void write_console_session_json(JsonWriter& w, const ConsoleSession& row);
std::string console_session_json(const ConsoleSession& row);

}  // namespace zr
