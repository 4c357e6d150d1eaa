// Read-plan JSON and reciprocal rank fusion.
#include "query/query_types.h"

#include <algorithm>
#include <map>

#include "json/json_writer.h"

namespace zr {

std::string json_read_plan(const ReadPlanStats& s) {
  std::string out;
  out.reserve(512);
  JsonWriter w(out);
  // When `source` is unset, "source" falls back to "filter_index" if the filter index was used and
  // to "scan" otherwise.
  w.begin_object()
      .plain_str("source", s.source ? *s.source : (s.used_filter_index ? "filter_index" : "scan"))
      .boolean("usedFilterIndex", s.used_filter_index)
      .opt_u64("candidateSpanKeys", s.candidate_span_keys)
      .u64("scannedSegments", s.scanned_segments)
      .u64("pointLookupSegments", s.point_lookup_segments)
      .u64("decodedSegmentRows", s.decoded_segment_rows)
      .u64("indexBytesRead", s.index_bytes_read)
      .u64("dataBytesRead", s.data_bytes_read)
      .u64("indexesValidated", s.indexes_validated)
      .u64("indexesRebuilt", s.indexes_rebuilt)
      .u64("matchedSpans", s.matched_spans)
      .opt_str("fallbackReason", s.fallback_reason)
      .begin_array("unsupportedAttrKeys");
  // Keys are written in the vector's order; duplicates are written again.
  for (const std::string& key : s.unsupported_attr_keys) w.str(key);
  w.end_array()
      .opt_str("traceFetchSource", s.trace_fetch_source)
      .opt_u64("traceFetchSpanCount", s.trace_fetch_span_count)
      .opt_str("traceFetchFallbackReason", s.trace_fetch_fallback_reason)
      .opt_u64("rollupPagesRead", s.rollup_pages_read)
      .opt_u64("rollupPagesTotal", s.rollup_pages_total)
      .end_object();
  return out;
}

std::vector<std::pair<SpanKey, float>> rrf_fuse(const std::vector<std::vector<SpanKey>>& lists, float k) {
  std::map<SpanKey, float> scores;  // ascending key order for the stable sort
  for (const auto& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      // Scores accumulate across lists and within a list, so a key listed twice in one list gains
      // both terms. With k = 60, a key first in one list and third in another scores 1/61 + 1/63 ≈
      // 0.0323.
      scores[list[i]] += 1.0f / (static_cast<float>(i + 1) + k);
    }
  }
  // The map already orders entries by ascending key, so the stable sort below keeps that order
  // among equal scores. No lists, or only empty ones, give an empty result.
  std::vector<std::pair<SpanKey, float>> out(scores.begin(), scores.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace zr
