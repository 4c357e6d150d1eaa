// Session lists from the trace rollup: per-session totals over the matching
// rows, memoised per query until the next applied record.
#include <algorithm>
#include <set>

#include "util/saturating.h"
#include "core/session_summary.h"

#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/trace_rollup_index.h"

namespace zr {

namespace {

// Per-session accumulator over one query's matching rows. Rows must be fed in span-key order,
// because several members keep the first value met.
struct SessionTotals {
  std::set<uint64_t> trace_ids;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t llm_spans = 0;
  uint64_t cache_read = 0;
  uint64_t cache_read_spans = 0;
  uint64_t cache_write = 0;
  uint64_t cache_write_spans = 0;
  uint64_t error_spans = 0;
  uint64_t running_spans = 0;
  OptStr external_session_id;
  std::string title;
  uint64_t first_trace_id = UINT64_MAX;

  // Each counter uses saturating_add, so it stops at UINT64_MAX instead of wrapping. trace_ids is
  // a set, so a trace with several spans counts once toward turn_count.
  void add(const TraceAggregateRollupRow& row) {
    trace_ids.insert(row.trace_id);
    input_tokens = saturating_add(input_tokens, row.input_tokens.value_or(0));
    output_tokens = saturating_add(output_tokens, row.output_tokens.value_or(0));
    // A span counts as an LLM span when it names a model or carries any token counter, even a
    // counter whose value is zero.
    if (row.model || row.input_tokens || row.output_tokens || row.cache_read_tokens || row.cache_write_tokens) {
      ++llm_spans;
    }
    if (row.cache_read_tokens) {
      cache_read = saturating_add(cache_read, *row.cache_read_tokens);
      ++cache_read_spans;
    }
    if (row.cache_write_tokens) {
      cache_write = saturating_add(cache_write, *row.cache_write_tokens);
      ++cache_write_spans;
    }
    // An absent status is not an error. Only a present, non-zero status counts.
    if (row.status && *row.status != 0) ++error_spans;
    // A span counts as running when its start was seen but its end was not.
    if (row.has_start && !row.has_end) ++running_spans;
    if (!external_session_id && row.external_session_id) external_session_id = row.external_session_id;
    // The title is the first non-empty agent name in span-key order. Empty names are skipped
    // rather than taken.
    if (title.empty() && row.agent_name && !row.agent_name->empty()) title = *row.agent_name;
    // Every map entry gets at least one add, so the UINT64_MAX start value never survives into a
    // session.
    first_trace_id = std::min(first_trace_id, row.trace_id);
  }

  RollupSession to_session(uint64_t session_id) const {
    return session_summary_row<RollupSession>(session_id, {.external_session_id = external_session_id,
                                                           .title = title,
                                                           .turn_count = trace_ids.size(),
                                                           .input_tokens = input_tokens,
                                                           .output_tokens = output_tokens,
                                                           .cache_read_tokens = cache_read,
                                                           .cache_write_tokens = cache_write,
                                                           .cache_read_reported_spans = cache_read_spans,
                                                           .cache_write_reported_spans = cache_write_spans,
                                                           .llm_spans = llm_spans,
                                                           .error_spans = error_spans,
                                                           .running_spans = running_spans,
                                                           .first_trace_id = first_trace_id});
  }
};

// Each wanted pair must be present with the same stored text. An empty `wanted` holds for any map.
bool holds_all(const AttrMap& attrs, const AttrMap& wanted) {
  for (const auto& [k, v] : wanted) {
    auto it = attrs.find(k);
    if (it == attrs.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

// Cached answers are returned as a copy. The mutex is released while computing, so two concurrent
// misses may both compute and the later insert wins.
std::optional<std::vector<RollupSession>> TraceAggregateRollupIndex::query_sessions(const RollupSessionQuery& sq) {
  {
    std::lock_guard<std::mutex> lock(session_cache_.mu);
    auto it = session_cache_.entries.find(sq);
    if (it != session_cache_.entries.end()) return it->second;
  }
  Result<std::vector<TraceAggregateRollupRow>> matched = matching_rows(sq.query, sq.filter);
  // A failed scan returns nullopt and caches nothing, so the next call retries.
  if (!matched.is_ok()) return std::nullopt;
  std::vector<TraceAggregateRollupRow>& rows = matched.value();
  // Rows without a session id cannot be grouped, so they are dropped before sorting.
  std::erase_if(rows, [](const TraceAggregateRollupRow& r) { return !r.session_id; });
  // "First met" members follow span-key order, as a fold over the spans would.
  std::sort(rows.begin(), rows.end(),
            [](const TraceAggregateRollupRow& a, const TraceAggregateRollupRow& b) { return a.key() < b.key(); });

  std::set<uint64_t> wanted_sessions;
  // The attribute filter selects whole sessions. If any one row holds every wanted pair, all rows
  // of that session are totalled. For example, if span 1 has project p and span 2 has no
  // attributes, both are summed.
  if (!sq.attr_filter.empty()) {
    for (const TraceAggregateRollupRow& row : rows) {
      if (holds_all(row.attrs, sq.attr_filter)) wanted_sessions.insert(*row.session_id);
    }
  }
  std::map<uint64_t, SessionTotals> totals;
  for (const TraceAggregateRollupRow& row : rows) {
    if (!sq.attr_filter.empty() && !wanted_sessions.count(*row.session_id)) continue;
    totals[*row.session_id].add(row);
  }
  std::vector<RollupSession> out;
  out.reserve(totals.size());
  // Walking the ordered map backwards lists sessions by descending session id.
  for (auto it = totals.rbegin(); it != totals.rend(); ++it) out.push_back(it->second.to_session(it->first));

  std::lock_guard<std::mutex> lock(session_cache_.mu);
  session_cache_.entries.insert_or_assign(sq, out);
  return out;
}

}  // namespace zr
