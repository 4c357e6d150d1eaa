// Shared pieces of the analytics answers; see analytics_json.h.
#include "engine/routes/analytics_json.h"

#include <algorithm>

#include "engine/query/query_types.h"

namespace zr {

// Sorts, then removes adjacent duplicates: trace ids 7, 3, 7 give 3, 7, and no spans give an empty
// list.
std::vector<uint64_t> distinct_trace_ids(const std::vector<FoldedSpan>& spans) {
  std::vector<uint64_t> ids;
  ids.reserve(spans.size());
  for (const FoldedSpan& s : spans) ids.push_back(s.trace_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The scannedSpans member carries the segment count from stats.scanned_segments.
void append_plan_members(std::string& out, const ReadPlanStats& stats) {
  out.append(",\"scannedSpans\":");
  out.append(std::to_string(stats.scanned_segments));
  out.append(",\"readPlan\":");
  out.append(json_read_plan(stats));
}

// Begins with ']' to end the caller's items array; the caller still writes the closing '}'.
void append_paging_members(std::string& out, uint64_t total, uint64_t cursor, uint64_t limit) {
  out.append("],\"total\":");
  out.append(std::to_string(total));
  out.append(",\"cursor\":");
  out.append(std::to_string(cursor));
  out.append(",\"limit\":");
  out.append(std::to_string(limit));
}

}  // namespace zr
