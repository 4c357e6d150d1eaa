// Trace search and read-model span reads; see trace_search_reads.h.
#include "api/handlers/trace_search_reads.h"

#include <algorithm>
#include <utility>

#include "engine/engine_access.h"
#include "query/query_types.h"

namespace zr {
namespace {

// Source name written into a plan when the per-trace rollup answered; the search reads and the
// whole-trace fetch both use it.
constexpr const char* kRollupSource = "trajectory_rollup";

// Keeps the spans for which keep(span) holds; returns how many stayed.
template <typename Keep>
uint64_t keep_spans(std::vector<FoldedSpan>& spans, Keep keep) {
  // erase_if removes the rejected spans in one pass and leaves the survivors in the order the read
  // produced them.
  std::erase_if(spans, [&](const FoldedSpan& s) { return !keep(s); });
  return spans.size();
}

// The rollup, when it can answer, else an indexed read; `keep` then decides
// which spans stay. Rollup statistics count the kept spans; those of the
// indexed read count what it read.
template <typename Keep>
Result<SpansWithPlan> rollup_or_indexed(EngineAccess& engine, const SpanQuery& query,
                                        const SearchFilter& filter, Keep keep) {
  SpansWithPlan out;
  // The rollup gives nothing when it cannot answer this query and filter, and then the snapshot
  // path below runs. On the rollup path its spans and statistics are moved in, and matched_spans
  // is replaced by the count left after keep.
  if (auto rolled = engine.spans().trace_aggregate_rollup_spans(query, filter)) {
    out.spans = std::move(rolled->first);
    out.stats = std::move(rolled->second);
    out.stats.source = kRollupSource;
    out.stats.matched_spans = keep_spans(out.spans, keep);
    return out;
  }
  // Only the indexed path pins a snapshot. A failed pin or read returns its error through
  // ASSIGN_OR_RETURN before out is used.
  ASSIGN_OR_RETURN(SnapshotPtr snapshot, engine.pin_snapshot());
  ASSIGN_OR_RETURN(auto read, engine.spans().read_spans_query_indexed(*snapshot, query, filter, kProjectAll));
  out.spans = std::move(read.first);
  out.stats = std::move(read.second);
  // The kept count is dropped here, so matched_spans keeps the indexed read's own figure.
  keep_spans(out.spans, keep);
  return out;
}

// A text condition: ranked hits of the text index, then the span check.
// Attribute keys the filter index does not hold are left to that check:
// asked of the index they would match nothing.
Result<SpansWithPlan> text_read(EngineAccess& engine, const TraceSearchParsed& p) {
  // Works on a copy, so p.filter stays whole. Keys the filter index lacks move from the copy into
  // unsupported: with attrs {a, b} and only a indexed, indexed.attrs becomes {a} and unsupported
  // becomes [b].
  SearchFilter indexed = p.filter;
  std::vector<std::string> unsupported;
  for (auto it = indexed.attrs.begin(); it != indexed.attrs.end();) {
    if (is_filter_attr_key(it->first)) {
      ++it;
    } else {
      unsupported.push_back(it->first);
      // erase returns the following iterator, so the loop goes on without skipping the element
      // after a removed one.
      it = indexed.attrs.erase(it);
    }
  }
  ASSIGN_OR_RETURN(SnapshotPtr snapshot, engine.pin_snapshot());
  // Cursor 40 with limit 50 asks for 90 hits, enough to cover the requested page before the span
  // check below drops any.
  const size_t k = static_cast<size_t>(trace_search_text_hits(p.cursor, p.limit));
  // The index sees only the indexable keys. The span check in the loop still applies all of
  // p.spec, including the removed keys.
  ASSIGN_OR_RETURN(auto searched, engine.spans().search_text_attr_with_read_plan(*snapshot, *p.spec.text, k, indexed));
  auto& [scored, stats] = searched;
  SpansWithPlan out;
  out.stats = std::move(stats);
  out.spans.reserve(scored.size());
  // Scores are dropped and the hits keep the index's rank order. The page renderer reorders them
  // by the sort word.
  for (auto& [span, score] : scored) {
    // A hit stays only if it belongs to the request tenant and passes every condition of p.spec.
    if (span_in_tenant(span, p.query.tenant_id) && trace_search_matches(span, p.spec)) {
      out.spans.push_back(std::move(span));
    }
  }
  // narrows() on the reduced filter picks the reported source. With no indexable condition left
  // the plan says bm25 with reason no_indexed_filter; otherwise it says filter_index.
  const bool narrows = indexed.narrows();
  out.stats.source = narrows ? "filter_index" : "bm25";
  out.stats.used_filter_index = narrows;
  if (!narrows) out.stats.fallback_reason = "no_indexed_filter";
  out.stats.unsupported_attr_keys = std::move(unsupported);
  // Here matched_spans counts the hits that survived the span check.
  out.stats.matched_spans = out.spans.size();
  return out;
}

// The path for requests without a text condition: rollup or indexed read with p.query and the full
// p.filter, keeping spans of the tenant that pass p.spec.
Result<SpansWithPlan> condition_read(EngineAccess& engine, const TraceSearchParsed& p) {
  return rollup_or_indexed(engine, p.query, p.filter, [&p](const FoldedSpan& s) {
    return span_in_tenant(s, p.query.tenant_id) && trace_search_matches(s, p.spec);
  });
}

// Carries the request's sort word, cursor and limit along with the unsorted spans; sorting and
// slicing happen when the page is rendered.
TraceSearchRead with_paging(const TraceSearchParsed& p, SpansWithPlan read) {
  TraceSearchRead out;
  out.stats = std::move(read.stats);
  out.spans = std::move(read.spans);
  out.sort = p.sort;
  out.cursor = p.cursor;
  out.limit = p.limit;
  return out;
}

}  // namespace

// A text condition routes to text_read, anything else to condition_read. Both results get the same
// paging fields.
Result<TraceSearchRead> trace_search_read(EngineAccess& engine, const TraceSearchParsed& parsed) {
  ASSIGN_OR_RETURN(SpansWithPlan read,
                   parsed.spec.text ? text_read(engine, parsed) : condition_read(engine, parsed));
  return with_paging(parsed, std::move(read));
}

// A parse error returns before any snapshot is pinned.
Result<TraceSearchRead> trace_search_spans(EngineAccess& engine, std::string_view body, OptU64 tenant) {
  ASSIGN_OR_RETURN(TraceSearchParsed parsed, parse_trace_search_body(body, tenant));
  return trace_search_read(engine, parsed);
}

Result<TraceSearchRead> trace_read_model_spans(EngineAccess& engine, std::string_view body, OptU64 tenant) {
  ASSIGN_OR_RETURN(TraceSearchParsed parsed, parse_trace_search_body(body, tenant));
  return trace_read_model_spans(engine, parsed);
}

Result<TraceSearchRead> trace_read_model_spans(EngineAccess& engine, const TraceSearchParsed& parsed) {
  if (!parsed.spec.text) {
    ASSIGN_OR_RETURN(SpansWithPlan read, condition_read(engine, parsed));
    return with_paging(parsed, std::move(read));
  }
  // Rolled-up spans carry no texts, so a text condition needs the full read.
  ASSIGN_OR_RETURN(SnapshotPtr snapshot, engine.pin_snapshot());
  // This skips the rollup entirely and filters the full read in place. matched_spans stays as the
  // indexed read reported it.
  ASSIGN_OR_RETURN(auto indexed,
                   engine.spans().read_spans_query_indexed(*snapshot, parsed.query, parsed.filter, kProjectAll));
  SpansWithPlan read{std::move(indexed.first), std::move(indexed.second)};
  keep_spans(read.spans, [&parsed](const FoldedSpan& s) {
    return span_in_tenant(s, parsed.query.tenant_id) && trace_search_matches(s, parsed.spec);
  });
  return with_paging(parsed, std::move(read));
}

// The query carries only the tenant, so all narrowing comes from the attribute filter and
// span_attrs_match. On both paths matched_spans is then reset to the kept count.
Result<SpansWithPlan> indexed_spans_for_attrs(EngineAccess& engine, const AttrMap& attrs, OptU64 tenant) {
  SpanQuery query;
  query.tenant_id = tenant;
  SearchFilter filter;
  filter.tenant_id = tenant;
  filter.attrs = attrs;
  ASSIGN_OR_RETURN(SpansWithPlan read, rollup_or_indexed(engine, query, filter, [&](const FoldedSpan& s) {
                     return span_in_tenant(s, tenant) && span_attrs_match(s, attrs);
                   }));
  read.stats.matched_spans = read.spans.size();
  return read;
}

Result<TraceFetch> read_model_spans_by_trace_ids_with_plan(EngineAccess& engine,
                                                           std::span<const uint64_t> trace_ids, OptU64 tenant) {
  TraceFetch out;
  uint64_t count = 0;
  // Rollup path: each trace's spans are cut to the tenant. A trace left empty is not added, so an
  // id with no tenant spans is absent from traces.
  if (auto rolled = engine.spans().trace_rollup_spans_for_trace_ids(trace_ids, tenant)) {
    for (auto& [trace_id, spans] : rolled->first) {
      keep_spans(spans, [&](const FoldedSpan& s) { return span_in_tenant(s, tenant); });
      if (spans.empty()) continue;
      count += spans.size();
      out.traces.emplace(trace_id, std::move(spans));
    }
    out.stats.source = kRollupSource;
    out.stats.trace_fetch_source = kRollupSource;
  } else {
    ASSIGN_OR_RETURN(SnapshotPtr snapshot, engine.pin_snapshot());
    SpanQuery query;
    query.tenant_id = tenant;
    // A sorted copy of the ids serves binary_search, and duplicate ids are harmless. The scan
    // reads every span the tenant query returns, so its cost follows the tenant's span count, not
    // the number of ids.
    std::vector<uint64_t> wanted(trace_ids.begin(), trace_ids.end());
    std::sort(wanted.begin(), wanted.end());
    ASSIGN_OR_RETURN(std::vector<FoldedSpan> spans, engine.spans().read_spans_query(*snapshot, query));
    for (FoldedSpan& span : spans) {
      if (!span_in_tenant(span, tenant) || !std::binary_search(wanted.begin(), wanted.end(), span.trace_id)) {
        continue;
      }
      ++count;
      out.traces[span.trace_id].push_back(std::move(span));  // spans arrive in (trace, span) order
    }
    out.stats.source = "scan";
    out.stats.trace_fetch_source = "scan";
    out.stats.trace_fetch_fallback_reason = "trace_rollup_unavailable";
  }
  // count is the number of spans placed in traces on either path, and all three members get it.
  out.stats.candidate_span_keys = count;
  out.stats.trace_fetch_span_count = count;
  out.stats.matched_spans = count;
  return out;
}

void merge_trace_fetch_plan(ReadPlanStats& stats, const ReadPlanStats& fetch) {
  // For a fetch made by read_model_spans_by_trace_ids_with_plan, source is trajectory_rollup or
  // scan and matched_spans is the fetched span count.
  stats.trace_fetch_source = fetch.source;
  stats.trace_fetch_span_count = fetch.matched_spans;
  // A scan fetch states its reason as a trace-fetch reason; keep it.
  stats.trace_fetch_fallback_reason = fetch.fallback_reason ? fetch.fallback_reason : fetch.trace_fetch_fallback_reason;
}

}  // namespace zr
