// The two session lists (the write path's session index and the trace
// rollup) fed the same events must name and count each session alike,
// titles falling back to "会话 {id}" in the same cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session_summary.h"
#include "console/session_index.h"
#include "sidecars/trace_rollup_index.h"

namespace zr {
namespace {

// One arriving event. trace and span give the span key it folds into, and end picks an end event
// instead of a start.
struct Event {
  uint64_t trace;
  uint64_t span;
  std::optional<std::string> agent;  // nullopt: the event carries no agent name
  bool end = false;
};

// ts doubles as seq, so each later arrival has a higher sequence. Every event shares session 42
// and reports 3 input tokens, so both paths must produce exactly one session row.
WalRecord record(const Event& e, int64_t ts) {
  WalRecord r;
  r.trace_id = e.trace;
  r.span_id = e.span;
  r.ts = ts;
  r.seq = static_cast<uint64_t>(ts);
  r.event_type = e.end ? EventType::end() : EventType::start();
  r.fields.session_id = 42;
  r.fields.agent_name = e.agent;
  r.fields.input_tokens = 3;
  return r;
}

TEST(SessionSummaryPaths, IndexAndRollupAgreeOnTitles) {
  struct Case {
    const char* name;
    std::vector<Event> events;  // in arrival order
    std::string title;
  };
  // Each event is {trace, span, agent, end}. In the key-order case, span (1,5) gives the title
  // even though (2,9) arrived first. In the last case, the end event of (1,1) replaces its title,
  // and (1,2), which sorts after it, does not take over.
  const Case cases[] = {
      {"no agent name at all", {{1, 1, std::nullopt}, {2, 2, std::nullopt}}, "会话 42"},
      {"only empty agent names", {{1, 1, ""}, {1, 2, ""}}, "会话 42"},
      {"an untitled first span", {{1, 1, ""}, {1, 2, "planner"}}, "planner"},
      {"span-key order, not arrival", {{2, 9, "late"}, {1, 5, "early"}}, "early"},
      {"a title replaced by an empty one", {{1, 1, "gone"}, {1, 1, "", true}}, "会话 42"},
      {"a title replaced by another", {{1, 1, "first"}, {1, 1, "second", true}, {1, 2, "other"}}, "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh index and rollup for each case, so sessions from earlier cases never mix in.
    SessionIndex index;
    TraceAggregateRollupIndex rollup;
    int64_t ts = 1;
    for (const Event& e : c.events) {
      const WalRecord r = record(e, ts++);
      index.apply_record(r);
      ASSERT_TRUE(rollup.apply_record(r).is_ok());
    }
    const std::vector<ConsoleSession> rows = index.rows();
    const std::optional<std::vector<RollupSession>> rolled = rollup.query_sessions(RollupSessionQuery{});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rolled.has_value());
    ASSERT_EQ(rolled->size(), 1u);
    const ConsoleSession& a = rows[0];
    const RollupSession& b = (*rolled)[0];
    EXPECT_EQ(a.title, c.title);
    EXPECT_EQ(b.title, c.title);
    // Apart from the title, both paths must agree on identity, counts, tokens, running state and
    // first trace.
    EXPECT_EQ(a.session_id, b.session_id);
    EXPECT_EQ(a.turn_count, b.turn_count);
    EXPECT_EQ(a.input_tokens, b.input_tokens);
    EXPECT_EQ(a.running, b.running);
    EXPECT_EQ(a.first_trace_id, b.first_trace_id);
  }
}

TEST(SessionSummaryPaths, SummaryRowRule) {
  SessionCounts c;
  c.turn_count = 2;
  c.cache_write_tokens = 9;  // reported by no span: stays absent
  c.cache_read_tokens = 0;
  c.cache_read_reported_spans = 1;  // a reported zero is shown
  c.running_spans = 1;
  // With no title set, the row falls back to the id-based title for id 7. running follows
  // running_spans = 1, and error stays false while error_spans is 0.
  const RollupSession row = session_summary_row<RollupSession>(7, c);
  EXPECT_EQ(row.title, "会话 7");
  EXPECT_EQ(row.cache_read_tokens, std::optional<uint64_t>(0));
  EXPECT_FALSE(row.cache_write_tokens.has_value());
  EXPECT_TRUE(row.running);
  EXPECT_FALSE(row.error);
  c.title = "named";
  // Any nonzero error_spans sets error on the row, and the same counts can build either row type.
  c.error_spans = 3;
  const ConsoleSession console = session_summary_row<ConsoleSession>(7, c);
  EXPECT_EQ(console.title, "named");
  EXPECT_TRUE(console.error);
  EXPECT_EQ(console.turn_count, 2u);
}

}  // namespace
}  // namespace zr
