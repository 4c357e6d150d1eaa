// SessionIndex: aggregates kept event by event, rebuild from folded spans,
// the agreement of both, row order and the version-keyed row cache.
#include <gtest/gtest.h>

#include "console/session_index.h"
#include "tests/cpp/console/console_test_util.h"

namespace zr {
namespace {

using console_test::Ev;
using console_test::fold_records;

// Applies the records in order and returns the rows as they stand after the last one.
std::vector<ConsoleSession> apply_all(SessionIndex& index, const std::vector<WalRecord>& records) {
  for (const WalRecord& r : records) index.apply_record(r);
  return index.rows();
}

// Linear search over the rows. Returns nullptr when the session is not listed, which callers must
// check before dereferencing.
const ConsoleSession* find_row(const std::vector<ConsoleSession>& rows, uint64_t session_id) {
  for (const ConsoleSession& r : rows) {
    if (r.session_id == session_id) return &r;
  }
  return nullptr;
}

TEST(SessionIndex, StartThenEndEvents) {
  SessionIndex index;
  // After the start alone, the span counts as running and as one LLM span. Its 10 input tokens are
  // already in the row, and the title is the agent name.
  index.apply_record(Ev::start(1, 1).session(7).agent("planner").model("m").in(10));
  auto rows = index.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, 7u);
  EXPECT_EQ(rows[0].title, "planner");
  EXPECT_EQ(rows[0].turn_count, 1u);
  EXPECT_EQ(rows[0].input_tokens, 10u);
  EXPECT_EQ(rows[0].output_tokens, 0u);
  EXPECT_EQ(rows[0].total_llm_spans, 1u);
  EXPECT_TRUE(rows[0].running);
  EXPECT_FALSE(rows[0].error);

  // The end event adds output tokens, keeps the input from the start, clears running, and with
  // status 0 sets no error.
  index.apply_record(Ev::end(1, 1).out(5).status(0));
  rows = index.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input_tokens, 10u);
  EXPECT_EQ(rows[0].output_tokens, 5u);
  EXPECT_EQ(rows[0].total_llm_spans, 1u);  // still one span
  EXPECT_FALSE(rows[0].running);
  EXPECT_FALSE(rows[0].error);
  EXPECT_EQ(index.span_count(), 1u);
}

TEST(SessionIndex, SpanGainsSessionLater) {
  SessionIndex index;
  // A span with no session adds no row.
  index.apply_record(Ev::start(3, 1).in(10).cache_read(4).agent("a"));
  EXPECT_TRUE(index.rows().empty());
  EXPECT_EQ(index.session_count(), 0u);

  // The patch gives the span session 7.
  index.apply_record(Ev::patch(3, 1, 2).session(7));
  auto rows = index.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, 7u);
  EXPECT_EQ(rows[0].input_tokens, 10u);  // what the span carried before joining counts
  EXPECT_EQ(rows[0].cache_read_tokens, 4u);
  EXPECT_EQ(rows[0].title, "a");
  EXPECT_EQ(rows[0].first_trace_id, 3u);
}

TEST(SessionIndex, SpanMovingBetweenSessions) {
  SessionIndex index;
  index.apply_record(Ev::start(1, 1).session(1).agent("alpha").in(10).ext_session("one"));
  index.apply_record(Ev::start(2, 5).session(1).in(1));
  index.apply_record(Ev::start(9, 9).session(2).in(100));
  // Span (1,1) moves from session 1 to session 2 and takes everything along.
  index.apply_record(Ev::patch(1, 1, 2).session(2));
  // Derivation: session 2 has 100 + 10 = 110 tokens and two traces (9 and 1). Its first trace is
  // the smaller id, 1, and its title and external id come from the moved span. Session 1 keeps
  // only span (2,5): 1 token, trace 2, no agent name so the default title, and still running
  // because that span only started.
  auto rows = index.rows();
  ASSERT_EQ(rows.size(), 2u);
  const ConsoleSession* one = find_row(rows, 1);
  const ConsoleSession* two = find_row(rows, 2);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->input_tokens, 1u);
  EXPECT_EQ(one->turn_count, 1u);
  EXPECT_EQ(one->first_trace_id, 2u);
  EXPECT_EQ(one->title, "会话 1");
  EXPECT_EQ(one->external_session_id, std::nullopt);
  EXPECT_TRUE(one->running);
  EXPECT_EQ(two->input_tokens, 110u);
  EXPECT_EQ(two->turn_count, 2u);
  EXPECT_EQ(two->first_trace_id, 1u);
  EXPECT_EQ(two->title, "alpha");
  EXPECT_EQ(two->external_session_id, "one");

  // The last span of session 1 leaves: the session is gone, not listed empty.
  index.apply_record(Ev::patch(2, 5, 2).session(2));
  // Session 2 now holds traces 9, 1 and 2 (three turns) and 100 + 10 + 1 = 111 input tokens.
  rows = index.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, 2u);
  EXPECT_EQ(rows[0].turn_count, 3u);
  EXPECT_EQ(rows[0].input_tokens, 111u);
}

TEST(SessionIndex, ReplacedCountersMoveBothWays) {
  SessionIndex index;
  // The patch values replace the span's earlier ones rather than adding to them: input goes 10 to
  // 3, output 20 to 0, and status 0 clears the error set by status 2.
  index.apply_record(Ev::start(1, 1).session(4).in(10).out(20).cache_write(7).status(2));
  index.apply_record(Ev::patch(1, 1, 2).in(3).out(0).cache_write(0).status(0));
  auto rows = index.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input_tokens, 3u);
  EXPECT_EQ(rows[0].output_tokens, 0u);
  EXPECT_EQ(rows[0].cache_write_tokens, 0u);  // reported 0 is still reported
  EXPECT_EQ(rows[0].cache_write_reported_spans, 1u);
  EXPECT_FALSE(rows[0].error);
  EXPECT_EQ(rows[0].total_llm_spans, 1u);  // cache count reported
}

TEST(SessionAgg, CountersSaturate) {
  // Adding input UINT64_MAX-1 twice, and cache reads of UINT64_MAX twice, both stop at UINT64_MAX.
  // The reported-span count still rises by one per add, giving 2.
  SpanAgg big = SpanAgg::empty_for({1, 1});
  big.input_tokens = UINT64_MAX - 1;
  big.cache_read_tokens = UINT64_MAX;
  big.llm = true;
  SessionAgg agg;
  agg.add(big);
  big.span_id = 2;
  agg.add(big);
  EXPECT_EQ(agg.input_tokens, UINT64_MAX);
  EXPECT_EQ(agg.cache_read_tokens, UINT64_MAX);
  EXPECT_EQ(agg.cache_read_reported_spans, 2u);

  // Taking out more than was ever added stops at zero.
  SpanAgg never_added = SpanAgg::empty_for({5, 5});
  never_added.input_tokens = 3;
  never_added.error = true;
  never_added.started = true;
  never_added.cache_write_tokens = 9;
  SessionAgg empty;
  // Removing from an empty aggregate leaves every counter, the span count and the trace-span set
  // at zero or empty.
  empty.remove(never_added);
  EXPECT_EQ(empty.input_tokens, 0u);
  EXPECT_EQ(empty.error_spans, 0u);
  EXPECT_EQ(empty.running_spans, 0u);
  EXPECT_EQ(empty.cache_write_tokens, 0u);
  EXPECT_EQ(empty.cache_write_reported_spans, 0u);
  EXPECT_EQ(empty.span_count, 0u);
  EXPECT_TRUE(empty.trace_spans.empty());
}

TEST(SessionIndex, TitlesAndExternalIds) {
  SessionIndex index;
  // A session whose only span has no agent name gets the default title for its id.
  index.apply_record(Ev::start(1, 1).session(42));
  EXPECT_EQ(index.rows()[0].title, "会话 42");
  // An empty agent name is no title.
  index.apply_record(Ev::start(1, 2).session(42).agent(""));
  EXPECT_EQ(index.rows()[0].title, "会话 42");
  // Span 9 is applied before span 3, so the expected "early-key" depends on key order, not arrival
  // order.
  index.apply_record(Ev::start(1, 9).session(42).agent("late-key").ext_session("x9"));
  index.apply_record(Ev::start(1, 3).session(42).agent("early-key").ext_session("x3"));
  // The smallest titled span key wins, as in a rebuild from spans in key order.
  EXPECT_EQ(index.rows()[0].title, "early-key");
  EXPECT_EQ(index.rows()[0].external_session_id, "x3");
  // The titling span leaves the session: the next one takes over.
  index.apply_record(Ev::patch(1, 3, 2).session(43));
  auto rows = index.rows();
  EXPECT_EQ(find_row(rows, 42)->title, "late-key");
  EXPECT_EQ(find_row(rows, 42)->external_session_id, "x9");
  EXPECT_EQ(find_row(rows, 43)->title, "early-key");
}

TEST(SessionIndex, RowsOrderedBySessionIdDescending) {
  SessionIndex index;
  // Ids arrive as 7, 9, 1, 100, and rows must come back strictly descending regardless of
  // insertion order.
  for (uint64_t s : {7, 9, 1, 100}) index.apply_record(Ev::start(s, 1).session(s));
  auto rows = index.rows();
  std::vector<uint64_t> ids;
  for (const auto& r : rows) ids.push_back(r.session_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{100, 9, 7, 1}));
}

TEST(SessionIndex, ThreeSpansOverTwoTraces) {
  SessionIndex index;
  // Turns count distinct traces, so two spans on trace 20 make one turn, for 2 in total. The first
  // trace is the smallest id, 11, even though trace 20 arrived first.
  index.apply_record(Ev::start(20, 1).session(5));
  index.apply_record(Ev::start(11, 2).session(5));
  index.apply_record(Ev::start(20, 3).session(5));
  auto rows = index.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].turn_count, 2u);
  EXPECT_EQ(rows[0].first_trace_id, 11u);
}

TEST(SessionIndex, StatusAndCacheCoverage) {
  SessionIndex index;
  // A cache total stays null until some span reports it, and a reported 0 both sets the total to 0
  // and counts the span.
  index.apply_record(Ev::start(1, 1).session(1));                // running, no cache
  index.apply_record(Ev::start(2, 1).session(2).cache_read(0));  // reported 0
  index.apply_record(Ev::start(3, 1).session(3));
  index.apply_record(Ev::end(3, 1).status(1));                   // ended with error
  auto rows = index.rows();
  EXPECT_TRUE(find_row(rows, 1)->running);
  EXPECT_FALSE(find_row(rows, 1)->error);
  EXPECT_EQ(find_row(rows, 1)->cache_read_tokens, std::nullopt);
  EXPECT_EQ(find_row(rows, 1)->cache_read_reported_spans, 0u);
  EXPECT_EQ(find_row(rows, 2)->cache_read_tokens, 0u);
  EXPECT_EQ(find_row(rows, 2)->cache_read_reported_spans, 1u);
  EXPECT_TRUE(find_row(rows, 3)->error);
  EXPECT_FALSE(find_row(rows, 3)->running);
}

// Every scenario, kept event by event, must give exactly the rows of a
// rebuild from the folded spans of the same events.
TEST(SessionIndex, IncrementalAgreesWithRebuild) {
  // Scenarios cover a session joined late, a span that leaves and returns, counters replaced by
  // patches, an end before any start, and an empty agent and external id later filled or blanked.
  const std::vector<std::vector<WalRecord>> scenarios = {
      {Ev::start(1, 1).session(7).agent("p").model("m").in(10), Ev::end(1, 1).out(5)},
      {Ev::start(1, 1).in(3), Ev::patch(1, 1, 2).session(4), Ev::end(1, 1, 3).status(2)},
      {Ev::start(1, 1).session(1).agent("a").ext_session("e1"), Ev::start(1, 2).session(1).agent("b"),
       Ev::patch(1, 1, 2).session(2), Ev::patch(1, 1, 3).session(1), Ev::patch(1, 2, 2).session(3)},
      {Ev::start(5, 1).session(9).cache_read(3).cache_write(0), Ev::patch(5, 1, 2).cache_read(1),
       Ev::start(6, 1).session(9).model("x"), Ev::end(6, 1, 2).status(0), Ev::start(4, 4).session(9).in(0)},
      {Ev::start(1, 1).session(1).in(5), Ev::start(2, 1).session(1).out(6), Ev::start(2, 2).session(2),
       Ev::patch(2, 1, 2).session(2).out(1), Ev::patch(1, 1, 2).in(0)},
      {Ev::end(8, 8).session(8).agent(""), Ev::patch(8, 8, 3).agent("named"), Ev::patch(8, 8, 4).ext_session("")},
  };
  for (size_t i = 0; i < scenarios.size(); ++i) {
    // Names the scenario index so that a failure points at the case that diverged.
    SCOPED_TRACE("scenario " + std::to_string(i));
    SessionIndex incremental;
    const auto got = apply_all(incremental, scenarios[i]);
    const auto spans = fold_records(scenarios[i]);
    // The incremental rows are compared with both the free rebuild function and a SessionIndex
    // rebuilt from the same spans. Each span's kept aggregate must match too.
    EXPECT_EQ(got, session_rows_from_spans(spans));
    SessionIndex rebuilt;
    rebuilt.rebuild(spans);
    EXPECT_EQ(got, rebuilt.rows());
    for (const FoldedSpan& span : spans) {
      ASSERT_NE(incremental.find_span(span.key()), nullptr);
      EXPECT_EQ(*incremental.find_span(span.key()), *rebuilt.find_span(span.key()));
    }
  }
}

TEST(SessionIndex, RowCacheFollowsVersion) {
  SessionIndex index;
  index.apply_record(Ev::start(1, 1).session(1).in(1));
  // v1 is the version after the first event. Later checks compare against it to see which events
  // count as a change.
  const uint64_t v1 = index.version();
  // rows() hands back a copy, so editing it must not leak into later calls.
  auto first = index.rows();
  first[0].input_tokens = 999;  // a copy: the cache is not affected
  EXPECT_EQ(index.rows()[0].input_tokens, 1u);

  // An event that carries nothing the aggregates keep changes nothing.
  index.apply_record(Ev::patch(1, 1, 2).log("just a log line").input_text("hi"));
  EXPECT_EQ(index.version(), v1);

  index.apply_record(Ev::patch(1, 1, 3).in(2));
  EXPECT_GT(index.version(), v1);
  EXPECT_EQ(index.rows()[0].input_tokens, 2u);

  // A span without a session does not touch any session either.
  const uint64_t v2 = index.version();
  // Span (2,2) has no session, so the version is expected to stay at v2.
  index.apply_record(Ev::start(2, 2).in(50));
  EXPECT_EQ(index.version(), v2);

  // clear() empties the index and still advances the version, so anything keyed on the old version
  // is invalidated.
  index.clear();
  EXPECT_GT(index.version(), v2);
  EXPECT_TRUE(index.rows().empty());
}

TEST(SessionIndex, RebuildReplacesContentsAndClearsStale) {
  SessionIndex index;
  index.apply_record(Ev::start(1, 1).session(1));
  index.set_stale(true);
  const uint64_t before = index.version();

  std::vector<WalRecord> records = {Ev::start(5, 1).session(2).in(4), Ev::start(5, 2).session(2).in(6)};
  auto spans = fold_records(records);
  // The repeated span (5,1) now carries 1 input token instead of 4. It replaces the first copy, so
  // the total is 1 + 6 = 7, not 11, and the span count stays 2.
  spans.push_back(spans[0]);  // a repeated key replaces, it does not add twice
  spans.back().fields.input_tokens = 1;
  index.rebuild(spans);
  EXPECT_FALSE(index.stale());
  EXPECT_GT(index.version(), before);
  auto rows = index.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, 2u);
  EXPECT_EQ(rows[0].input_tokens, 7u);
  EXPECT_EQ(index.span_count(), 2u);
  // Span (1,1) from before the rebuild is gone, and the stale flag set earlier is cleared.
  EXPECT_EQ(index.find_span({1, 1}), nullptr);
}

TEST(SessionIndex, AddBuildsSessionFromContribution) {
  SessionIndex index;
  // add() takes a session id and a prepared span aggregate directly, without a record.
  SpanAgg span = SpanAgg::empty_for({3, 1});
  span.title = "t";
  span.llm = true;
  // Between the two adds the span is moved to key (2,2). The session therefore sees traces 3 and
  // 2: two turns, first trace 2, two LLM spans.
  index.add(12, span);
  span.span_id = 2;
  span.trace_id = 2;
  index.add(12, span);
  auto rows = index.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].turn_count, 2u);
  EXPECT_EQ(rows[0].first_trace_id, 2u);
  EXPECT_EQ(rows[0].total_llm_spans, 2u);
  EXPECT_EQ(rows[0].title, "t");
  EXPECT_EQ(index.span_count(), 0u);  // add records no span
}

}  // namespace
}  // namespace zr
