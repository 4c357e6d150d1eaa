// Console spans: display identity, status and lifecycle words, cost, layout
// offsets, trace totals and names, parent depths and trajectory order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/handlers/console_span.h"
#include "api/handlers/trace_detail_spans.h"

namespace zr {
namespace {

// Checks how folded spans become console spans and how whole traces are laid out, summed, named
// and ordered. Every case builds its spans with the folded helper. The helper fixes the trace id
// at 7 and the event count at 1 and sets the start and end flags from its arguments. The spans
// then go through console_span_from_folded, console_spans_in_trace_order, trace_span_totals,
// trace_display_name, span_depth or sort_spans_for_trajectory, and the results are compared with
// table rows. No state is shared between tests, and each loop iteration starts from a fresh span.
FoldedSpan folded(uint64_t span_id, bool start = true, bool end = true) {
  FoldedSpan s;
  s.trace_id = 7;
  s.span_id = span_id;
  s.has_start = start;
  s.has_end = end;
  s.event_count = 1;
  return s;
}

// The rows fix the identity order: a tool name decides first, then the agent name, then the model,
// and with none of them the name becomes "span <id>". The kind follows the same order: tool,
// agent, llm, or other. The actor id is that kind's prefix joined to the chosen name, except that
// the fallback uses "span:".
TEST(ConsoleSpanTest, DisplayIdentityFirstRuleWins) {
  struct Case {
    OptStr tool, agent, model;
    std::string name, actor, kind;
  } cases[] = {
      {"grep", "planner", "gpt", "grep", "tool:grep", "tool"},
      {std::nullopt, "planner", "gpt", "planner", "agent:planner", "agent"},
      {std::nullopt, std::nullopt, std::nullopt, "span 42", "span:42", "other"},
      {std::nullopt, std::nullopt, "gpt-4", "gpt-4", "model:gpt-4", "llm"},
      {"", std::nullopt, "gpt", "", "tool:", "tool"},  // a present empty name still decides
  };
  for (const Case& c : cases) {
    FoldedSpan s = folded(42);
    s.fields.tool_name = c.tool;
    s.fields.agent_name = c.agent;
    s.fields.model = c.model;
    // The second argument becomes start_ns as given, so the 9 here must come back unchanged in
    // every row.
    ConsoleSpan cs = console_span_from_folded(s, 9);
    EXPECT_EQ(cs.name, c.name);
    EXPECT_EQ(cs.actor_id, c.actor);
    EXPECT_STREQ(cs.kind, c.kind.c_str());
    EXPECT_EQ(cs.start_ns, 9u);
    EXPECT_EQ(cs.tool_name, c.tool);  // texts are carried unchanged
  }
}

// With no status set, the start and end flags choose the word: both give ok, start only gives run,
// and no start gives incomplete. A non-zero status gives error whatever the flags say, while
// status 0 keeps the flag-based word. The lifecycle comes only from the flags, with orphan_end for
// an end without a start.
TEST(ConsoleSpanTest, StatusAndLifecycleWords) {
  struct Case {
    bool start, end;
    std::optional<uint8_t> status;
    const char* word;
    const char* lifecycle;
  } cases[] = {
      {true, true, std::nullopt, "ok", "completed"},  {true, false, std::nullopt, "run", "running"},
      {false, true, std::nullopt, "incomplete", "orphan_end"},
      {false, false, std::nullopt, "incomplete", "incomplete"},
      {true, true, 0, "ok", "completed"},             {true, true, 2, "error", "completed"},
      {false, false, 1, "error", "incomplete"},
  };
  for (const Case& c : cases) {
    FoldedSpan s = folded(1, c.start, c.end);
    s.fields.status = c.status;
    ConsoleSpan cs = console_span_from_folded(s, 0);
    EXPECT_STREQ(cs.status_word(), c.word);
    EXPECT_STREQ(cs.lifecycle(), c.lifecycle);
    // The console lifecycle must equal the folded span's own lifecycle, so the two views cannot
    // disagree.
    EXPECT_EQ(cs.lifecycle(), std::string(s.lifecycle()));
  }
}

// The totals test shows 100,000 output tokens costing 0.4, so here 1,000,000 input tokens must add
// 0.8, giving 1.200. A span with no token counts prints 0.000, not an empty text.
TEST(ConsoleSpanTest, CostHasThreeDecimals) {
  FoldedSpan s = folded(1);
  s.fields.input_tokens = 1000000;
  s.fields.output_tokens = 100000;
  std::string out;
  append_cost(out, console_span_from_folded(s, 0).cost());
  EXPECT_EQ(out, "1.200");
  out.clear();
  append_cost(out, console_span_from_folded(folded(2), 0).cost());
  EXPECT_EQ(out, "0.000");
}

// The copying and moving overloads must give the same console span. Optional fields set to zero,
// such as cache_read_tokens, must stay present rather than become empty.
TEST(ConsoleSpanTest, MovingKeepsEveryField) {
  FoldedSpan s = folded(3);
  s.fields.parent_span_id = 1;
  s.fields.external_trace_id = "ext-t";
  s.fields.input_text = "question";
  s.fields.output_text = "answer";
  s.fields.attrs["k"] = "\"v\"";
  s.fields.cache_read_tokens = 0;
  ConsoleSpan copied = console_span_from_folded(s, 0);
  // The copy is taken first because s is moved from here and must not be read again.
  ConsoleSpan moved = console_span_from_folded(std::move(s), 0);
  EXPECT_EQ(moved.input_text, copied.input_text);
  EXPECT_EQ(moved.attrs, copied.attrs);
  EXPECT_EQ(moved.parent_span_id, OptU64(1));
  EXPECT_EQ(moved.cache_read_tokens, OptU64(0));
  EXPECT_EQ(moved.external_trace_id, OptStr("ext-t"));
}

// Spans are sorted by span id and placed end to end, and a missing duration counts as zero. Span
// 10 starts at 0 and lasts 5 ms. Span 20 starts at 5 ms and adds nothing, so span 30 also starts
// at 5 ms.
TEST(TraceLayoutTest, SpansFollowOneAnotherInSpanIdOrder) {
  std::vector<FoldedSpan> spans = {folded(30), folded(10), folded(20)};
  spans[1].fields.duration_ns = 5000000;  // span 10: 5 ms
  spans[0].fields.duration_ns = 3000000;  // span 30: 3 ms; span 20 has none
  std::vector<ConsoleSpan> laid = console_spans_in_trace_order(spans);
  ASSERT_EQ(laid.size(), 3u);
  EXPECT_EQ(laid[0].span_id, 10u);
  EXPECT_EQ(laid[1].span_id, 20u);
  EXPECT_EQ(laid[2].span_id, 30u);
  EXPECT_EQ(laid[0].start_ns, 0u);
  EXPECT_EQ(laid[1].start_ns, 5000000u);
  EXPECT_EQ(laid[2].start_ns, 5000000u);
}

// UINT64_MAX - 1 plus 10 would wrap to 8. The start of span 3 and the trace duration must instead
// stop at UINT64_MAX.
TEST(TraceLayoutTest, OffsetsSaturateInsteadOfWrapping) {
  std::vector<FoldedSpan> spans = {folded(1), folded(2), folded(3)};
  spans[0].fields.duration_ns = UINT64_MAX - 1;
  spans[1].fields.duration_ns = 10;
  std::vector<ConsoleSpan> laid = console_spans_in_trace_order(spans);
  EXPECT_EQ(laid[2].start_ns, UINT64_MAX);
  EXPECT_EQ(trace_span_totals(laid).duration_ns, UINT64_MAX);
}

// The rows fix the precedence of the trace status: error beats run, run beats incomplete, and
// incomplete beats ok. For example, an orphan end next to a completed span gives incomplete, and
// an incomplete span next to a running one gives run.
TEST(TraceTotalsTest, StatusPrecedence) {
  struct Case {
    std::vector<FoldedSpan> spans;
    const char* status;
  };
  FoldedSpan erred = folded(9);
  erred.fields.status = 1;
  std::vector<Case> cases = {
      {{folded(1), folded(2)}, "ok"},
      {{folded(1), folded(2, true, false)}, "run"},
      {{folded(1), folded(2, false, true)}, "incomplete"},
      {{folded(1, false, false), folded(2, true, false)}, "run"},
      {{folded(1, true, false), erred}, "error"},
  };
  for (const Case& c : cases) {
    std::vector<ConsoleSpan> laid = console_spans_in_trace_order(c.spans);
    EXPECT_STREQ(trace_span_totals(laid).status, c.status);
  }
}

// A span counts as llm if it has a model, any cache count (even zero) or any token count. Span 5,
// with only a duration, does not count. The cache read total is 0 + 7 = 7 over the two spans that
// report it. The 2.5 ms duration truncates to 2 ms.
TEST(TraceTotalsTest, LlmSpansAndCacheCounts) {
  std::vector<FoldedSpan> spans = {folded(1), folded(2), folded(3), folded(4), folded(5)};
  spans[0].fields.model = "gpt";                                   // llm, no cache counts
  spans[1].fields.cache_read_tokens = 0;                           // llm: reports a zero read
  spans[2].fields.cache_read_tokens = 7;                           // llm
  spans[2].fields.cache_write_tokens = 3;
  spans[3].fields.output_tokens = 100000;                          // llm through tokens
  spans[4].fields.duration_ns = 2500000;                           // not llm
  std::vector<ConsoleSpan> laid = console_spans_in_trace_order(spans);
  TraceSpanTotals t = trace_span_totals(laid);
  EXPECT_EQ(t.llm_spans, 4u);
  EXPECT_EQ(t.span_count, 5u);
  EXPECT_EQ(t.cache_read_total(), OptU64(7));
  EXPECT_EQ(t.cache_read_reported_spans, 2u);
  EXPECT_EQ(t.cache_write_total(), OptU64(3));
  EXPECT_EQ(t.cache_write_reported_spans, 1u);
  EXPECT_EQ(t.duration_ms(), 2u);
  EXPECT_DOUBLE_EQ(t.cost, 0.4);

  // When no span reports a cache count, the totals are empty rather than 0.
  std::vector<ConsoleSpan> none = console_spans_in_trace_order({folded(1)});
  EXPECT_EQ(trace_span_totals(none).cache_read_total(), std::nullopt);
  EXPECT_EQ(trace_span_totals(none).cache_write_total(), std::nullopt);
}

// The trace name comes from the first span in trace order. It is that span's display name unless
// blank, then its span name unless blank, then "span <id>". Blank means white space only, and a
// chosen text is returned as it is. With no spans the name is the empty string.
TEST(TraceTotalsTest, NameFallsBackFromBlankTexts) {
  struct Case {
    OptStr display, span_name;
    std::string expected;
  } cases[] = {
      {" Plan ", "run", " Plan "},          // chosen text is kept untrimmed
      {"   ", "run step", "run step"},     // blank display name
      {std::nullopt, "\t", "span 1"},      // blank span name falls to the name
      {"", std::nullopt, "span 1"},
      {"\u3000", "x", "x"},                // ideographic space is white space
  };
  for (const Case& c : cases) {
    FoldedSpan s = folded(1);
    s.fields.display_name = c.display;
    s.fields.span_name = c.span_name;
    // folded(2) sorts after span 1, so span 1 always decides the name.
    std::vector<ConsoleSpan> laid = console_spans_in_trace_order({s, folded(2)});
    EXPECT_EQ(trace_display_name(laid), c.expected);
  }
  EXPECT_EQ(trace_display_name({}), "");
}

// Depth counts parent hops through the links. A parent missing from the links ends the walk, so
// span 4 has depth 0, span 8 has depth 1, and an unknown span has depth 0. The cycle 5-6 and the
// self-parented 7 give 65, so a walk that never reaches a root stops at that value.
TEST(SpanDepthTest, ChainsOutsideParentsAndCycles) {
  ParentLinks links = {
      {1, std::nullopt}, {2, 1}, {3, 2},   // a chain: depths 0, 1, 2
      {4, 999},                            // parent in another trace
      {5, 6}, {6, 5},                      // a cycle
      {7, 7},                              // its own parent
      {8, 4},                              // below a span whose parent is elsewhere
  };
  struct Case {
    uint64_t span, depth;
  } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 0}, {5, 65}, {6, 65}, {7, 65}, {8, 1}, {12345, 0}};
  for (const Case& c : cases) EXPECT_EQ(span_depth(links, c.span), c.depth) << c.span;
}

// The expected order lists the depth-0 spans 1 and 2 first, then the depth-1 spans 3 and 4, then
// span 5 at depth 2. An empty vector must pass through without error.
TEST(SpanDepthTest, TrajectoryOrderPutsRootsFirst) {
  std::vector<FoldedSpan> spans = {folded(5), folded(3), folded(1), folded(4), folded(2)};
  spans[0].fields.parent_span_id = 3;    // 5 -> 3 -> 1: depth 2
  spans[1].fields.parent_span_id = 1;    // 3: depth 1
  spans[3].fields.parent_span_id = 1;    // 4: depth 1
  spans[4].fields.parent_span_id = 77;   // 2: parent outside, depth 0
  sort_spans_for_trajectory(spans);
  std::vector<uint64_t> order;
  for (const FoldedSpan& s : spans) order.push_back(s.span_id);
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4, 5}));

  std::vector<FoldedSpan> empty;
  sort_spans_for_trajectory(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace zr
