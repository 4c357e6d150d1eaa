// Session turns from folded spans; see session_timeline.h.
#include "console/session_timeline.h"

#include <algorithm>
#include <map>

#include "console/session_agg.h"

namespace zr {

// Spans of other sessions are skipped, and so are spans without a session id, because an absent
// optional never equals a value; the result's turns come only from the spans that remain.
SessionTimeline session_timeline_from_spans(std::span<const FoldedSpan> spans, uint64_t session_id,
                                            OptU64 tenant) {
  // A std::map keeps the groups in ascending trace id order, which is the order the turns are
  // numbered in.
  std::map<uint64_t, std::vector<const FoldedSpan*>> by_trace;
  for (const FoldedSpan& span : spans) {
    if (span.fields.session_id != session_id) continue;
    // With a tenant set, a span without a tenant id also fails this comparison and is skipped.
    if (tenant && span.fields.tenant_id != tenant) continue;
    by_trace[span.trace_id].push_back(&span);
  }

  SessionTimeline timeline;
  timeline.session_id = session_id;
  timeline.turns.reserve(by_trace.size());
  for (auto& [trace_id, group] : by_trace) {
    // The stable sort keeps spans with equal span ids in their input order, so "first" and "last"
    // below stay well defined.
    std::stable_sort(group.begin(), group.end(),
                     [](const FoldedSpan* a, const FoldedSpan* b) { return a->span_id < b->span_id; });
    SessionTurn turn;
    turn.trace_id = trace_id;
    // The index is the number of turns already pushed, so the turns are numbered 0, 1, 2 in trace
    // order.
    turn.turn_index = timeline.turns.size();
    turn.span_count = group.size();
    // Only a pointer is kept while scanning, and the last output seen is copied once after the
    // loop.
    const OptStr* last_output = nullptr;
    for (const FoldedSpan* span : group) {
      const SpanFields& f = span->fields;
      turn.input_tokens = saturating_add(turn.input_tokens, f.input_tokens.value_or(0));
      turn.output_tokens = saturating_add(turn.output_tokens, f.output_tokens.value_or(0));
      if (!turn.name && f.input_text) turn.name = f.input_text;
      if (f.output_text) last_output = &f.output_text;
      if (f.agent_name) turn.agent_names.push_back(*f.agent_name);
    }
    if (last_output) turn.output = *last_output;
    // Sorting first lets unique drop every duplicate: {"b","a","b"} becomes {"a","b"}.
    std::sort(turn.agent_names.begin(), turn.agent_names.end());
    turn.agent_names.erase(std::unique(turn.agent_names.begin(), turn.agent_names.end()), turn.agent_names.end());
    timeline.turns.push_back(std::move(turn));
  }
  return timeline;
}

}  // namespace zr
