// Types of span reads shared by the engine's query operations and the read
// routes: what one fold read did, a trace in a listing, search hits and
// scored spans, plus the read-plan JSON and rank fusion.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fold.h"
#include "util/saturating.h"
#include "core/ids.h"
#include "query/span_query.h"

namespace zr {

struct MemRow;
struct WalRecord;

// Projection masks handed to segment reads.
inline constexpr uint32_t kProjectAll = 0x1FFFFF;
inline constexpr uint32_t kProjectListTraces = 0x18811B;
inline constexpr uint32_t kProjectTenantBit = 0x4000;

struct FoldReadStats {
  uint64_t scanned_segments = 0;
  uint64_t point_lookup_segments = 0;
  uint64_t decoded_segment_rows = 0;
  uint64_t memtable_rows = 0;
  uint64_t index_bytes_read = 0;  // saturating
  uint64_t data_bytes_read = 0;   // saturating
  uint64_t indexes_validated = 0;
  uint64_t indexes_rebuilt = 0;

  // Adds what another read cost.
  void add(const FoldReadStats& o) {
    scanned_segments = saturating_add(scanned_segments, o.scanned_segments);
    point_lookup_segments = saturating_add(point_lookup_segments, o.point_lookup_segments);
    decoded_segment_rows = saturating_add(decoded_segment_rows, o.decoded_segment_rows);
    memtable_rows = saturating_add(memtable_rows, o.memtable_rows);
    index_bytes_read = saturating_add(index_bytes_read, o.index_bytes_read);
    data_bytes_read = saturating_add(data_bytes_read, o.data_bytes_read);
    indexes_validated = saturating_add(indexes_validated, o.indexes_validated);
    indexes_rebuilt = saturating_add(indexes_rebuilt, o.indexes_rebuilt);
  }
};

// How a span read of candidate keys fetches its events. The defaults are
// those of every indexed span read; trace detail asks for less (no texts,
// no segment whose key index rules the keys out, no full-scan fallback) and
// looks at the events it reads for their log lines.
struct CandidateReadOptions {
  bool with_texts = true;          // decode input and output texts
  bool skip_known_misses = false;  // ask the store which segments hold none of the keys
  // A segment that a point read cannot serve declines the whole read
  // instead of being read from its fold.
  bool point_reads_only = false;
  // Called with every live segment record the read folds, and with every
  // memtable row it folds (under the memtable lock: copy what you keep).
  std::function<void(const WalRecord&)> on_segment_record;
  std::function<void(const MemRow&)> on_memtable_row;
};

// The folded spans of a candidate read and its costs, or that it declined
// (only with point_reads_only).
struct CandidateFold {
  std::vector<FoldedSpan> spans;
  FoldReadStats stats;
  bool declined = false;
};

struct TraceSummary {
  uint64_t trace_id = 0;
  OptStr external_trace_id;
  uint64_t span_count = 0;
  uint64_t total_duration_ns = 0;
  uint64_t max_duration_ns = 0;
  uint64_t error_count = 0;
  uint64_t total_input_tokens = 0;
  uint64_t total_output_tokens = 0;
  OptU64 total_cache_read_tokens;
  OptU64 total_cache_write_tokens;
  uint64_t cache_read_reported_spans = 0;
  uint64_t cache_write_reported_spans = 0;
  uint64_t total_llm_spans = 0;
};

// A ranked search hit: a span key and its score.
struct SearchHit {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  float score = 0;
  SpanKey key() const { return SpanKey{trace_id, span_id}; }
};

using ScoredSpan = std::pair<FoldedSpan, float>;
using ScoredSpans = std::vector<ScoredSpan>;

// The "readPlan" object, members in their fixed order.
std::string json_read_plan(const ReadPlanStats& stats);

// Reciprocal rank fusion: each key at 0-based position i of a list gains
// 1 / (i + 1 + k); keys sorted by score descending, ties by ascending key.
std::vector<std::pair<SpanKey, float>> rrf_fuse(const std::vector<std::vector<SpanKey>>& lists, float k);

}  // namespace zr
