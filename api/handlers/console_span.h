// ConsoleSpan: the display form of a folded span used by the trace, steps,
// span-detail and turns views. It fixes the span's display identity (name,
// actor and kind), its status and lifecycle words, its layout offset inside
// the trace and its model-price estimate, so every detail view shows a span
// the same way.
#pragma once

#include <cstdint>
#include <string>

#include "core/fold.h"
#include "core/span_fields.h"

namespace zr {

struct ConsoleSpan {
  OptU64 parent_span_id;
  OptU64 cache_read_tokens;
  OptU64 cache_write_tokens;
  std::string name;      // tool, agent or model name, else "span {id}"
  std::string actor_id;  // "tool:…", "agent:…", "model:…" or "span:{id}"
  OptStr external_trace_id;
  OptStr external_span_id;
  OptStr external_parent_span_id;
  OptStr external_session_id;
  OptStr span_name;
  OptStr display_name;
  OptStr agent_name;
  OptStr tool_name;
  OptStr model;
  OptStr input_text;
  OptStr output_text;
  const char* kind = "other";  // "tool", "agent", "llm" or "other"
  uint64_t span_id = 0;
  uint64_t start_ns = 0;  // layout offset inside the trace, chosen by the caller
  uint64_t duration_ns = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  AttrMap attrs;
  bool error = false;  // status present and non-zero
  bool started = false;
  bool ended = false;

  // "error" when the span erred; else, when it started, "ok" if it ended and
  // "run" if not; else "incomplete".
  const char* status_word() const;
  // "completed", "running", "orphan_end" or "incomplete" (the fold's words).
  const char* lifecycle() const;
  // input × 0.0000008 + output × 0.000004.
  double cost() const;
  // A model, non-zero token counts, or a reported cache count.
  bool is_llm() const;
};

// The display identity, first rule that applies: a tool name makes a "tool"
// span named after the tool; an agent name an "agent" span; no model an
// "other" span named "span {id}"; otherwise an "llm" span named after the
// model. `start_ns` is stored as given.
ConsoleSpan console_span_from_folded(const FoldedSpan& span, uint64_t start_ns);
ConsoleSpan console_span_from_folded(FoldedSpan&& span, uint64_t start_ns);

// Costs are written with exactly three digits after the decimal point.
inline constexpr int kCostDecimals = 3;
// Appends a cost in that form.
void append_cost(std::string& out, double cost);

}  // namespace zr
