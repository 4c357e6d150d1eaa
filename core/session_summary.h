// The session summary rule shared by every index that lists sessions: the
// write path's session index and the trace rollup count a session's spans
// in their own ways, then turn the counts into one summary row here, so the
// title fallback and the optional cache totals cannot drift apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/span_fields.h"

namespace zr {

// What a session's spans add up to, however they were counted.
struct SessionCounts {
  OptStr external_session_id;  // of the first span (in span-key order) that has one
  std::string_view title;      // the first non-empty agent name, or empty
  uint64_t turn_count = 0;     // distinct trace ids
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;   // sum over the spans that reported it
  uint64_t cache_write_tokens = 0;  // sum over the spans that reported it
  uint64_t cache_read_reported_spans = 0;
  uint64_t cache_write_reported_spans = 0;
  uint64_t llm_spans = 0;
  uint64_t error_spans = 0;    // spans with a non-zero status
  uint64_t running_spans = 0;  // spans started and not ended
  uint64_t first_trace_id = 0;
};

// The title a session list shows: the aggregated title when non-empty, else
// "会话 {id}" with the decimal session id.
inline std::string session_title(uint64_t session_id, std::string_view aggregated_title) {
  if (!aggregated_title.empty()) return std::string(aggregated_title);
  return "会话 " + std::to_string(session_id);
}

// Fills a summary row (any type with the summary's member names) from the
// counts: cache totals are present only when some span reported them, the
// error and running flags say whether any span was.
template <typename Row>
Row session_summary_row(uint64_t session_id, const SessionCounts& c) {
  Row row;
  row.session_id = session_id;
  row.external_session_id = c.external_session_id;
  row.title = session_title(session_id, c.title);
  row.turn_count = c.turn_count;
  row.input_tokens = c.input_tokens;
  row.output_tokens = c.output_tokens;
  if (c.cache_read_reported_spans > 0) row.cache_read_tokens = c.cache_read_tokens;
  if (c.cache_write_reported_spans > 0) row.cache_write_tokens = c.cache_write_tokens;
  row.cache_read_reported_spans = c.cache_read_reported_spans;
  row.cache_write_reported_spans = c.cache_write_reported_spans;
  row.total_llm_spans = c.llm_spans;
  row.error = c.error_spans > 0;
  row.running = c.running_spans > 0;
  row.first_trace_id = c.first_trace_id;
  return row;
}

}  // namespace zr
