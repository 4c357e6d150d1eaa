// Read-plan JSON and reciprocal rank fusion.
#include "engine/query/query_types.h"

#include <algorithm>
#include <map>

#include "engine/ingest/json_write.h"

namespace zr {
namespace {

// Writes the value in decimal, or the JSON literal null when it is absent, so an unset counter
// still keeps its key.
void append_opt_u64(std::string& out, const std::optional<uint64_t>& v) {
  out.append(v ? std::to_string(*v) : "null");
}

}  // namespace

// Appends every field in a fixed order, so the output always has the same keys; texts go through
// json_escape or json_opt_str, counters are written in decimal.
std::string json_read_plan(const ReadPlanStats& s) {
  std::string out;
  out.reserve(512);
  out.append("{\"source\":\"");
  // An explicit source wins; otherwise it follows used_filter_index, so false gives "scan".
  out.append(s.source ? *s.source : (s.used_filter_index ? "filter_index" : "scan"));
  out.append("\",\"usedFilterIndex\":");
  out.append(s.used_filter_index ? "true" : "false");
  out.append(",\"candidateSpanKeys\":");
  append_opt_u64(out, s.candidate_span_keys);
  out.append(",\"scannedSegments\":" + std::to_string(s.scanned_segments));
  out.append(",\"pointLookupSegments\":" + std::to_string(s.point_lookup_segments));
  out.append(",\"decodedSegmentRows\":" + std::to_string(s.decoded_segment_rows));
  out.append(",\"indexBytesRead\":" + std::to_string(s.index_bytes_read));
  out.append(",\"dataBytesRead\":" + std::to_string(s.data_bytes_read));
  out.append(",\"indexesValidated\":" + std::to_string(s.indexes_validated));
  out.append(",\"indexesRebuilt\":" + std::to_string(s.indexes_rebuilt));
  out.append(",\"matchedSpans\":" + std::to_string(s.matched_spans));
  out.append(",\"fallbackReason\":");
  out.append(json_opt_str(s.fallback_reason));
  // Each key is escaped and quoted, with commas only between elements, so an empty list gives [].
  out.append(",\"unsupportedAttrKeys\":[");
  for (size_t i = 0; i < s.unsupported_attr_keys.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    out.append(json_escape(s.unsupported_attr_keys[i]));
    out.push_back('"');
  }
  out.append("],\"traceFetchSource\":");
  out.append(json_opt_str(s.trace_fetch_source));
  out.append(",\"traceFetchSpanCount\":");
  append_opt_u64(out, s.trace_fetch_span_count);
  out.append(",\"traceFetchFallbackReason\":");
  out.append(json_opt_str(s.trace_fetch_fallback_reason));
  out.append(",\"rollupPagesRead\":");
  append_opt_u64(out, s.rollup_pages_read);
  out.append(",\"rollupPagesTotal\":");
  append_opt_u64(out, s.rollup_pages_total);
  out.push_back('}');
  return out;
}

// A key at zero-based position i of a list gains 1/(i+1+k), summed over every list it appears in,
// repeats included. With k=60, a key first in one list and second in another scores 1/61+1/62,
// about 0.0325.
std::vector<std::pair<SpanKey, float>> rrf_fuse(const std::vector<std::vector<SpanKey>>& lists, float k) {
  std::map<SpanKey, float> scores;  // ascending key order for the stable sort
  for (const auto& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      scores[list[i]] += 1.0f / (static_cast<float>(i + 1) + k);
    }
  }
  std::vector<std::pair<SpanKey, float>> out(scores.begin(), scores.end());
  // Highest score first; equal scores keep the map's ascending key order because the sort is
  // stable.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace zr
