// Shared pieces of the analytics answers; see analytics_json.h.
#include "api/handlers/analytics_json.h"

#include <algorithm>

#include "query/query_types.h"

namespace zr {

// Sorting and then removing adjacent repeats leaves each id once; empty input gives an empty
// vector.
std::vector<uint64_t> distinct_trace_ids(const std::vector<FoldedSpan>& spans) {
  std::vector<uint64_t> ids;
  ids.reserve(spans.size());
  for (const FoldedSpan& s : spans) ids.push_back(s.trace_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void write_plan_members(JsonWriter& w, const ReadPlanStats& stats) {
  w.u64("scannedSpans", stats.scanned_segments).raw("readPlan", json_read_plan(stats));
}

// Written in the order total, cursor, limit, after "items".
void write_paging_members(JsonWriter& w, uint64_t total, uint64_t cursor, uint64_t limit) {
  w.u64("total", total).u64("cursor", cursor).u64("limit", limit);
}

}  // namespace zr
