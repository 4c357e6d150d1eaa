// Span reads: collect a snapshot's events of the wanted spans from segments
// (pruned by time, key blooms and deletion vectors; point reads through the
// key index or cached segment folds) and from the memtable window, fold them
// and report what the read cost. fold_candidates is the one point-read path:
// indexed reads, search joins and trace detail all go through it.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "util/saturating.h"
#include "engine/key_blooms.h"
#include "engine/live_memtable.h"
#include "util/olog.h"
#include "engine/read_models.h"
#include "segstore/seg_fold_cache.h"
#include "segstore/segment_store.h"
#include "engine/span_reader.h"

namespace zr {
namespace {

// A query without a trace id matches every trace; with one, only that exact trace id passes.
bool trace_matches(const SpanQuery& q, uint64_t trace_id) { return !q.trace_id || *q.trace_id == trace_id; }

// Closed-interval overlap of the query window [start, end] with the segment's [min_ts, max_ts], so
// a segment touching the window at one timestamp still counts. The unsigned segment bounds are
// cast to int64_t to compare with the signed query bounds.
bool overlaps_in_time(const SpanQuery& q, const SegmentEntry& entry) {
  return static_cast<int64_t>(entry.max_ts) >= q.start && q.end >= static_cast<int64_t>(entry.min_ts);
}

// Folds the events read, applies the segments' patches and keeps the
// query's tenant.
std::vector<FoldedSpan> fold_for_query(std::vector<FoldInput> inputs, const std::map<SpanKey, SpanFields>& patches,
                                       const SpanQuery& query) {
  // Patches are applied to the folded span, after every event has been folded, so a patched field
  // overrides what the events carried.
  std::vector<FoldedSpan> spans = fold_events(std::move(inputs));
  if (!patches.empty()) {
    for (FoldedSpan& span : spans) {
      auto it = patches.find(span.key());
      if (it != patches.end()) span.apply_patch(it->second);
    }
  }
  // The tenant is checked only after folding and patching, so a span is judged by its final
  // tenant_id, even when that value came from a later event or a patch.
  if (query.tenant_id) {
    std::erase_if(spans, [&](const FoldedSpan& s) { return s.fields.tenant_id != query.tenant_id; });
  }
  return spans;
}

}  // namespace

// Three reads are tried in turn: the time-restricted scan, the scan projected by mask, then a full
// decode. Only the full decode's failure is reported; it is logged and aborts the read.
Status SpanReader::scan_segment_inputs(SegmentId id, const SegmentEntry& entry, const SpanQuery& query,
                                             uint32_t mask, FoldReadStats& stats, const InputSink& sink) {
  ++stats.scanned_segments;
  const DeletionVec& deleted = *entry.deletions;
  std::optional<std::vector<OrdinalFoldInput>> scanned;
  bool in_time = false;
  // The time-restricted scan is tried only for a bounded query on a segment whose delete_seq is 0.
  // A nullopt result falls through to the projected scan.
  if (!query.unbounded_in_time() && entry.delete_seq == 0) {
    scanned = segments_.scan_fold_inputs_in_time(id, query.start, query.end, mask);
    in_time = scanned.has_value();
  }
  if (!scanned) scanned = segments_.scan_fold_inputs_projected(id, mask);
  if (!scanned) {
    auto full = segments_.scan_fold_inputs(id);
    if (!full.is_ok()) {
      olog::log(olog::ERROR, "segment_unreadable", {{"segment", id}, {"error", full.message()}});
      return full.status();
    }
    scanned = std::move(full).value();
  }
  // Counts every row the scan decoded, before deleted rows and other traces are dropped.
  stats.decoded_segment_rows += scanned->size();
  for (auto& [ordinal, input] : *scanned) {
    // Rows from the time-restricted scan skip the deletion check. That scan is only taken when
    // delete_seq is 0.
    if (!in_time && deleted.is_deleted(ordinal)) continue;
    if (trace_matches(query, input.trace_id)) sink(std::move(input));
  }
  return Status::ok();
}

void SpanReader::memtable_window_inputs(const Snapshot& snapshot, const SpanQuery& query, FoldReadStats& stats,
                                              const InputSink& sink) {
  // The snapshot sees the memtable rows between its watermark and its committed tail. An empty or
  // inverted window returns without calling memtable_.read.
  const uint64_t after = snapshot.memtable_watermark();
  const uint64_t upto = snapshot.committed_tail();
  if (after >= upto) return;
  memtable_.read([&](const MemTable& memtable) {
    for (const MemRow& row : memtable.read_range(after, upto)) {
      ++stats.memtable_rows;
      // Each memtable row is filtered on its own: its timestamp must lie within [start, end],
      // inclusive at both ends, and its trace must match. memtable_rows counts rows before this
      // filter.
      if (row.ts >= query.start && row.ts <= query.end && trace_matches(query, row.trace_id)) {
        sink(row.to_fold_input());
      }
    }
  });
}

// With candidates, the read goes to fold_candidates with default options and mask is not used.
// Without candidates, every segment that overlaps in time is scanned.
Result<std::pair<std::vector<FoldedSpan>, FoldReadStats>> SpanReader::fold_query(
    const Snapshot& snapshot, const SpanQuery& query, const std::vector<SpanKey>* candidates, uint32_t mask) {
  if (candidates) {
    ASSIGN_OR_RETURN(CandidateFold read, fold_candidates(snapshot, query, *candidates, CandidateReadOptions{}));
    return std::make_pair(std::move(read.spans), read.stats);
  }
  // A tenant filter needs tenant_id to be decoded, so the tenant bit is added to the caller's
  // projection.
  if (query.tenant_id) mask |= kProjectTenantBit;
  FoldReadStats stats;
  std::vector<FoldInput> inputs;
  std::map<SpanKey, SpanFields> patches;
  for (const auto& [id, entry] : snapshot.manifest().segments) {
    if (!overlaps_in_time(query, entry)) continue;
    RETURN_IF_ERROR(scan_segment_inputs(id, entry, query, mask, stats,
                                        [&](FoldInput&& in) { inputs.push_back(std::move(in)); }));
    if (entry.chunk) {
      // Patches for one key from several segments are merged into a single SpanFields, in manifest
      // iteration order.
      for (const auto& [key, patch] : entry.chunk->patches) {
        if (trace_matches(query, key.trace_id)) patches[key].merge_from(patch);
      }
    }
  }
  // Memtable inputs are appended after all segment inputs and then folded together with them.
  memtable_window_inputs(snapshot, query, stats, [&](FoldInput&& in) { inputs.push_back(std::move(in)); });
  return std::make_pair(fold_for_query(std::move(inputs), patches, query), stats);
}

// candidates must be sorted. Their front and back are passed as the key range to known_to_miss,
// and patches are filtered with binary_search. stats starts from the bloom build stats, assigned
// rather than added.
Result<CandidateFold> SpanReader::fold_candidates(const Snapshot& snapshot, const SpanQuery& query,
                                                        const std::vector<SpanKey>& candidates,
                                                        const CandidateReadOptions& options) {
  const Manifest& manifest = snapshot.manifest();
  CandidateFold out;
  FoldReadStats& stats = out.stats;
  stats = blooms_.ensure_for_manifest(manifest);
  std::vector<KeyBloom::KeyHash> hashed;
  hashed.reserve(candidates.size());
  for (const SpanKey& k : candidates) hashed.push_back(KeyBloom::hash_key(k.trace_id, k.span_id));
  // Segments whose trusted key index shows they hold none of the keys need
  // neither a bloom probe nor a point read (which would find nothing).
  std::vector<bool> misses;
  // misses is indexed by each segment's position in manifest order. An empty vector (option off or
  // no candidates) marks no segment as a known miss.
  if (options.skip_known_misses && !candidates.empty()) {
    std::vector<SegmentId> ids;
    ids.reserve(manifest.segments.size());
    for (const auto& [id, entry] : manifest.segments) ids.push_back(id);
    misses = segments_.known_to_miss(ids, candidates.front(), candidates.back());
  }

  std::vector<FoldInput> inputs;
  std::map<SpanKey, SpanFields> patches;
  size_t position = 0;
  for (const auto& [id, entry] : manifest.segments) {
    // position advances for every segment, skipped ones included, so it stays aligned with the ids
    // gathered in the same manifest order.
    const bool known_miss = position < misses.size() && misses[position];
    ++position;
    // A segment is skipped when it lies outside the window, is a known miss, or its bloom rules
    // out every hashed key.
    if (!overlaps_in_time(query, entry) || known_miss || blooms_.rules_out(id, hashed)) continue;
    ++stats.scanned_segments;
    const DeletionVec& deleted = *entry.deletions;
    // with_texts chooses between the two point-read variants. When the point read returns nothing,
    // the branches below apply.
    auto point = options.with_texts ? segments_.scan_records_for_keys(id, candidates)
                                    : segments_.scan_records_for_keys_without_texts(id, candidates);
    if (point) {
      for (auto& [ordinal, record] : point->records) {
        if (deleted.is_deleted(ordinal)) continue;
        if (options.on_segment_record) options.on_segment_record(record);
        inputs.push_back(std::move(record).to_fold_input());
      }
      stats.index_bytes_read = saturating_add(stats.index_bytes_read, point->index_bytes_read);
      stats.data_bytes_read = saturating_add(stats.data_bytes_read, point->data_bytes_read);
      stats.indexes_validated += point->indexes_validated;
      stats.indexes_rebuilt += point->indexes_rebuilt;
      stats.decoded_segment_rows += point->records.size();
      if (point->used_index) ++stats.point_lookup_segments;
    } else if (options.point_reads_only) {
      out.declined = true;
      return out;
    } else {
      // The fold cache maps each span key to its ordinals in f.inputs. Matching inputs are copied
      // out, and deleted ordinals are skipped.
      auto fold = fold_cache_.get_or_load(id, segments_);
      if (!fold.is_ok()) {
        olog::log(olog::ERROR, "segment_unreadable", {{"segment", id}, {"error", fold.message()}});
        return fold.status();
      }
      const SegFold& f = *fold.value();
      for (const SpanKey& key : candidates) {
        if (!trace_matches(query, key.trace_id)) continue;
        auto it = f.by_span.find(key);
        if (it == f.by_span.end()) continue;
        for (uint32_t ordinal : it->second) {
          if (!deleted.is_deleted(ordinal)) inputs.push_back(f.inputs[ordinal]);
        }
      }
      // Counts the whole cached fold as decoded rows, even though only the candidate keys are
      // taken from it.
      stats.decoded_segment_rows += f.size();
    }
    if (entry.chunk) {
      for (const auto& [key, patch] : entry.chunk->patches) {
        if (!trace_matches(query, key.trace_id)) continue;
        // Only patches for candidate keys are kept. This lookup depends on candidates being
        // sorted.
        if (!std::binary_search(candidates.begin(), candidates.end(), key)) continue;
        patches[key].merge_from(patch);
      }
    }
  }

  memtable_.read([&](const MemTable& memtable) {
    // memtable_rows counts every row returned for the keys, before the time and trace filter
    // below.
    auto rows = memtable.read_keys_range(candidates, snapshot.memtable_watermark(), snapshot.committed_tail());
    stats.memtable_rows += rows.size();
    for (const MemRow* row : rows) {
      if (row->ts >= query.start && row->ts <= query.end && trace_matches(query, row->trace_id)) {
        if (options.on_memtable_row) options.on_memtable_row(*row);
        inputs.push_back(row->to_fold_input());
      }
    }
  });
  out.spans = fold_for_query(std::move(inputs), patches, query);
  return out;
}

// Hands raw records to visit in manifest order, with no time, trace or known-miss pruning. stats
// is added to, not replaced. scanned_fully is only ever set to true, so the caller must initialise
// it.
Status SpanReader::read_candidate_records(const Snapshot& snapshot, const std::vector<SpanKey>& keys,
                                                FoldReadStats& stats, bool& scanned_fully,
                                                const std::function<void(WalRecord&&)>& visit) {
  const Manifest& manifest = snapshot.manifest();
  stats.add(blooms_.ensure_for_manifest(manifest));
  std::vector<KeyBloom::KeyHash> hashed;
  hashed.reserve(keys.size());
  for (const SpanKey& k : keys) hashed.push_back(KeyBloom::hash_key(k.trace_id, k.span_id));
  for (const auto& [id, entry] : manifest.segments) {
    if (blooms_.rules_out(id, hashed)) continue;
    ++stats.scanned_segments;
    const DeletionVec& deleted = *entry.deletions;
    if (auto point = segments_.scan_records_for_keys(id, keys)) {
      if (point->used_index) ++stats.point_lookup_segments;
      stats.decoded_segment_rows = saturating_add(stats.decoded_segment_rows, point->records.size());
      stats.index_bytes_read = saturating_add(stats.index_bytes_read, point->index_bytes_read);
      stats.data_bytes_read = saturating_add(stats.data_bytes_read, point->data_bytes_read);
      stats.indexes_validated += point->indexes_validated;
      stats.indexes_rebuilt += point->indexes_rebuilt;
      for (auto& [ordinal, record] : point->records) {
        if (!deleted.is_deleted(ordinal)) visit(std::move(record));
      }
      continue;
    }
    // Set as soon as any surviving segment cannot be point-read and needs a full scan.
    scanned_fully = true;
    auto full = segments_.scan_records_with_stats(id);
    if (!full.is_ok()) {
      olog::log(olog::ERROR, "segment_unreadable", {{"segment", id}, {"error", full.message()}});
      return full.status();
    }
    stats.decoded_segment_rows = saturating_add(stats.decoded_segment_rows, full->records.size());
    stats.data_bytes_read = saturating_add(stats.data_bytes_read, full->bytes_read);
    // In a full scan, a record's ordinal is its index in records, which is the position the
    // deletion vector is checked against.
    for (size_t ordinal = 0; ordinal < full->records.size(); ++ordinal) {
      if (!deleted.is_deleted(ordinal)) visit(std::move(full->records[ordinal]));
    }
  }
  return Status::ok();
}

// Returns how many rows were visited. The rows come from the snapshot's memtable window, with no
// time or trace filter.
uint64_t SpanReader::visit_memtable_rows_of_keys(const Snapshot& snapshot, const std::vector<SpanKey>& keys,
                                                 const std::function<void(const MemRow&)>& visit) {
  const uint64_t after = snapshot.memtable_watermark();
  const uint64_t upto = snapshot.committed_tail();
  return memtable_.read([&](const MemTable& memtable) {
    uint64_t visited = 0;
    for (const MemRow* row : memtable.read_keys_range(keys, after, upto)) {
      ++visited;
      visit(*row);
    }
    return visited;
  });
}

std::vector<SpanKey> SpanReader::filter_candidate_span_keys(const SearchFilter& filter) {
  std::vector<SpanKey> keys;
  // The keys are computed inside the filter-index callback and moved out to the caller.
  models_.ask_filter_index([&](FilterAttrsIndex& index) { keys = index.candidate_span_keys(filter); });
  return keys;
}

Result<std::vector<FoldedSpan>> SpanReader::read_spans_query(const Snapshot& snapshot, const SpanQuery& query) {
  if (query.trace_id) {
    SearchFilter f;
    f.trace_id = query.trace_id;
    f.tenant_id = query.tenant_id;
    std::vector<SpanKey> candidates = filter_candidate_span_keys(f);
    // The completeness check runs after the lookup, and a failure aborts the read. Empty
    // candidates are only trusted below when the filter index reports ready.
    RETURN_IF_ERROR(models_.check_complete(snapshot.manifest()));
    if (!candidates.empty()) {
      ASSIGN_OR_RETURN(auto folded, fold_query(snapshot, query, &candidates, kProjectAll));
      return std::move(folded.first);
    }
    // A current filter index holds every span: no candidates means no spans,
    // and an unknown trace id must not cost a scan of every segment. Only an
    // index that could not be made current falls back to the scan.
    if (models_.is_filter_ready()) return std::vector<FoldedSpan>{};
  }
  ASSIGN_OR_RETURN(auto folded, fold_query(snapshot, query, nullptr, kProjectAll));
  return std::move(folded.first);
}

// Attribute keys the filter index cannot serve are removed and listed in the plan. For example,
// with attrs {a: indexable, b: not}, b is reported and the filter narrows by a alone.
Result<std::pair<std::vector<FoldedSpan>, ReadPlanStats>> SpanReader::read_spans_query_indexed(
    const Snapshot& snapshot, const SpanQuery& query, const SearchFilter& filter, uint32_t mask) {
  SearchFilter f = filter;
  ReadPlanStats plan;
  for (auto it = f.attrs.begin(); it != f.attrs.end();) {
    if (is_filter_attr_key(it->first)) {
      ++it;
    } else {
      plan.unsupported_attr_keys.push_back(it->first);
      it = f.attrs.erase(it);
    }
  }
  std::pair<std::vector<FoldedSpan>, FoldReadStats> folded;
  if (f.narrows()) {
    plan.used_filter_index = true;
    std::vector<SpanKey> candidates = filter_candidate_span_keys(f);
    RETURN_IF_ERROR(models_.check_complete(snapshot.manifest()));
    plan.candidate_span_keys = candidates.size();
    // Returns early with an empty result; the plan has the candidate count but zero scan stats.
    if (candidates.empty()) return std::make_pair(std::vector<FoldedSpan>{}, plan);
    ASSIGN_OR_RETURN(folded, fold_query(snapshot, query, &candidates, mask));
  } else {
    // Records why the index was not used: there was no indexed filter at all, or only unsupported
    // attribute keys were given.
    plan.fallback_reason = plan.unsupported_attr_keys.empty() ? "no_indexed_filter" : "unsupported_attr_keys_only";
    ASSIGN_OR_RETURN(folded, fold_query(snapshot, query, nullptr, mask));
  }
  plan.scanned_segments = folded.second.scanned_segments;
  plan.point_lookup_segments = folded.second.point_lookup_segments;
  plan.decoded_segment_rows = folded.second.decoded_segment_rows;
  plan.memtable_rows = folded.second.memtable_rows;
  plan.matched_spans = folded.first.size();
  return std::make_pair(std::move(folded.first), plan);
}

Result<std::pair<ScoredSpans, FoldReadStats>> SpanReader::join_folded_with_stats(
    const Snapshot& snapshot, const std::vector<SearchHit>& hits) {
  // Hits are deduplicated by key, keeping the first hit's score. For example,
  // [(k1,0.9),(k2,0.5),(k1,0.3)] gives unique [(k1,0.9),(k2,0.5)]. keys are sorted because
  // fold_candidates requires sorted candidates.
  std::vector<SearchHit> unique;
  std::vector<SpanKey> keys;
  {
    std::unordered_map<SpanKey, bool, SpanKeyHash> seen;
    for (const SearchHit& h : hits) {
      if (seen.emplace(h.key(), true).second) {
        unique.push_back(h);
        keys.push_back(h.key());
      }
    }
  }
  std::sort(keys.begin(), keys.end());
  ASSIGN_OR_RETURN(auto folded, fold_query(snapshot, SpanQuery{}, &keys, kProjectAll));
  auto& [spans, stats] = folded;
  ScoredSpans out;
  out.reserve(unique.size());
  for (const SearchHit& h : unique) {
    // The binary search relies on the folded spans being ordered by key. A hit with no folded span
    // is dropped, and the output follows first-occurrence hit order.
    auto it = std::lower_bound(spans.begin(), spans.end(), h.key(),
                               [](const FoldedSpan& s, const SpanKey& k) { return s.key() < k; });
    if (it != spans.end() && it->key() == h.key()) out.emplace_back(*it, h.score);
  }
  return std::make_pair(std::move(out), stats);
}

}  // namespace zr
