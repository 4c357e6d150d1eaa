// Trace search page and trace list answers; see trace_search_render.h.
#include "api/handlers/trace_search_render.h"

#include <algorithm>

#include "api/handlers/span_json.h"

namespace zr {

// Sorts positions rather than spans, then writes the slice [begin, end) of that order as items.
std::string trace_search_page_json(TraceSearchRead& read) {
  const std::vector<uint32_t> order = trace_search_order(read.spans, read.sort);
  const uint64_t total = read.spans.size();
  // The page is clamped to the spans. Total 120, cursor 100 and limit 50 give begin 100 and end
  // 120. A cursor past the end gives empty items while "cursor" echoes the requested value.
  const uint64_t begin = std::min(read.cursor, total);
  const uint64_t end = begin + std::min(read.limit, total - begin);
  std::string out;
  // 512 bytes per item is only an estimate; the string still grows when items are larger.
  out.reserve(128 + (end - begin) * 512);
  JsonWriter w(out);
  w.begin_object().begin_array("items");
  for (uint64_t i = begin; i < end; ++i) write_trace_search_item_json(w, read.spans[order[i]]);
  w.end_array()
      .u64("total", total)
      .u64("cursor", read.cursor)
      .u64("limit", read.limit)
      .u64("scannedSpans", read.stats.scanned_segments)
      .raw("readPlan", json_read_plan(read.stats))
      .end_object();
  return out;
}

std::string traces_list_json(const std::vector<TraceSummary>& traces) {
  std::string out;
  // About 400 bytes per summary plus the two brackets; an empty list is written as [].
  out.reserve(traces.size() * 400 + 2);
  JsonWriter w(out);
  w.begin_array();
  for (const TraceSummary& t : traces) {
    w.begin_object()
        .u64("trace_id", t.trace_id)
        .opt_str("external_trace_id", t.external_trace_id)
        .u64("span_count", t.span_count)
        .u64("total_duration_ns", t.total_duration_ns)
        .u64("max_duration_ns", t.max_duration_ns)
        .u64("error_count", t.error_count)
        .u64("total_input_tokens", t.total_input_tokens)
        .u64("total_output_tokens", t.total_output_tokens)
        .opt_u64("total_cache_read_tokens", t.total_cache_read_tokens)
        .opt_u64("total_cache_write_tokens", t.total_cache_write_tokens)
        .u64("cache_read_reported_spans", t.cache_read_reported_spans)
        .u64("cache_write_reported_spans", t.cache_write_reported_spans)
        .u64("total_llm_spans", t.total_llm_spans)
        .end_object();
  }
  w.end_array();
  return out;
}

}  // namespace zr
