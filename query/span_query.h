// The vocabulary of span reads: what a read asks for (`SpanQuery`), the
// conditions an indexed read must match (`SearchFilter`) and what a read did
// (`ReadPlanStats`). Shared by the read models, the engine's span reader and
// the read routes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/span_fields.h"

namespace zr {

// Only spans of `trace_id` (when set), whose folded `tenant_id` equals
// `tenant_id` (when set), with an event time inside [start, end].
struct SpanQuery {
  std::optional<uint64_t> trace_id;
  std::optional<uint64_t> tenant_id;
  int64_t start = std::numeric_limits<int64_t>::min();
  int64_t end = std::numeric_limits<int64_t>::max();

  bool unbounded_in_time() const {
    return start == std::numeric_limits<int64_t>::min() && end == std::numeric_limits<int64_t>::max();
  }
  friend auto operator<=>(const SpanQuery&, const SpanQuery&) = default;
};

// Conditions of an indexed or filtered read. Texts compare byte for byte;
// `attrs` values are the compact JSON texts stored with the span.
struct SearchFilter {
  std::optional<uint64_t> trace_id;
  std::optional<int64_t> from;  // span's last event time >= from
  std::optional<int64_t> to;    // span's first event time <= to
  std::optional<uint64_t> tenant_id;
  OptStr external_trace_id;
  OptStr agent_name;
  OptStr tool_name;
  OptStr model;
  AttrMap attrs;
  std::optional<uint8_t> status;

  // Whether any member other than `trace_id` is set; only such a filter is
  // worth asking the filter index.
  bool narrows() const {
    return from || to || tenant_id || external_trace_id || agent_name || tool_name || model || status ||
           !attrs.empty();
  }
  friend auto operator<=>(const SearchFilter&, const SearchFilter&) = default;
};

// What one read did, written as the "readPlan" object of the read routes.
struct ReadPlanStats {
  std::optional<std::string> source;
  bool used_filter_index = false;
  std::optional<uint64_t> candidate_span_keys;
  uint64_t scanned_segments = 0;
  uint64_t point_lookup_segments = 0;
  uint64_t decoded_segment_rows = 0;
  uint64_t memtable_rows = 0;
  uint64_t index_bytes_read = 0;
  uint64_t data_bytes_read = 0;
  uint64_t indexes_validated = 0;
  uint64_t indexes_rebuilt = 0;
  uint64_t matched_spans = 0;
  std::optional<std::string> fallback_reason;
  std::vector<std::string> unsupported_attr_keys;
  std::optional<std::string> trace_fetch_source;
  std::optional<uint64_t> trace_fetch_span_count;
  std::optional<std::string> trace_fetch_fallback_reason;
  std::optional<uint64_t> rollup_pages_read;
  std::optional<uint64_t> rollup_pages_total;
};

}  // namespace zr
