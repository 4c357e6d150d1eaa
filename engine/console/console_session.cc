// Console session rows: title, order, status word and JSON; see
// console_session.h.
#include "engine/console/console_session.h"

#include <algorithm>
#include <cstdio>

#include "engine/ingest/json_write.h"

namespace zr {

namespace {

// Appends the decimal digits only; callers add any surrounding quotes themselves.
void append_u64(std::string& out, uint64_t v) { out += std::to_string(v); }

// An empty optional becomes the JSON literal null, so a session with no reported count stays
// distinct from one whose count is 0.
void append_opt_u64(std::string& out, const OptU64& v) {
  if (v) {
    append_u64(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

// Orders rows by descending session_id; stable_sort keeps rows with equal ids in their input
// order.
void sort_console_sessions(std::vector<ConsoleSession>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ConsoleSession& a, const ConsoleSession& b) { return a.session_id > b.session_id; });
}

// Linear in each count with separate rates, e.g. 1000 input and 1000 output tokens give 0.0008 +
// 0.004 = 0.0048.
double console_token_cost(uint64_t input_tokens, uint64_t output_tokens) {
  return static_cast<double>(input_tokens) * 0.0000008 + static_cast<double>(output_tokens) * 0.000004;
}

// error is checked first, so a row that is both in error and running reports "error".
const char* console_session_status(const ConsoleSession& row) {
  if (row.error) return "error";
  if (row.running) return "run";
  return "ok";
}

void append_console_session_json(std::string& out, const ConsoleSession& row) {
  // sessionId and firstTraceId are written as quoted strings, while the counts and startedAt
  // (which reuses session_id) are bare numbers.
  out += "{\"sessionId\":\"";
  append_u64(out, row.session_id);
  out += "\",\"externalSessionId\":";
  out += json_opt_str(row.external_session_id);
  out += ",\"title\":\"";
  append_json_escaped(out, row.title);
  out += "\",\"turnCount\":";
  append_u64(out, row.turn_count);
  char cost[64];
  // Three decimals, so the 0.0048 example above prints as 0.005.
  std::snprintf(cost, sizeof cost, "%.3f", console_token_cost(row.input_tokens, row.output_tokens));
  out += ",\"totalCost\":";
  out += cost;
  out += ",\"inputTokens\":";
  append_u64(out, row.input_tokens);
  out += ",\"outputTokens\":";
  append_u64(out, row.output_tokens);
  out += ",\"totalCacheReadTokens\":";
  append_opt_u64(out, row.cache_read_tokens);
  out += ",\"totalCacheWriteTokens\":";
  append_opt_u64(out, row.cache_write_tokens);
  out += ",\"cacheReadReportedSpans\":";
  append_u64(out, row.cache_read_reported_spans);
  out += ",\"cacheWriteReportedSpans\":";
  append_u64(out, row.cache_write_reported_spans);
  out += ",\"totalLlmSpans\":";
  append_u64(out, row.total_llm_spans);
  out += ",\"status\":\"";
  out += console_session_status(row);
  out += "\",\"startedAt\":";
  append_u64(out, row.session_id);
  out += ",\"firstTraceId\":\"";
  append_u64(out, row.first_trace_id);
  out += "\"}";
}

std::string console_session_json(const ConsoleSession& row) {
  std::string out;
  // Reserves room up front so a typical row is built with few reallocations.
  out.reserve(384);
  append_console_session_json(out, row);
  return out;
}

}  // namespace zr
