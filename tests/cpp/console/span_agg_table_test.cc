// SpanAggTable: aggregates survive the compact form unchanged, lookups stay
// right across growth, strings are shared, and a session index fed many
// spans keeps its per-span memory small and its answers equal to a rebuild.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <limits>
#include <random>

#include "console/session_index.h"
#include "console/span_agg_table.h"
#include "tests/cpp/console/console_test_util.h"

namespace zr {
namespace {

using console_test::Ev;
using console_test::fold_records;

SpanAgg agg_with(SpanKey key, void (*fill)(SpanAgg&)) {
  SpanAgg a = SpanAgg::empty_for(key);
  fill(a);
  a.recompute_llm();
  return a;
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(SpanAggTable, StoreThenLoadGivesTheSameAggregate) {
  const std::vector<SpanAgg> cases = {
      SpanAgg::empty_for({1, 1}),
      agg_with({1, 2}, [](SpanAgg& a) { a.session_id = 0; }),  // session 0 is not "no session"
      agg_with({1, 3}, [](SpanAgg& a) { a.title = ""; a.external_session_id = ""; }),  // empty is not absent
      agg_with({1, 4}, [](SpanAgg& a) { a.cache_read_tokens = 0; a.cache_write_tokens = 0; }),
      agg_with({kMax, kMax}, [](SpanAgg& a) {
        a.session_id = kMax;
        a.input_tokens = kMax;
        a.output_tokens = kMax;
        a.cache_read_tokens = kMax;
        a.cache_write_tokens = kMax;
      }),
      agg_with({2, 1}, [](SpanAgg& a) {
        a.session_id = 9;
        a.title = "planner 规划";
        a.external_session_id = std::string(200, 'x');  // longer than any short-string buffer
        a.has_model = true;
        a.error = true;
        a.started = true;
        a.ended = true;
      }),
      agg_with({3, 1}, [](SpanAgg& a) { a.started = true; a.input_tokens = 5; }),
  };
  SpanAggTable table;
  for (const SpanAgg& want : cases) {
    auto [slot, inserted] = table.find_or_insert(want.key());
    ASSERT_TRUE(inserted);
    EXPECT_EQ(table.load(*slot), SpanAgg::empty_for(want.key()));  // a new slot is an empty aggregate
    table.store(*slot, want);
  }
  for (const SpanAgg& want : cases) {
    const SpanAggTable::Slot* slot = table.find(want.key());
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(table.load(*slot), want);
  }
  EXPECT_EQ(table.size(), cases.size());
}

TEST(SpanAggTable, LookupsAcrossGrowthAndStableSlots) {
  SpanAggTable table;
  std::mt19937_64 rng(11);
  std::vector<SpanKey> keys;
  // Keys sharing trace ids and span ids, plus random ones, across several
  // index growths and slot chunks.
  for (uint64_t t = 0; t < 300; ++t) {
    for (uint64_t s = 0; s < 50; ++s) keys.push_back({t, s});
  }
  for (int i = 0; i < 20000; ++i) keys.push_back({rng(), rng()});
  SpanAggTable::Slot* first = table.find_or_insert(keys[0]).first;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto [slot, inserted] = table.find_or_insert(keys[i]);
    ASSERT_EQ(inserted, i != 0) << i;
    SpanAgg a = SpanAgg::empty_for(keys[i]);
    a.input_tokens = i;
    table.store(*slot, a);
  }
  EXPECT_EQ(table.size(), keys.size());
  EXPECT_EQ(table.find(keys[0]), first);  // slots do not move when the table grows
  for (size_t i = 0; i < keys.size(); ++i) {
    const SpanAggTable::Slot* slot = table.find(keys[i]);
    ASSERT_NE(slot, nullptr) << i;
    EXPECT_EQ(table.load(*slot).input_tokens, i);
    EXPECT_FALSE(table.find_or_insert(keys[i]).second);
  }
  for (const SpanKey missing : {SpanKey{300, 0}, SpanKey{0, 50}, SpanKey{rng(), rng()}}) {
    EXPECT_EQ(table.find(missing), nullptr);
  }
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(keys[1]), nullptr);
  EXPECT_TRUE(table.find_or_insert(keys[1]).second);
}

TEST(SpanAggTable, RepeatedStringsAreStoredOnce) {
  SpanAggTable table;
  const std::vector<std::string> names = {"planner", "coder", "a much longer agent name than fits inline"};
  for (uint64_t i = 0; i < 3000; ++i) {
    SpanAgg a = SpanAgg::empty_for({i, 1});
    a.title = names[i % names.size()];
    a.external_session_id = "ext-" + std::to_string(i % 10);
    table.store(*table.find_or_insert(a.key()).first, a);
  }
  const size_t with_strings = table.memory_bytes();
  SpanAggTable plain;
  for (uint64_t i = 0; i < 3000; ++i) {
    const SpanAgg a = SpanAgg::empty_for({i, 1});
    plain.store(*plain.find_or_insert(a.key()).first, a);
  }
  // 13 distinct strings, not 6000.
  EXPECT_LT(with_strings - plain.memory_bytes(), 13u * 200);
  EXPECT_EQ(*table.load(*table.find({4, 1})).title, "coder");
  EXPECT_EQ(*table.load(*table.find({4, 1})).external_session_id, "ext-4");
}

// Events over many sessions: spans start, end, change tokens, titles and
// sessions in later events. The index kept event by event must give the
// rows and per-span aggregates of a rebuild from the folded spans.
std::vector<WalRecord> random_events(uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  std::vector<WalRecord> out;
  std::map<SpanKey, uint64_t> seq;
  const std::vector<std::string> agents = {"planner", "coder", "", "审阅"};
  for (size_t i = 0; i < count; ++i) {
    const SpanKey key{rng() % 400, rng() % 4};
    const uint64_t n = ++seq[key];
    Ev e = n == 1 ? Ev::start(key.trace_id, key.span_id) : (rng() % 2 ? Ev::end(key.trace_id, key.span_id, n)
                                                                     : Ev::patch(key.trace_id, key.span_id, n));
    if (rng() % 3 != 0) e.session(rng() % 60);
    if (rng() % 3 == 0) e.agent(agents[rng() % agents.size()]);
    if (rng() % 5 == 0) e.ext_session("ext" + std::to_string(rng() % 7));
    if (rng() % 2 == 0) e.in(rng() % 1000);
    if (rng() % 3 == 0) e.out(rng() % 1000);
    if (rng() % 6 == 0) e.cache_read(rng() % 50);
    if (rng() % 7 == 0) e.cache_write(rng() % 50);
    if (rng() % 4 == 0) e.model("m");
    if (rng() % 5 == 0) e.status(static_cast<uint8_t>(rng() % 3));
    out.push_back(e);
  }
  return out;
}

TEST(SessionIndex, ManySessionsIncrementalAgreesWithRebuild) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto records = random_events(seed, 6000);
    SessionIndex incremental;
    for (const WalRecord& r : records) incremental.apply_record(r);
    const auto spans = fold_records(records);
    SessionIndex rebuilt;
    rebuilt.rebuild(spans);
    const auto rows = incremental.rows();
    EXPECT_GT(rows.size(), 40u);
    EXPECT_EQ(rows, rebuilt.rows());
    EXPECT_EQ(rows, session_rows_from_spans(spans));
    EXPECT_EQ(incremental.span_count(), spans.size());
    for (const FoldedSpan& span : spans) {
      const auto got = incremental.find_span(span.key());
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *rebuilt.find_span(span.key()));
    }
  }
}

// Bytes the allocator has handed out, in the heap and in mapped blocks
// (large blocks go to one or the other depending on earlier frees).
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The whole index (per-span records and session totals) fed 200,000 spans
// in 2,000 sessions of 10 turns, with agent names and models, measured by
// the allocator. A node-based map of full aggregates with their own strings
// took over 300 bytes per span here.
TEST(SessionIndex, HeapPerSpanStaysSmall) {
  constexpr uint64_t kSpans = 200000;
  const std::vector<std::string> agents = {"planner", "coder", "reviewer"};
  malloc_trim(0);
  const size_t before = heap_in_use();
  {
    SessionIndex index;
    for (uint64_t i = 0; i < kSpans; ++i) {
      const uint64_t trace = i / 10;
      index.apply_record(Ev::start(trace, i % 10).session(trace / 10).agent(agents[i % 3]).model("gpt").in(i % 500));
      index.apply_record(Ev::end(trace, i % 10).out(7).status(0));
    }
    EXPECT_EQ(index.span_count(), kSpans);
    EXPECT_EQ(index.session_count(), kSpans / 100);
    const size_t after = heap_in_use();
    const double per_span = static_cast<double>(after - before) / kSpans;
    std::printf("session index heap: %.1f bytes per span\n", per_span);
    EXPECT_LT(per_span, 200.0);
  }
}

}  // namespace
}  // namespace zr
