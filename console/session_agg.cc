// Span contributions and session totals; see session_agg.h.
#include "console/session_agg.h"

#include <algorithm>

namespace zr {

// Builds the span's whole contribution from its folded state: missing input and output counts
// become zero, while cache counts stay optional so a session can tell unreported from zero.
SpanAgg SpanAgg::from_folded(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  SpanAgg a;
  a.trace_id = span.trace_id;
  a.span_id = span.span_id;
  a.session_id = f.session_id;
  a.external_session_id = f.external_session_id;
  a.title = f.agent_name;
  a.input_tokens = f.input_tokens.value_or(0);
  a.output_tokens = f.output_tokens.value_or(0);
  a.cache_read_tokens = f.cache_read_tokens;
  a.cache_write_tokens = f.cache_write_tokens;
  a.has_model = f.model.has_value();
  a.error = f.status.has_value() && *f.status != 0;
  a.started = span.has_start;
  a.ended = span.has_end;
  // Runs last because it reads the fields set above.
  a.recompute_llm();
  return a;
}

SpanAgg SpanAgg::empty_for(SpanKey key) {
  SpanAgg a;
  a.trace_id = key.trace_id;
  a.span_id = key.span_id;
  return a;
}

// True when the record is a start or end or carries any field merge_record reads; for any other
// record merge_record would change nothing, so callers can skip it.
bool SpanAgg::record_touches(const WalRecord& record) {
  const SpanFields& f = record.fields;
  return record.event_type.is_start() || record.event_type.is_end() || f.session_id || f.external_session_id ||
         f.agent_name || f.input_tokens || f.output_tokens || f.cache_read_tokens || f.cache_write_tokens ||
         f.model || f.status;
}

// Present fields overwrite rather than add: a span reporting 10 input tokens and then 25 ends with
// 25, and a later status of 0 clears an earlier error; started and ended only ever turn on.
void SpanAgg::merge_record(const WalRecord& record) {
  const SpanFields& f = record.fields;
  if (f.session_id) session_id = f.session_id;
  if (f.external_session_id) external_session_id = f.external_session_id;
  if (f.agent_name) title = f.agent_name;
  if (f.input_tokens) input_tokens = *f.input_tokens;
  if (f.output_tokens) output_tokens = *f.output_tokens;
  if (f.cache_read_tokens) cache_read_tokens = f.cache_read_tokens;
  if (f.cache_write_tokens) cache_write_tokens = f.cache_write_tokens;
  if (f.model) has_model = true;
  if (f.status) error = *f.status != 0;
  if (record.event_type.is_start()) started = true;
  if (record.event_type.is_end()) ended = true;
  recompute_llm();
}

// A reported cache count marks the span as LLM even when its value is zero, while input and output
// count only when non-zero.
void SpanAgg::recompute_llm() {
  llm = has_model || input_tokens != 0 || output_tokens != 0 || cache_read_tokens.has_value() ||
        cache_write_tokens.has_value();
}

// Totals saturate instead of wrapping, and remove undoes add only when given the same SpanAgg, so
// an updated span must be removed in its old form before its new form is added.
void SessionAgg::add(const SpanAgg& span) {
  const SpanKey key = span.key();
  ++trace_spans[span.trace_id];
  if (span.title && !span.title->empty()) titles.insert_or_assign(key, name_index(*span.title));
  if (span.external_session_id) external_ids.insert_or_assign(key, name_index(*span.external_session_id));
  span_count = saturating_add(span_count, 1);
  input_tokens = saturating_add(input_tokens, span.input_tokens);
  output_tokens = saturating_add(output_tokens, span.output_tokens);
  if (span.cache_read_tokens) {
    cache_read_tokens = saturating_add(cache_read_tokens, *span.cache_read_tokens);
    cache_read_reported_spans = saturating_add(cache_read_reported_spans, 1);
  }
  if (span.cache_write_tokens) {
    cache_write_tokens = saturating_add(cache_write_tokens, *span.cache_write_tokens);
    cache_write_reported_spans = saturating_add(cache_write_reported_spans, 1);
  }
  if (span.llm) llm_spans = saturating_add(llm_spans, 1);
  if (span.error) error_spans = saturating_add(error_spans, 1);
  if (span.started && !span.ended) running_spans = saturating_add(running_spans, 1);
}

// A trace's entry goes when its last span leaves, so turn_count counts only traces that still have
// spans; erased keys leave unused names, hence the compaction.
void SessionAgg::remove(const SpanAgg& span) {
  const SpanKey key = span.key();
  if (auto it = trace_spans.find(span.trace_id); it != trace_spans.end()) {
    if (--it->second == 0) trace_spans.erase(it);
  }
  titles.erase(key);
  external_ids.erase(key);
  compact_names();
  span_count = saturating_sub(span_count, 1);
  input_tokens = saturating_sub(input_tokens, span.input_tokens);
  output_tokens = saturating_sub(output_tokens, span.output_tokens);
  if (span.cache_read_tokens) {
    cache_read_tokens = saturating_sub(cache_read_tokens, *span.cache_read_tokens);
    cache_read_reported_spans = saturating_sub(cache_read_reported_spans, 1);
  }
  if (span.cache_write_tokens) {
    cache_write_tokens = saturating_sub(cache_write_tokens, *span.cache_write_tokens);
    cache_write_reported_spans = saturating_sub(cache_write_reported_spans, 1);
  }
  if (span.llm) llm_spans = saturating_sub(llm_spans, 1);
  if (span.error) error_spans = saturating_sub(error_spans, 1);
  if (span.started && !span.ended) running_spans = saturating_sub(running_spans, 1);
}

// The name of the first entry in titles, or an empty view when no span gave a non-empty title; the
// view points into names and may dangle once names changes.
std::string_view SessionAgg::title() const {
  return titles.empty() ? std::string_view() : std::string_view(names[titles.begin()->second]);
}

OptStr SessionAgg::external_session_id() const {
  if (external_ids.empty()) return std::nullopt;
  return names[external_ids.begin()->second];
}

// Scans at most the last eight names, newest first: with 20 names, indices 19 down to 12 are
// compared; with none, nothing is compared and the name is appended.
uint32_t SessionAgg::name_index(std::string_view name) {
  // Spans of a session mostly repeat the last few names; looking further
  // back would make a session of many distinct names quadratic. A repeat
  // missed here only costs a duplicate entry.
  const size_t look_back = std::min<size_t>(names.size(), 8);
  for (size_t i = names.size(); i > names.size() - look_back; --i) {
    if (names[i - 1] == name) return static_cast<uint32_t>(i - 1);
  }
  names.emplace_back(name);
  return static_cast<uint32_t>(names.size() - 1);
}

void SessionAgg::compact_names() {
  const size_t live = titles.size() + external_ids.size();
  // Compacts only past 16 names and when they exceed twice the live references: 40 names with 15
  // references are compacted, 30 with 15 are not.
  if (names.size() <= 16 || names.size() <= 2 * live) return;
  std::vector<std::string> kept;
  std::vector<uint32_t> moved(names.size(), UINT32_MAX);
  // Each old index is remapped once, so entries sharing a name keep sharing its one moved copy;
  // unreferenced names are dropped with the old vector.
  auto keep = [&](uint32_t& index) {
    if (moved[index] == UINT32_MAX) {
      moved[index] = static_cast<uint32_t>(kept.size());
      kept.push_back(std::move(names[index]));
    }
    index = moved[index];
  };
  for (auto& [key, index] : titles) keep(index);
  for (auto& [key, index] : external_ids) keep(index);
  names = std::move(kept);
}

ConsoleSession SessionAgg::to_row(uint64_t session_id) const {
  SessionCounts c;
  c.external_session_id = external_session_id();
  c.title = title();
  // The number of traces with at least one span in the session; session_summary_row then turns
  // these counts into the row.
  c.turn_count = trace_spans.size();
  c.input_tokens = input_tokens;
  c.output_tokens = output_tokens;
  c.cache_read_tokens = cache_read_tokens;
  c.cache_write_tokens = cache_write_tokens;
  c.cache_read_reported_spans = cache_read_reported_spans;
  c.cache_write_reported_spans = cache_write_reported_spans;
  c.llm_spans = llm_spans;
  c.error_spans = error_spans;
  c.running_spans = running_spans;
  c.first_trace_id = first_trace_id();
  return session_summary_row<ConsoleSession>(session_id, c);
}

}  // namespace zr
