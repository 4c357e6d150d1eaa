// Session timelines, span log events and the span point-read choice.
#include <gtest/gtest.h>

#include "console/session_timeline.h"
#include "console/span_log_events.h"
#include "tests/cpp/console/console_test_util.h"

namespace zr {
namespace {

using console_test::Ev;
using console_test::fold_records;

TEST(SessionTimeline, TurnsByTraceInOrder) {
  // Session 7 has trace 30 with three spans, given out of span order, and trace 10 with one; the
  // session-8 span and the sessionless span must not appear.
  const auto spans = fold_records({
      Ev::start(30, 2).session(7).in(5).out(1).input_text("second q").output_text("late out").agent("b"),
      Ev::start(30, 1).session(7).in(1).input_text("first q").output_text("early out").agent("a"),
      Ev::start(30, 3).session(7).agent("b").out(2),
      Ev::start(10, 9).session(7).agent("z"),
      Ev::start(20, 1).session(8).input_text("other session"),
      Ev::start(40, 1).in(4),  // no session
  });
  // With no tenant, spans of every tenant count.
  const SessionTimeline t = session_timeline_from_spans(spans, 7, std::nullopt);
  EXPECT_EQ(t.session_id, 7u);
  ASSERT_EQ(t.turns.size(), 2u);

  // Turns follow ascending trace id, so trace 10 is turn 0 although its span was folded after
  // trace 30's.
  const SessionTurn& first = t.turns[0];
  EXPECT_EQ(first.trace_id, 10u);
  EXPECT_EQ(first.turn_index, 0u);
  EXPECT_EQ(first.span_count, 1u);
  // Trace 10 has no input or output text, so name and output are absent rather than empty.
  EXPECT_EQ(first.name, std::nullopt);
  EXPECT_EQ(first.output, std::nullopt);
  EXPECT_EQ(first.agent_names, (std::vector<std::string>{"z"}));

  const SessionTurn& second = t.turns[1];
  EXPECT_EQ(second.trace_id, 30u);
  EXPECT_EQ(second.turn_index, 1u);
  EXPECT_EQ(second.span_count, 3u);
  // Input 1 + 5 = 6, since span 3 has none; output 1 + 2 = 3, since span 1 has none.
  EXPECT_EQ(second.input_tokens, 6u);
  EXPECT_EQ(second.output_tokens, 3u);
  EXPECT_EQ(second.name, "first q");    // span 1 comes first by span id
  EXPECT_EQ(second.output, "late out");  // span 2 is the last with an output
  // Agent "b" appears on two spans but is listed once.
  EXPECT_EQ(second.agent_names, (std::vector<std::string>{"a", "b"}));

  // An unknown session gives no turns rather than an error.
  EXPECT_TRUE(session_timeline_from_spans(spans, 99, std::nullopt).turns.empty());
}

TEST(SessionTimeline, TenantScoped) {
  // Session 7 spans three traces, one each for tenant 5, tenant 6 and no tenant.
  const auto spans = fold_records({
      Ev::start(1, 1).session(7).tenant(5).in(1),
      Ev::start(2, 1).session(7).tenant(6).in(10),
      Ev::start(3, 1).session(7).in(100),
  });
  const SessionTimeline t = session_timeline_from_spans(spans, 7, 5);
  ASSERT_EQ(t.turns.size(), 1u);
  EXPECT_EQ(t.turns[0].trace_id, 1u);
  EXPECT_EQ(session_timeline_from_spans(spans, 7, std::nullopt).turns.size(), 3u);
}

TEST(SpanLogEvents, SelectionDuplicatesAndOrder) {
  // Key b is requested twice; keys() holds each key once, in ascending order.
  const SpanKey a{1, 1}, b{1, 2};
  const std::vector<SpanKey> keys = {b, a, b};
  SpanLogEventCollector c(1, keys);
  EXPECT_EQ(c.keys(), (std::vector<SpanKey>{a, b}));

  // Segment records first (ascending segments), then the memtable.
  EXPECT_TRUE(c.offer(Ev::patch(1, 1, 5).ts(300).log("late").attr("k", "\"v\"")));
  EXPECT_TRUE(c.offer(Ev::patch(1, 1, 9).ts(100).log("early")));
  EXPECT_TRUE(c.offer(Ev::patch(1, 1, 2).ts(300).log("same time, lower seq").log("second line")));
  // A repeated seq with the same event id is rejected even with a different timestamp.
  EXPECT_FALSE(c.offer(Ev::patch(1, 1, 5).ts(1).log("replay of seq 5")));  // same event id: first wins
  EXPECT_FALSE(c.offer(Ev::patch(1, 1, 6).ts(1)));                          // no log line
  // These are rejected because span (1,3) was not requested and the collector was made for trace
  // 1.
  EXPECT_FALSE(c.offer(Ev::patch(1, 3, 1).log("not requested")));
  EXPECT_FALSE(c.offer(Ev::patch(2, 1, 1).log("other trace").key("t1.s1")));
  WalRecord moved = Ev::end(1, 2, 4).ts(50).log("b end");
  EXPECT_TRUE(c.offer(std::move(moved)));
  // Two events at the same time and seq differ by event id only.
  WalRecord x = Ev(1, 2, 4, EventType::from_input(4)).ts(50).log("kind4");
  EXPECT_TRUE(c.offer(x));

  // finish consumes the collector; only spans with kept events get an entry.
  const SpanLogEventMap events = std::move(c).finish();
  ASSERT_EQ(events.size(), 2u);
  const auto& ea = events.at(a);
  ASSERT_EQ(ea.size(), 3u);
  // Events of a span are ordered by timestamp, then seq: 100, then 300 with seq 2, then 300 with
  // seq 5.
  EXPECT_EQ(ea[0].messages, (std::vector<std::string>{"early"}));
  EXPECT_EQ(ea[1].seq, 2u);
  EXPECT_EQ(ea[1].messages, (std::vector<std::string>{"same time, lower seq", "second line"}));
  EXPECT_EQ(ea[2].seq, 5u);
  EXPECT_EQ(ea[2].messages, (std::vector<std::string>{"late"}));
  EXPECT_EQ(ea[2].attrs, (AttrMap{{"k", "\"v\""}}));
  EXPECT_EQ(ea[2].ts, 300);
  EXPECT_EQ(ea[2].event_type, 3u);
  // The event id is derived from the key text, seq and event type of the record that was kept.
  EXPECT_EQ(ea[2].event_id, EventIdentity::event_id_of("t1.s1", 5, EventType::from_input(3)));

  const auto& eb = events.at(b);
  ASSERT_EQ(eb.size(), 2u);
  // With equal ts and seq, events are ordered by ascending event id.
  EXPECT_LT(eb[0].event_id, eb[1].event_id);
  EXPECT_EQ(eb[0].ts, 50);
  EXPECT_EQ(eb[1].ts, 50);
}

TEST(SpanLogEvents, NothingRequestedNothingKept) {
  // An empty key list rejects every record and finishes empty.
  SpanLogEventCollector c(1, {});
  EXPECT_FALSE(c.offer(Ev::patch(1, 1, 1).log("x")));
  EXPECT_TRUE(std::move(c).finish().empty());
}

TEST(PointSpan, LastSpanOfTheRequestedKeyAndTenant) {
  // Builds a new span list for each call: two tenant-5 spans in trace 1, only the second with a
  // model.
  auto spans = [] {
    return fold_records({Ev::start(1, 1).tenant(5), Ev::start(1, 2).tenant(5).model("m")});
  };
  auto got = pick_point_span(spans(), 1, 2, 5);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->span_id, 2u);
  EXPECT_EQ(got->fields.model, "m");
  // Without a tenant, the tenant check is skipped.
  EXPECT_TRUE(pick_point_span(spans(), 1, 2, std::nullopt).has_value());
  EXPECT_FALSE(pick_point_span(spans(), 1, 1, 5).has_value());  // not the last span
  EXPECT_FALSE(pick_point_span(spans(), 2, 2, 5).has_value());  // other trace
  EXPECT_FALSE(pick_point_span(spans(), 1, 2, 6).has_value());  // other tenant
  // An empty span list gives no result.
  EXPECT_FALSE(pick_point_span({}, 1, 2, 5).has_value());
}

}  // namespace
}  // namespace zr
