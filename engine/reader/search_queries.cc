// Ranked span searches (text, vector, hybrid) joined with folded spans, and
// the span reads and row visits answered by the per-trace rollup
// (SpanReader).
#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "util/env_number.h"
#include "core/ids.h"
#include "engine/read_models.h"
#include "engine/span_reader.h"
#include "vector/graph_index.h"

namespace zr {
namespace {

// "ZR_BM25_FILTER_SET_BUDGET_BYTES": an unsigned decimal with an optional
// leading '+'; anything else gives 64 MiB. Read once per process.
uint64_t filter_set_budget_bytes() {
  // A function-local static is initialized once, and C++ makes that thread-safe, so concurrent
  // first searches agree on one value and later changes to the environment are not seen.
  static const uint64_t budget = env_u64_or("ZR_BM25_FILTER_SET_BUDGET_BYTES", uint64_t{67108864});
  return budget;
}

// A rollup read starts from the filter index's postings when the smallest
// posting it asks for holds at most this share (1/N) of the spans; beyond
// that, testing every row in page order is cheaper than one read per row.
constexpr uint64_t kRollupCandidateShare = 16;

// With no trace id the predicate stays empty and is handed on as such. Otherwise it captures the
// id by value, so it stays valid after f is gone.
SpanPredicate trace_predicate(const SearchFilter& f) {
  if (!f.trace_id) return {};
  uint64_t trace = *f.trace_id;
  return [trace](const SpanKey& k) { return k.trace_id == trace; };
}

// std::binary_search needs the candidates sorted by SpanKey's ordering. The keys sit behind a
// shared_ptr, so copies of the predicate share one vector. The trace id test runs first and
// rejects keys of other traces without searching.
SpanPredicate candidate_predicate(const SearchFilter& f, std::vector<SpanKey> candidates) {
  auto keys = std::make_shared<std::vector<SpanKey>>(std::move(candidates));
  std::optional<uint64_t> trace = f.trace_id;
  return [keys, trace](const SpanKey& k) {
    if (trace && k.trace_id != *trace) return false;
    return std::binary_search(keys->begin(), keys->end(), k);
  };
}

// Keeps the order and the BM25 score of each hit, dropping none.
std::vector<SearchHit> to_hits(const std::vector<Bm25Hit>& hits) {
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (const Bm25Hit& h : hits) out.push_back(SearchHit{h.key.trace_id, h.key.span_id, h.score});
  return out;
}

}  // namespace

// Runs at most two rounds. When round 0 finds the text index damaged, round 1 searches again, and
// round 1 returns its hits without asking drop_if_damaged.
Result<std::vector<SearchHit>> SpanReader::search_text_attr_candidates(const Snapshot& snapshot,
                                                                             std::string_view text, size_t k,
                                                                             const SearchFilter& f) {
  // Hits ranked with a text snapshot found damaged may lack postings: they
  // are thrown away and ranked again by the rebuilt index.
  for (int round = 0;; ++round) {
    // Called at the top of each round, so round 1 searches indexes brought current again after
    // round 0 dropped the damaged one. A failing check_complete returns its error before any
    // search.
    models_.ensure_scan_and_filter_current();
    RETURN_IF_ERROR(models_.check_complete(snapshot.manifest()));
    std::vector<SearchHit> hits = search_text_attr_candidates_once(text, k, f);
    if (round == 1 || !models_.drop_if_damaged(ReadModels::kBm25)) return hits;
  }
}

// Picks one of two plans. Either it ranks first and tests each hit against the filter afterwards,
// or it materializes the filter's candidate keys and lets the search accept only those. The
// estimated memory of that key set, weighed against the budget, decides.
std::vector<SearchHit> SpanReader::search_text_attr_candidates_once(std::string_view text, size_t k,
                                                                          const SearchFilter& f) {
  bool over_budget = false;
  models_.ask_filter_index([&](FilterAttrsIndex& index) {
    // Reset inside the callback so that, if the callback runs more than once, only its last run
    // decides.
    over_budget = false;
    if (auto n = index.candidate_materialization_key_hint(f)) {
      // Estimates 48 bytes per candidate key and saturates instead of overflowing. A hint of
      // 1,000,000 keys needs 48,000,000 bytes, under the default 67,108,864; 1,500,000 keys need
      // 72,000,000 and go over. A hint above UINT64_MAX / 48 becomes UINT64_MAX.
      uint64_t need = *n > UINT64_MAX / 48 ? UINT64_MAX : *n * 48;
      over_budget = filter_set_budget_bytes() < need;
    }
  });
  bool field_conditions = f.trace_id || f.from || f.to || f.external_trace_id || f.agent_name || f.tool_name ||
                          f.model || f.status;
  // Field conditions post-filter only when over budget. A filter without them also post-filters
  // when it has no attribute conditions. So a filter with only attrs, or only model, stays on the
  // candidate-set path below while under budget.
  bool post_filter = field_conditions ? over_budget : (over_budget || f.attrs.empty());

  if (post_filter) {
    // A filter that does not narrow needs no index test; only its trace id, if any, restricts the
    // search.
    if (!f.narrows()) return to_hits(models_.text_index().search_filtered(text, k, trace_predicate(f)));
    bool all = false;
    models_.ask_filter_index([&](FilterAttrsIndex& index) { all = index.filter_matches_all(f); });
    // When the filter index reports that every span matches, the plain top-k search is already the
    // answer.
    if (all) return to_hits(models_.text_index().search(text, k));
    // Returns before any search; the loop below would otherwise still run once with fetch 50.
    if (k == 0) return std::vector<SearchHit>{};
    size_t fetch = std::max<size_t>(k, 50);
    std::vector<SearchHit> kept;
    // Over-fetches and multiplies the depth by 4 until k hits pass or the index returns fewer than
    // asked. With k of 10 the depths go 50, 200, 800. Each round searches from scratch and keeps
    // only from the new list.
    while (true) {
      std::vector<Bm25Hit> hits = models_.text_index().search(text, fetch);
      models_.ask_filter_index([&](FilterAttrsIndex& index) {
        // Cleared each round, since the larger fetch returns the earlier hits again.
        kept.clear();
        for (const Bm25Hit& h : hits) {
          if (index.span_matches(h.key.trace_id, h.key.span_id, f)) {
            kept.push_back(SearchHit{h.key.trace_id, h.key.span_id, h.score});
          }
        }
      });
      if (kept.size() >= k || hits.size() < fetch) break;
      fetch *= 4;
    }
    // Keeps the first k passing hits in the order the search returned them.
    if (kept.size() > k) kept.resize(k);
    return kept;
  }
  if (!f.narrows()) return to_hits(models_.text_index().search_filtered(text, k, trace_predicate(f)));
  // Reached only when the budget check did not find the key set over budget; the candidate keys
  // are materialized once for this call.
  return to_hits(
      models_.text_index().search_filtered(text, k, candidate_predicate(f, filter_candidate_span_keys(f))));
}

// Counts distinct candidate keys, since hits can name a key more than once, then copies the join's
// read counters into the plan. used_filter_index is set from f.narrows() alone.
Result<std::pair<ScoredSpans, ReadPlanStats>> SpanReader::search_text_attr_with_read_plan(
    const Snapshot& snapshot, std::string_view text, size_t k, const SearchFilter& f) {
  ASSIGN_OR_RETURN(std::vector<SearchHit> hits, search_text_attr_candidates(snapshot, text, k, f));
  ReadPlanStats plan;
  {
    // The set lives in this block, so it is freed before the join reads segments.
    std::unordered_set<SpanKey, SpanKeyHash> distinct;
    for (const SearchHit& h : hits) distinct.insert(h.key());
    plan.candidate_span_keys = distinct.size();
  }
  ASSIGN_OR_RETURN(auto joined, join_folded_with_stats(snapshot, hits));
  auto& [spans, stats] = joined;
  plan.used_filter_index = f.narrows();
  plan.scanned_segments = stats.scanned_segments;
  plan.point_lookup_segments = stats.point_lookup_segments;
  plan.decoded_segment_rows = stats.decoded_segment_rows;
  plan.index_bytes_read = stats.index_bytes_read;
  plan.data_bytes_read = stats.data_bytes_read;
  plan.indexes_validated = stats.indexes_validated;
  plan.indexes_rebuilt = stats.indexes_rebuilt;
  return std::make_pair(std::move(spans), std::move(plan));
}

// Each vector hit's distance goes into the score slot, so these scores are distances, not BM25
// scores. Hits enter the join in the vector index's order.
Result<ScoredSpans> SpanReader::search_similar_attr(const Snapshot& snapshot, std::span<const float> vector,
                                                          size_t k, const SearchFilter& f) {
  SpanPredicate accept = f.narrows() ? candidate_predicate(f, filter_candidate_span_keys(f)) : trace_predicate(f);
  if (f.narrows()) RETURN_IF_ERROR(models_.check_complete(snapshot.manifest()));
  std::vector<SearchHit> hits;
  for (const VectorHit& h : vector_index_.search(vector, k, accept)) {
    hits.push_back(SearchHit{h.key.trace_id, h.key.span_id, h.distance});
  }
  ASSIGN_OR_RETURN(auto joined, join_folded_with_stats(snapshot, hits));
  return std::move(joined.first);
}

// Ranks by text and by vector, each to depth max(k, 10) under the same acceptance predicate. It
// fuses the two lists with rrf_fuse and the constant 60, trims to k and joins folded spans. The
// fused score replaces both original scores.
Result<ScoredSpans> SpanReader::search_hybrid_attr(const Snapshot& snapshot, std::string_view text,
                                                         std::span<const float> vector, size_t k,
                                                         const SearchFilter& f) {
  // Brought current before the filter candidates are read for the predicate, and again in each
  // text round below.
  models_.ensure_segment_scan_indexes_current();
  size_t depth = std::max<size_t>(k, 10);
  SpanPredicate accept = f.narrows() ? candidate_predicate(f, filter_candidate_span_keys(f)) : trace_predicate(f);
  RETURN_IF_ERROR(models_.check_complete(snapshot.manifest()));
  // lists[0] holds the text keys and lists[1] the vector keys; rrf_fuse receives them in that
  // order.
  std::vector<std::vector<SpanKey>> lists(2);
  for (int round = 0;; ++round) {
    models_.ensure_segment_scan_indexes_current();
    // Cleared so a second round does not append to the first round's keys.
    lists[0].clear();
    for (const Bm25Hit& h : models_.text_index().search_filtered(text, depth, accept)) lists[0].push_back(h.key);
    // Same two-round retry as search_text_attr_candidates; the vector search runs only once.
    if (round == 1 || !models_.drop_if_damaged(ReadModels::kBm25)) break;
  }
  for (const VectorHit& h : vector_index_.search(vector, depth, accept)) lists[1].push_back(h.key);
  auto fused = rrf_fuse(lists, 60.0f);
  if (fused.size() > k) fused.resize(k);
  std::vector<SearchHit> hits;
  hits.reserve(fused.size());
  for (const auto& [key, score] : fused) hits.push_back(SearchHit{key.trace_id, key.span_id, score});
  ASSIGN_OR_RETURN(auto joined, join_folded_with_stats(snapshot, hits));
  return std::move(joined.first);
}

// Bounds the posting by row_count / 16. With 160,000 rows a posting may name up to 10,000 keys;
// under 16 rows the bound is 0. No list is returned when the filter does not narrow or the filter
// index could not be asked soundly.
std::optional<std::vector<SpanKey>> SpanReader::rollup_candidates(const SearchFilter& filter) {
  // A selective posting lets the rollup read just the rows it names instead
  // of testing every row; the rollup still checks each row it reads.
  std::optional<std::vector<SpanKey>> candidates;
  if (filter.narrows()) {
    bool sound = models_.try_ask_filter_index([&](FilterAttrsIndex& index) {
      candidates = index.posting_candidates(filter, index.row_count() / kRollupCandidateShare);
    });
    // Discards whatever the callback set when try_ask_filter_index reports the index unsound.
    if (!sound) candidates.reset();
  }
  return candidates;
}

std::optional<std::pair<std::vector<FoldedSpan>, ReadPlanStats>> SpanReader::trace_aggregate_rollup_spans(
    const SpanQuery& query, const SearchFilter& filter) {
  // Computed once outside ask_rollup, so every attempt uses the same candidate list. A null
  // pointer below lets the rollup test every row.
  const std::optional<std::vector<SpanKey>> candidates = rollup_candidates(filter);
  std::optional<std::pair<std::vector<FoldedSpan>, ReadPlanStats>> out;
  models_.ask_rollup([&](TraceAggregateRollupIndex& index) {
    auto r = index.query(query, filter, candidates ? &*candidates : nullptr);
    // The callback's return tells ask_rollup whether the attempt succeeded. out is filled only on
    // success and stays empty when no attempt succeeds.
    if (r.is_ok()) out.emplace(std::move(r->spans), std::move(r->stats));
    return r.is_ok();
  });
  return out;
}

// restart is called before every attempt after the first, never before the first, so the caller
// can drop rows a failed attempt delivered. The result is set only by a successful attempt.
std::optional<ReadPlanStats> SpanReader::trace_aggregate_rollup_visit(const SpanQuery& query,
                                                                            const SearchFilter& filter,
                                                                            const RollupRowVisitor& visit,
                                                                            const std::function<void()>& restart) {
  const std::optional<std::vector<SpanKey>> candidates = rollup_candidates(filter);
  std::optional<ReadPlanStats> out;
  bool asked = false;
  models_.ask_rollup([&](TraceAggregateRollupIndex& index) {
    if (asked) restart();  // the failed round may have visited rows
    asked = true;
    auto r = index.visit(query, filter, candidates ? &*candidates : nullptr, visit);
    if (r.is_ok()) out = std::move(*r);
    return r.is_ok();
  });
  return out;
}

// Folded spans grouped per requested trace id in a map, optionally limited to one tenant. The
// optional is empty when the rollup did not answer.
std::optional<std::pair<std::map<uint64_t, std::vector<FoldedSpan>>, ReadPlanStats>>
SpanReader::trace_rollup_spans_for_trace_ids(std::span<const uint64_t> trace_ids,
                                                   std::optional<uint64_t> tenant) {
  std::optional<std::pair<std::map<uint64_t, std::vector<FoldedSpan>>, ReadPlanStats>> out;
  models_.ask_rollup([&](TraceAggregateRollupIndex& index) {
    auto r = index.query_trace_ids(trace_ids, tenant);
    if (r.is_ok()) out.emplace(std::move(r->traces), std::move(r->stats));
    return r.is_ok();
  });
  return out;
}

}  // namespace zr
