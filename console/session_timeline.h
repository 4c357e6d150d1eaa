// SessionTimeline: the turns of one session, as the turns route lists them.
// Each trace that holds spans of the session is one turn; turns are numbered
// in ascending trace id order. Built from spans the engine has already read
// for the request (its tenant, whole time range).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/fold.h"
#include "core/span_fields.h"

namespace zr {

struct SessionTurn {
  uint64_t trace_id = 0;
  uint64_t turn_index = 0;  // 0-based, in ascending trace id order
  uint64_t span_count = 0;
  uint64_t input_tokens = 0;   // sum, absent counting 0
  uint64_t output_tokens = 0;  // sum, absent counting 0
  OptStr name;    // input_text of the first span (span id order) that has one
  OptStr output;  // output_text of the last span that has one
  std::vector<std::string> agent_names;  // sorted, without duplicates

  bool operator==(const SessionTurn&) const = default;
};

struct SessionTimeline {
  uint64_t session_id = 0;
  std::vector<SessionTurn> turns;
};

// The turns of `session_id` among `spans`. When `tenant` is set, spans of
// another tenant or of none are ignored.
SessionTimeline session_timeline_from_spans(std::span<const FoldedSpan> spans, uint64_t session_id,
                                            OptU64 tenant);

}  // namespace zr
