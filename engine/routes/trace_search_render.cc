// Trace search page and trace list answers; see trace_search_render.h.
#include "engine/routes/trace_search_render.h"

#include <algorithm>

#include "engine/routes/span_json.h"

namespace zr {

// Builds one page by first sorting every span, then taking positions [begin, end) of that order;
// for example, total 10, cursor 8 and limit 5 give begin 8 and end 10, and a cursor past the total
// gives an empty items array. Computing end as begin plus min(limit, total - begin) keeps a huge
// limit from overflowing.
std::string trace_search_page_json(TraceSearchRead& read) {
  // Page positions count in this sort order, so the cursor indexes the order and not read.spans
  // directly.
  const std::vector<uint32_t> order = trace_search_order(read.spans, read.sort);
  const uint64_t total = read.spans.size();
  const uint64_t begin = std::min(read.cursor, total);
  const uint64_t end = begin + std::min(read.limit, total - begin);
  std::string out;
  // A size guess of about 512 bytes per item, to limit reallocation while appending.
  out.reserve(128 + (end - begin) * 512);
  out.append("{\"items\":[");
  for (uint64_t i = begin; i < end; ++i) {
    if (i != begin) out.push_back(',');
    append_trace_search_item_json(out, read.spans[order[i]]);
  }
  out.append("],\"total\":");
  out.append(std::to_string(total));
  out.append(",\"cursor\":");
  // Echoes the requested cursor, not the clamped begin.
  out.append(std::to_string(read.cursor));
  out.append(",\"limit\":");
  out.append(std::to_string(read.limit));
  out.append(",\"scannedSpans\":");
  out.append(std::to_string(read.stats.scanned_segments));
  out.append(",\"readPlan\":");
  out.append(json_read_plan(read.stats));
  out.push_back('}');
  return out;
}

// Emits one object per summary in the given order, with snake_case member names, unlike the
// camelCase page answer above.
std::string traces_list_json(const std::vector<TraceSummary>& traces) {
  std::string out = "[";
  out.reserve(traces.size() * 400 + 2);
  for (size_t i = 0; i < traces.size(); ++i) {
    const TraceSummary& t = traces[i];
    if (i) out.push_back(',');
    out.append("{\"trace_id\":");
    out.append(std::to_string(t.trace_id));
    out.append(",\"external_trace_id\":");
    append_opt_json_str(out, t.external_trace_id);
    out.append(",\"span_count\":");
    out.append(std::to_string(t.span_count));
    out.append(",\"total_duration_ns\":");
    out.append(std::to_string(t.total_duration_ns));
    out.append(",\"max_duration_ns\":");
    out.append(std::to_string(t.max_duration_ns));
    out.append(",\"error_count\":");
    out.append(std::to_string(t.error_count));
    out.append(",\"total_input_tokens\":");
    out.append(std::to_string(t.total_input_tokens));
    out.append(",\"total_output_tokens\":");
    out.append(std::to_string(t.total_output_tokens));
    out.append(",\"total_cache_read_tokens\":");
    // The two cache token totals are optional and go through the optional-number writer, while the
    // other counts are always written as numbers.
    append_opt_u64_number(out, t.total_cache_read_tokens);
    out.append(",\"total_cache_write_tokens\":");
    append_opt_u64_number(out, t.total_cache_write_tokens);
    out.append(",\"cache_read_reported_spans\":");
    out.append(std::to_string(t.cache_read_reported_spans));
    out.append(",\"cache_write_reported_spans\":");
    out.append(std::to_string(t.cache_write_reported_spans));
    out.append(",\"total_llm_spans\":");
    out.append(std::to_string(t.total_llm_spans));
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace zr
