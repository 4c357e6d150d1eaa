// One-pass trace detail read; see trace_detail_read.h. The steps mirror the
// span read with candidate keys (segments in ascending id, key blooms, point
// reads, deletion vectors, segment patches, then the memtable window, fold,
// tenant filter) and the log-event read over the folded spans' keys (the
// same records, the first event per event id winning, segments before the
// memtable), so both answers stay what the separate reads would give.
#include "engine/routes/trace_detail_read.h"

#include <algorithm>
#include <map>
#include <utility>

#include "engine/coordinator.h"
#include "engine/routes/trace_detail_spans.h"
#include "engine/segstore/file_segment_store.h"
#include "engine/segstore/segment_store.h"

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

std::optional<TraceDetailRead> read_trace_detail(WriteCoordinator& engine, const Snapshot& snapshot,
                                                 uint64_t trace_id, OptU64 tenant) {
  SearchFilter filter;
  filter.trace_id = trace_id;
  filter.tenant_id = tenant;
  const std::vector<SpanKey> candidates = engine.filter_candidate_span_keys(filter);
  if (candidates.empty()) return std::nullopt;
  // Candidates from an index built without an unreadable segment may miss
  // spans: the separate reads report the failure.
  if (!engine.check_read_models_complete(snapshot.manifest()).is_ok()) return std::nullopt;

  const Manifest& manifest = snapshot.manifest();
  (void)engine.ensure_seg_key_bloom_for_manifest(manifest);
  std::vector<KeyBloom::KeyHash> hashed;
  hashed.reserve(candidates.size());
  for (const SpanKey& k : candidates) hashed.push_back(KeyBloom::hash_key(k.trace_id, k.span_id));

  SegmentStore& store = *engine.segments();
  // Segments whose valid key index shows they hold none of the trace's keys
  // need neither a bloom probe nor a point read (which would find nothing).
  std::vector<SegmentId> ids;
  ids.reserve(manifest.segments.size());
  for (const auto& [id, entry] : manifest.segments) ids.push_back(id);
  std::vector<bool> misses(ids.size(), false);
  const auto* files = dynamic_cast<const FileSegmentStore*>(&store);
  if (files) misses = files->known_to_miss(ids, candidates.front(), candidates.back());

  std::vector<FoldInput> inputs;
  std::vector<WalRecord> logged;  // events with log lines, in offer order
  std::map<SpanKey, SpanFields> patches;
  auto keep_log = [&](const WalRecord& r) {
    // The log-event read's own conditions; the span keys are checked later.
    return r.trace_id == trace_id && !r.fields.logs.empty() && (!tenant || r.fields.tenant_id == tenant);
  };
  size_t position = 0;
  for (const auto& [id, entry] : manifest.segments) {
    if (misses[position++] || engine.bloom_rules_out(id, hashed)) continue;
    // The trace view never shows input or output texts: they stay unread.
    auto point = files ? files->scan_records_for_keys_without_texts(id, candidates)
                       : store.scan_records_for_keys(id, candidates);
    if (!point) return std::nullopt;  // the separate reads know how to scan it
    const DeletionVec& deleted = *entry.deletions;
    for (auto& [ordinal, record] : point->records) {
      if (deleted.is_deleted(ordinal)) continue;
      if (keep_log(record)) logged.push_back(log_candidate(record));
      inputs.push_back(std::move(record).to_fold_input());
    }
    if (entry.chunk) {
      for (const auto& [key, patch] : entry.chunk->patches) {
        if (key.trace_id != trace_id || !std::binary_search(candidates.begin(), candidates.end(), key)) continue;
        patches[key].merge_from(patch);
      }
    }
  }
  const size_t segment_logged = logged.size();
  std::vector<WalRecord> memtable_logged;
  const uint64_t after = snapshot.memtable_watermark();
  const uint64_t upto = snapshot.committed_tail();
  engine.with_memtable([&](const MemTable& memtable) {
    for (const MemRow* row : memtable.read_keys_range(candidates, after, upto)) {
      if (row->trace_id != trace_id) continue;
      inputs.push_back(row->to_fold_input());
      if (!row->fields.logs.empty() && (!tenant || row->fields.tenant_id == tenant)) {
        memtable_logged.push_back(row->to_record());
      }
    }
  });

  std::vector<FoldedSpan> spans = fold_events(std::move(inputs));
  if (!patches.empty()) {
    for (FoldedSpan& span : spans) {
      auto it = patches.find(span.key());
      if (it != patches.end()) span.apply_patch(it->second);
    }
  }
  if (tenant) {
    std::erase_if(spans, [&](const FoldedSpan& s) { return s.fields.tenant_id != tenant; });
  }
  for (FoldedSpan& s : spans) {  // memtable rows brought theirs along
    s.fields.input_text.reset();
    s.fields.output_text.reset();
  }

  TraceDetailRead out;
  if (!spans.empty() && (segment_logged > 0 || !memtable_logged.empty())) {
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
