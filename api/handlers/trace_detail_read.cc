// One-pass trace detail read; see trace_detail_read.h. The spans come from
// the span reader's own point-read path (fold_candidates), which also hands
// over every event it folds; those with log lines then make the log-event
// read over the folded spans' keys (the first event per event id winning,
// segments before the memtable), so both answers stay what the separate
// reads would give.
#include "api/handlers/trace_detail_read.h"

#include <utility>

#include "engine/engine_access.h"
#include "api/handlers/trace_detail_spans.h"
#include "memtable/memtable.h"

namespace zr {

namespace {

// A stored event that may become a log event once the fold has decided
// which spans the trace shows: only what SpanLogEventCollector looks at.
WalRecord log_candidate(const WalRecord& r) {
  WalRecord c;
  c.trace_id = r.trace_id;
  c.span_id = r.span_id;
  c.ts = r.ts;
  c.ext_span_id = r.ext_span_id;
  c.seq = r.seq;
  c.event_type = r.event_type;
  c.fields.logs = r.fields.logs;
  c.fields.attrs = r.fields.attrs;
  return c;
}

}  // namespace

std::optional<TraceDetailRead> read_trace_detail(EngineAccess& engine, const Snapshot& snapshot,
                                                 uint64_t trace_id, OptU64 tenant) {
  SearchFilter filter;
  filter.trace_id = trace_id;
  filter.tenant_id = tenant;
  const std::vector<SpanKey> candidates = engine.spans().filter_candidate_span_keys(filter);
  if (candidates.empty()) return std::nullopt;
  // Candidates from an index built without an unreadable segment may miss
  // spans: the separate reads report the failure.
  if (!engine.read_models().check_complete(snapshot.manifest()).is_ok()) return std::nullopt;

  SpanQuery query;
  query.trace_id = trace_id;
  query.tenant_id = tenant;
  std::vector<WalRecord> logged;  // segment events with log lines, in read order
  std::vector<WalRecord> memtable_logged;
  CandidateReadOptions options;
  options.with_texts = false;  // the trace view never shows input or output texts
  options.skip_known_misses = true;
  options.point_reads_only = true;  // the separate reads know how to scan a segment
  // The log-event read's own conditions; the span keys are checked once the
  // fold has decided which spans the trace shows.
  options.on_segment_record = [&](const WalRecord& r) {
    if (!r.fields.logs.empty() && (!tenant || r.fields.tenant_id == tenant)) logged.push_back(log_candidate(r));
  };
  options.on_memtable_row = [&](const MemRow& row) {
    if (!row.fields.logs.empty() && (!tenant || row.fields.tenant_id == tenant)) {
      memtable_logged.push_back(row.to_record());
    }
  };
  Result<CandidateFold> read = engine.spans().fold_candidates(snapshot, query, candidates, options);
  if (!read.is_ok() || read->declined) return std::nullopt;
  std::vector<FoldedSpan>& spans = read->spans;
  for (FoldedSpan& s : spans) {  // memtable rows brought theirs along
    s.fields.input_text.reset();
    s.fields.output_text.reset();
  }

  TraceDetailRead out;
  if (!spans.empty() && (!logged.empty() || !memtable_logged.empty())) {
    std::vector<SpanKey> keys;
    keys.reserve(spans.size());
    for (const FoldedSpan& s : spans) keys.push_back(s.key());
    SpanLogEventCollector collector(trace_id, keys);
    for (WalRecord& r : logged) collector.offer(std::move(r));
    for (WalRecord& r : memtable_logged) collector.offer(std::move(r));
    out.events = std::move(collector).finish();
  }
  out.spans = console_spans_in_trace_order(std::move(spans));
  return out;
}

}  // namespace zr
