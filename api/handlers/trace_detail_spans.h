// The span arithmetic behind the trace detail views, independent of storage:
// laying a trace's spans out one after another, the totals of a trace (its
// summary and each session turn), the depth of a span in its parent chain,
// and the trajectory order (roots first) that other trace views use.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/fold.h"
#include "api/handlers/console_span.h"

namespace zr {

// Parent links are followed at most this many times; a longer chain (a
// cycle) stops here.
inline constexpr uint64_t kMaxSpanDepth = 65;

// Sorts by span id ascending (stable) and converts in that order, each span
// starting at the sum of the durations of the spans before it (absent
// durations count 0; the sum saturates).
std::vector<ConsoleSpan> console_spans_in_trace_order(std::vector<FoldedSpan> spans);

// Totals over the spans of one trace, as the trace summary and the turn
// objects show them.
struct TraceSpanTotals {
  uint64_t duration_ns = 0;  // saturating sum
  double cost = 0;           // sum of the span costs, in span order
  uint64_t cache_read_tokens = 0;   // sum of the reported values (saturating)
  uint64_t cache_write_tokens = 0;  // sum of the reported values (saturating)
  uint64_t cache_read_reported_spans = 0;
  uint64_t cache_write_reported_spans = 0;
  uint64_t llm_spans = 0;
  uint64_t span_count = 0;
  // "error" if any span erred; else "run" if any span started and did not
  // end; else "incomplete" if any span lacks a start or an end; else "ok".
  const char* status = "ok";

  uint64_t duration_ms() const { return duration_ns / 1000000; }
  OptU64 cache_read_total() const { return cache_read_reported_spans ? OptU64(cache_read_tokens) : std::nullopt; }
  OptU64 cache_write_total() const {
    return cache_write_reported_spans ? OptU64(cache_write_tokens) : std::nullopt;
  }
};

TraceSpanTotals trace_span_totals(std::span<const ConsoleSpan> spans);

// The name a trace shows: its first span's display name when present and
// not blank after trimming white space, else its span name under the same
// test, else its display `name`. The chosen text is returned untrimmed.
// Empty for no spans.
std::string_view trace_display_name(std::span<const ConsoleSpan> spans);

// Span id → parent span id over one trace's spans (empty for a span
// without a parent).
using ParentLinks = std::unordered_map<uint64_t, OptU64>;

// The number of parent links followed from `span_id` while the current span
// is one of the linked spans, has a parent and that parent is one of them
// too, stopping after kMaxSpanDepth links. A parent outside the trace ends
// the walk without counting.
uint64_t span_depth(const ParentLinks& links, uint64_t span_id);

ParentLinks parent_links(std::span<const ConsoleSpan> spans);
ParentLinks parent_links(std::span<const FoldedSpan> spans);

// Orders one trace's spans for trajectory views: by (depth, span id)
// ascending, stable, depths computed within the list.
void sort_spans_for_trajectory(std::vector<FoldedSpan>& spans);

}  // namespace zr
