// The answers of POST /v1/trace-search and GET /v1/traces, written with
// JsonWriter.
#pragma once

#include <string>
#include <vector>

#include "query/query_types.h"
#include "api/handlers/trace_search_reads.h"

namespace zr {

// Sorts the read's spans by its sort word, then answers one page:
// {"items":[…],"total":N,"cursor":C,"limit":L,"scannedSpans":S,"readPlan":{…}}
// with "total" the spans before paging and "scannedSpans" the plan's scanned
// segment count.
std::string trace_search_page_json(TraceSearchRead& read);

// [{"trace_id":…,"external_trace_id":…,"span_count":…,"total_duration_ns":…,
//   "max_duration_ns":…,"error_count":…,"total_input_tokens":…,
//   "total_output_tokens":…,"total_cache_read_tokens":…,
//   "total_cache_write_tokens":…,"cache_read_reported_spans":…,
//   "cache_write_reported_spans":…,"total_llm_spans":…},…]
std::string traces_list_json(const std::vector<TraceSummary>& traces);

}  // namespace zr
