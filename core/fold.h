// Folding: the events of one span, in sequence order, become one FoldedSpan.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/span_fields.h"
#include "core/wal_record.h"

namespace zr {

struct FoldedSpan {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  SpanFields fields;  // folded values of members 1-24
  size_t event_count = 0;
  bool has_start = false;
  bool has_end = false;

  SpanKey key() const { return SpanKey{trace_id, span_id}; }
  // "completed", "running", "orphan_end" or "incomplete".
  const char* lifecycle() const;
  // Applies a patch with the merge rule; keys, counts and flags stay.
  void apply_patch(const SpanFields& patch) { fields.merge_from(patch); }
};

// Drops duplicate event ids (first wins), groups by span key in ascending
// order, stable-sorts each group by seq and folds it. Consumes the inputs.
std::vector<FoldedSpan> fold_events(std::vector<FoldInput> inputs);

// tool_name, else agent_name, else model, else the first log line, else
// "span-{span_id}". Presence decides: a present empty name is the result.
std::string folded_name(const FoldedSpan& span);

}  // namespace zr
