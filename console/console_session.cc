// Console session rows: title, order, status word and JSON; see
// console_session.h.
#include "console/console_session.h"

#include <algorithm>

#include "json/json_writer.h"

namespace zr {

// Rows from several sources come out newest first only if the whole combined list is sorted again,
// since this orders by session id alone.
void sort_console_sessions(std::vector<ConsoleSession>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ConsoleSession& a, const ConsoleSession& b) { return a.session_id > b.session_id; });
}

// Each count is converted to double before scaling, so 1,000,000 input and 100,000 output tokens
// give 0.8 + 0.4 = 1.2, which the JSON writes as 1.200.
double console_token_cost(uint64_t input_tokens, uint64_t output_tokens) {
  return static_cast<double>(input_tokens) * 0.0000008 + static_cast<double>(output_tokens) * 0.000004;
}

// Error is checked first, so a session with an erred span that is also still running reports
// "error", not "run".
const char* console_session_status(const ConsoleSession& row) {
  if (row.error) return "error";
  if (row.running) return "run";
  return "ok";
}

// id() writes sessionId and firstTraceId quoted, while startedAt writes the same session id
// through u64 as a bare number.
void write_console_session_json(JsonWriter& w, const ConsoleSession& row) {
  w.begin_object()
      .id("sessionId", row.session_id)
      .opt_str("externalSessionId", row.external_session_id)
      .str("title", row.title)
      .u64("turnCount", row.turn_count)
      .fixed("totalCost", console_token_cost(row.input_tokens, row.output_tokens), 3)
      .u64("inputTokens", row.input_tokens)
      .u64("outputTokens", row.output_tokens)
      .opt_u64("totalCacheReadTokens", row.cache_read_tokens)
      .opt_u64("totalCacheWriteTokens", row.cache_write_tokens)
      .u64("cacheReadReportedSpans", row.cache_read_reported_spans)
      .u64("cacheWriteReportedSpans", row.cache_write_reported_spans)
      .u64("totalLlmSpans", row.total_llm_spans)
      .plain_str("status", console_session_status(row))
      .u64("startedAt", row.session_id)
      .id("firstTraceId", row.first_trace_id)
      .end_object();
}

std::string console_session_json(const ConsoleSession& row) {
  std::string out;
  // The 384-byte reserve is only a starting capacity; a long title or external id grows the string
  // as usual.
  out.reserve(384);
  JsonWriter w(out);
  write_console_session_json(w, row);
  return out;
}

}  // namespace zr
