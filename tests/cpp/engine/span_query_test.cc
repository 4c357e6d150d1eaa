// Span reads: pruning by time and key blooms, tenant scoping, trace
// listings, indexed reads and their read plans, rank fusion.
#include <gtest/gtest.h>

#include <random>

#include "engine/coordinator.h"
#include "engine_test_util.h"

namespace zr {
namespace {

using testing_util::record;
using testing_util::TempDir;

class SpanQueryTest : public ::testing::Test {
 protected:
  // Each test gets its own directory and opens and recovers the engine before adding spans.
  void SetUp() override {
    auto opened = WriteCoordinator::open_durable_inner(dir_.str(), std::chrono::seconds(5));
    ASSERT_TRUE(opened.is_ok()) << opened.message();
    engine_ = opened.value();
    ASSERT_TRUE(engine_->recover().is_ok());
  }

  // Spans span_base..span_base+n-1 of `trace`, at times ts0, ts0+1, ...
  void add(uint64_t trace, uint64_t span_base, size_t n, int64_t ts0, std::optional<uint64_t> tenant = {},
           bool flush = true) {
    std::vector<WalRecord> batch;
    for (size_t i = 0; i < n; ++i) {
      WalRecord r = record(trace, span_base + i, ts0 + static_cast<int64_t>(i));
      r.fields.tenant_id = tenant;
      batch.push_back(std::move(r));
    }
    ASSERT_TRUE(engine_->ingest(std::move(batch)).is_ok());
    // Each flushed call becomes one segment. With flush=false the rows stay in the memtable, where
    // reads still see them.
    if (flush) {
      ASSERT_TRUE(engine_->flush_memtable().is_ok());
    }
  }

  SnapshotPtr snap() { return engine_->pin_snapshot().value(); }

  TempDir dir_;
  std::shared_ptr<WriteCoordinator> engine_;
};

// Segment 1 covers ts 1000..1009 and segment 2 covers 5000..5009. 2000..6000 overlaps only segment
// 2. 1009..1009 touches segment 1's last row, so the bounds are inclusive. 1009..5000 touches both
// segments. 0..999 and 6000..9000 touch neither.
TEST_F(SpanQueryTest, TimeWindowPrunesSegments) {
  add(1, 0, 10, 1000);
  add(2, 0, 10, 5000);
  struct Case {
    int64_t start, end;
    uint64_t scanned;
  } cases[] = {{2000, 6000, 1}, {0, 999, 0}, {1009, 1009, 1}, {1009, 5000, 2}, {6000, 9000, 0}};
  auto s = snap();
  for (const auto& c : cases) {
    SpanQuery q;
    q.start = c.start;
    q.end = c.end;
    auto [spans, stats] = engine_->spans().fold_query(*s, q, nullptr, kProjectAll).value();
    EXPECT_EQ(stats.scanned_segments, c.scanned) << c.start << ".." << c.end;
  }
}

// Segments hold traces 1 and 2 (50 spans each), and trace 3 is unflushed. Key (2,7) is only in
// segment 2 and (3,1) only in the memtable.
TEST_F(SpanQueryTest, BloomsSkipSegmentsWithoutCandidates) {
  add(1, 0, 50, 1000);
  add(2, 0, 50, 2000);
  add(3, 0, 5, 3000, std::nullopt, /*flush=*/false);  // memtable
  auto s = snap();
  std::vector<SpanKey> keys = {{2, 7}, {3, 1}};
  auto [spans, stats] = engine_->spans().fold_query(*s, SpanQuery{}, &keys, kProjectAll).value();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].key(), (SpanKey{2, 7}));
  EXPECT_EQ(spans[1].key(), (SpanKey{3, 1}));
  // Segment 1 holds no candidate key, so only segment 2 is read (as a point lookup), and only the
  // one matching memtable row is counted.
  EXPECT_EQ(stats.scanned_segments, 1u);
  EXPECT_EQ(stats.point_lookup_segments, 1u);
  EXPECT_EQ(stats.memtable_rows, 1u);
  // An empty key list means no span can match, so nothing is scanned. This differs from nullptr,
  // which applies no key restriction at all.
  std::vector<SpanKey> none;
  auto [empty, empty_stats] = engine_->spans().fold_query(*s, SpanQuery{}, &none, kProjectAll).value();
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty_stats.scanned_segments, 0u);
}

// Spans 0..2 are tenant 5 (segment 1), spans 3..4 are tenant 6 (segment 2), and spans 5..6 have no
// tenant (memtable).
TEST_F(SpanQueryTest, TenantIsAppliedAfterFolding) {
  add(1, 0, 3, 1000, 5);
  add(1, 3, 2, 1000, 6);
  add(1, 5, 2, 1000, std::nullopt, false);
  // An event of span (1,5) that sets tenant 5 later makes the span tenant 5's.
  WalRecord late = record(1, 5, 2000, 2, 2);
  late.fields.tenant_id = 5;
  ASSERT_TRUE(engine_->ingest({late}).is_ok());
  // The tenant is judged on the folded span, so span 5 counts for tenant 5 after its later event,
  // while span 6 never gets a tenant.
  auto s = snap();
  SpanQuery q;
  q.tenant_id = 5;
  auto spans = engine_->spans().read_spans_query(*s, q).value();
  std::vector<uint64_t> ids;
  for (const auto& sp : spans) ids.push_back(sp.span_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 5}));
  q.trace_id = 1;
  // Adding a trace filter on top of the tenant filter keeps the same four spans.
  EXPECT_EQ(engine_->spans().read_spans_query(*s, q).value().size(), 4u);
}

// Trace 9 has spans a and b, and trace 10 has span c.
TEST_F(SpanQueryTest, ListTracesSummaries) {
  std::vector<WalRecord> batch;
  WalRecord a = record(9, 1, 10);
  a.fields.status = 2;
  a.fields.model = "m";
  a.fields.duration_ns = 30;
  a.fields.external_trace_id = "ext-9";
  WalRecord b = record(9, 2, 11);
  b.fields.status = 0;
  b.fields.duration_ns = 50;
  b.fields.input_tokens = 4;
  WalRecord c = record(10, 1, 12);
  c.fields.cache_read_tokens = 7;
  batch = {a, b, c};
  ASSERT_TRUE(engine_->ingest(batch).is_ok());
  auto traces = engine_->spans().list_traces(*snap(), SpanQuery{}).value();
  ASSERT_EQ(traces.size(), 2u);
  const TraceSummary& t = traces[0];
  EXPECT_EQ(t.trace_id, 9u);
  EXPECT_EQ(t.external_trace_id, "ext-9");
  EXPECT_EQ(t.span_count, 2u);
  // a has status 2, which counts as an error, and b has status 0, which does not.
  EXPECT_EQ(t.error_count, 1u);
  // Durations 30 + 50 = 80 in total, with 50 as the maximum.
  EXPECT_EQ(t.total_duration_ns, 80u);
  EXPECT_EQ(t.max_duration_ns, 50u);
  EXPECT_EQ(t.total_input_tokens, 4u);
  // a counts as an LLM span through its model, and b through its input tokens.
  EXPECT_EQ(t.total_llm_spans, 2u);
  // No span of trace 9 reports cache reads, so the total stays absent rather than 0. Trace 10's
  // single report of 7 makes its total present.
  EXPECT_FALSE(t.total_cache_read_tokens.has_value());
  EXPECT_EQ(t.cache_read_reported_spans, 0u);
  EXPECT_EQ(traces[1].total_cache_read_tokens, 7u);
  EXPECT_EQ(traces[1].cache_read_reported_spans, 1u);
}

// The listing keeps only summary members per event; it must answer what
// summarising the fully folded spans answers, with repeated event ids,
// sequences out of arrival order, fields carried by some events only, a
// span's events across segments and the memtable, and every tenant.
TEST_F(SpanQueryTest, ListTracesMatchesSummariesOfFoldedSpans) {
  // A fixed seed keeps the random workload the same on every run.
  std::mt19937_64 rng(404);
  auto maybe = [&rng] { return rng() % 3 == 0; };
  for (int round = 0; round < 6; ++round) {
    std::vector<WalRecord> batch;
    for (int i = 0; i < 300; ++i) {
      // Only 40 traces × 5 spans are possible, so many events land on the same span and must fold
      // together.
      const uint64_t trace = 1 + rng() % 40, span = rng() % 5;
      // Timestamps fall anywhere in 1000..1499, so arrival order does not follow time order.
      WalRecord r = record(trace, span, 1000 + static_cast<int64_t>(rng() % 500), 1 + rng() % 4,
                           static_cast<uint8_t>(1 + rng() % 2));
      SpanFields& f = r.fields;
      if (maybe()) f.status = static_cast<uint8_t>(rng() % 3);
      if (maybe()) f.duration_ns = rng() % 1000;
      if (maybe()) f.input_tokens = rng() % 100;
      if (maybe()) f.output_tokens = rng() % 100;
      if (maybe()) f.cache_read_tokens = rng() % 10;
      if (maybe()) f.cache_write_tokens = rng() % 10;
      if (maybe()) f.model = rng() % 2 ? "m" : "";
      if (maybe()) f.external_trace_id = "ext-" + std::to_string(trace * 10 + rng() % 2);
      // About three events in four carry tenant 5 or 6, and the rest carry none. This lets a
      // span's tenant come from any of its events.
      if (rng() % 4 != 0) f.tenant_id = 5 + rng() % 2;
      batch.push_back(std::move(r));
    }
    ASSERT_TRUE(engine_->ingest(std::move(batch)).is_ok());
    // Rounds 0, 2 and 4 flush, so the segments hold round 0, rounds 1–2 and rounds 3–4. Round 5
    // stays in the memtable, and events of one span end up spread across these places.
    if (round % 2 == 0) {
      ASSERT_TRUE(engine_->flush_memtable().is_ok());
    }
  }
  auto s = snap();
  // The unset tenant applies no tenant filter. Tenant 99 matches no event, so both sides must give
  // an empty listing.
  for (std::optional<uint64_t> tenant : {std::optional<uint64_t>(), std::optional<uint64_t>(5),
                                         std::optional<uint64_t>(6), std::optional<uint64_t>(99)}) {
    SpanQuery q;
    q.tenant_id = tenant;
    std::vector<TraceSummary> want;
    const auto folded = engine_->spans().fold_query(*s, q, nullptr, kProjectAll).value();
    for (const FoldedSpan& span : folded.first) {
      // Starts a new expected summary whenever the trace id changes. This relies on fold_query
      // returning a trace's spans next to each other.
      if (want.empty() || want.back().trace_id != span.trace_id) {
        want.emplace_back();
        want.back().trace_id = span.trace_id;
      }
      TraceSummary& t = want.back();
      const SpanFields& f = span.fields;
      // The external trace id comes from the first span that carries one.
      if (!t.external_trace_id) t.external_trace_id = f.external_trace_id;
      ++t.span_count;
      t.total_duration_ns += f.duration_ns.value_or(0);
      t.max_duration_ns = std::max(t.max_duration_ns, f.duration_ns.value_or(0));
      t.error_count += f.status && *f.status != 0;
      t.total_input_tokens += f.input_tokens.value_or(0);
      t.total_output_tokens += f.output_tokens.value_or(0);
      // In this reference, a span counts as an LLM span if it has a model (even "") or any token
      // field.
      if (f.model || f.input_tokens || f.output_tokens || f.cache_read_tokens || f.cache_write_tokens) {
        ++t.total_llm_spans;
        // The cache totals stay absent until some span reports a value. From then on, even a
        // reported 0 makes them present, and the reported-span count goes up.
        if (f.cache_read_tokens) {
          t.total_cache_read_tokens = t.total_cache_read_tokens.value_or(0) + *f.cache_read_tokens;
          ++t.cache_read_reported_spans;
        }
        if (f.cache_write_tokens) {
          t.total_cache_write_tokens = t.total_cache_write_tokens.value_or(0) + *f.cache_write_tokens;
          ++t.cache_write_reported_spans;
        }
      }
    }
    std::vector<TraceSummary> got = engine_->spans().list_traces(*s, q).value();
    ASSERT_EQ(got.size(), want.size()) << (tenant ? *tenant : 0);
    for (size_t i = 0; i < got.size(); ++i) {
      const TraceSummary &g = got[i], &w = want[i];
      SCOPED_TRACE(g.trace_id);
      EXPECT_EQ(g.trace_id, w.trace_id);
      EXPECT_EQ(g.external_trace_id, w.external_trace_id);
      EXPECT_EQ(g.span_count, w.span_count);
      EXPECT_EQ(g.total_duration_ns, w.total_duration_ns);
      EXPECT_EQ(g.max_duration_ns, w.max_duration_ns);
      EXPECT_EQ(g.error_count, w.error_count);
      EXPECT_EQ(g.total_input_tokens, w.total_input_tokens);
      EXPECT_EQ(g.total_output_tokens, w.total_output_tokens);
      EXPECT_EQ(g.total_cache_read_tokens, w.total_cache_read_tokens);
      EXPECT_EQ(g.total_cache_write_tokens, w.total_cache_write_tokens);
      EXPECT_EQ(g.cache_read_reported_spans, w.cache_read_reported_spans);
      EXPECT_EQ(g.cache_write_reported_spans, w.cache_write_reported_spans);
      EXPECT_EQ(g.total_llm_spans, w.total_llm_spans);
    }
  }
}

TEST_F(SpanQueryTest, IndexedReadFallbacksAndEmptyCandidates) {
  add(1, 0, 4, 1000);
  auto s = snap();
  SearchFilter unsupported;
  // The attribute key is not indexed, so the read falls back and returns all 4 spans unfiltered.
  unsupported.attrs["not_indexed"] = "\"x\"";
  auto [spans1, plan1] = engine_->spans().read_spans_query_indexed(*s, SpanQuery{}, unsupported, kProjectAll).value();
  EXPECT_FALSE(plan1.used_filter_index);
  EXPECT_EQ(plan1.fallback_reason, "unsupported_attr_keys_only");
  EXPECT_EQ(plan1.unsupported_attr_keys, std::vector<std::string>{"not_indexed"});
  EXPECT_EQ(spans1.size(), 4u);  // the filter is left to the caller
  // An empty filter has nothing the index can answer, so the read also falls back.
  auto [spans2, plan2] = engine_->spans().read_spans_query_indexed(*s, SpanQuery{}, SearchFilter{}, kProjectAll).value();
  EXPECT_EQ(plan2.fallback_reason, "no_indexed_filter");
  SearchFilter nobody;
  // This model matches no span, so the index is used, gives zero candidates, and nothing is
  // scanned or taken from the memtable.
  nobody.model = "no-such-model";
  auto [spans3, plan3] = engine_->spans().read_spans_query_indexed(*s, SpanQuery{}, nobody, kProjectAll).value();
  EXPECT_TRUE(spans3.empty());
  EXPECT_TRUE(plan3.used_filter_index);
  EXPECT_EQ(plan3.candidate_span_keys, 0u);
  EXPECT_EQ(plan3.scanned_segments, 0u);
  EXPECT_EQ(plan3.memtable_rows, 0u);
}

TEST(ReadPlanJson, FreshRecord) {
  // A default record pins the exact field order and shows every unset optional as null.
  EXPECT_EQ(json_read_plan(ReadPlanStats{}),
            "{\"source\":\"scan\",\"usedFilterIndex\":false,\"candidateSpanKeys\":null,\"scannedSegments\":0,"
            "\"pointLookupSegments\":0,\"decodedSegmentRows\":0,\"indexBytesRead\":0,\"dataBytesRead\":0,"
            "\"indexesValidated\":0,\"indexesRebuilt\":0,\"matchedSpans\":0,\"fallbackReason\":null,"
            "\"unsupportedAttrKeys\":[],\"traceFetchSource\":null,\"traceFetchSpanCount\":null,"
            "\"traceFetchFallbackReason\":null,\"rollupPagesRead\":null,\"rollupPagesTotal\":null}");
  ReadPlanStats s;
  s.used_filter_index = true;
  // The embedded quote in a key must come out escaped as \".
  s.unsupported_attr_keys = {"a\"b", "c"};
  std::string j = json_read_plan(s);
  // Setting used_filter_index alone switches source from scan to filter_index.
  EXPECT_NE(j.find("\"source\":\"filter_index\""), std::string::npos);
  EXPECT_NE(j.find("\"unsupportedAttrKeys\":[\"a\\\"b\",\"c\"]"), std::string::npos);
}

TEST(RrfFuse, RanksBySummedReciprocalRank) {
  SpanKey a{1, 1}, b{1, 2}, c{1, 3};
  // The score of each list entry is 1/(k + rank), with rank starting at 1. b gets 1/62 from list 1
  // and 1/61 from list 2. a gets 1/61 and c gets 1/62, so the order is b, a, c.
  auto fused = rrf_fuse({{a, b}, {b, c}}, 60.0f);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].first, b);
  EXPECT_FLOAT_EQ(fused[0].second, 1.0f / 62 + 1.0f / 61);
  EXPECT_EQ(fused[1].first, a);
  EXPECT_EQ(fused[2].first, c);
  // Equal scores keep ascending key order.
  auto tie = rrf_fuse({{c}, {a}}, 60.0f);
  EXPECT_EQ(tie[0].first, a);
}

}  // namespace
}  // namespace zr
