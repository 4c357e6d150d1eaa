// The trace, steps, span-detail, turns and log-event bodies, compared
// character for character with their templates.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/handlers/trace_detail_json.h"
#include "api/handlers/trace_detail_spans.h"

namespace zr {
namespace {

// Builds a span of trace 7 marked both started and ended, with two events; callers clear has_end
// or fill fields to get a running span or another kind.
FoldedSpan folded(uint64_t span_id) {
  FoldedSpan s;
  s.trace_id = 7;
  s.span_id = span_id;
  s.has_start = true;
  s.has_end = true;
  s.event_count = 2;
  return s;
}

// A root LLM span and a tool child with every text that needs escaping.
std::vector<ConsoleSpan> sample_trace() {
  // The model makes this the LLM span: the bodies show kind "llm", name "gpt" and actorId
  // "model:gpt". Setting cache_read_tokens to 0 explicitly renders 0 rather than null and counts
  // toward cacheReadReportedSpans.
  FoldedSpan root = folded(1);
  root.fields.model = "gpt";
  root.fields.input_tokens = 1000000;
  root.fields.output_tokens = 100000;
  root.fields.cache_read_tokens = 0;
  root.fields.duration_ns = 5000000;
  root.fields.external_trace_id = "ext-7";
  root.fields.external_span_id = "1";
  // A whitespace-only display name is rendered verbatim, not dropped to null, and the span name
  // still comes out separately as spanName.
  root.fields.display_name = "   ";
  root.fields.span_name = "Plan \"A\"";
  // Attr values are held as JSON text and inserted unquoted, so the stored "\"p1\"" renders as the
  // string "p1".
  root.fields.attrs["project_id"] = "\"p1\"";
  FoldedSpan child = folded(2);
  // Without an end the child renders status "run" and lifecycle "running", and the trace summary
  // also takes status "run".
  child.has_end = false;
  child.fields.parent_span_id = 1;
  child.fields.tool_name = "grep";
  child.fields.input_text = "line\nbreak";
  // 2999999 ns renders as durMs 2, so durations are truncated to whole milliseconds, not rounded.
  child.fields.duration_ns = 2999999;
  // The child is passed before the root, yet the bodies list span 1 first and spans[1] is the tool
  // child, so the result follows parent order rather than input order.
  return console_spans_in_trace_order({child, root});
}

TEST(TraceDetailJsonTest, LogEvents) {
  // An empty list gives "[]" rather than an empty string.
  EXPECT_EQ(json_log_events({}), "[]");
  // The fields are, in order, eventId, ts, seq, eventType, messages and attrs: eventId renders as
  // a quoted string, ts keeps its sign, 0x83 appears as decimal 131, and the attr text "1" becomes
  // the bare number 1.
  SpanLogEvent a{11, -5, 2, 0x83, {"x", "y\"z"}, {{"k", "1"}}};
  SpanLogEvent b{12, 9, 3, 1, {"w"}, {}};
  EXPECT_EQ(json_log_events({a, b}),
            "[{\"eventId\":\"11\",\"ts\":-5,\"seq\":2,\"eventType\":131,\"messages\":[\"x\",\"y\\\"z\"],"
            "\"attrs\":{\"k\":1}},"
            "{\"eventId\":\"12\",\"ts\":9,\"seq\":3,\"eventType\":1,\"messages\":[\"w\"],\"attrs\":{}}]");
}

TEST(TraceDetailJsonTest, TraceBody) {
  std::vector<ConsoleSpan> spans = sample_trace();
  SpanLogEventMap events;
  // Events keyed by {7, 2} attach only to the child; the root still renders "logEvents":[].
  events[SpanKey{7, 2}].push_back(SpanLogEvent{5, 100, 1, 1, {"started"}, {}});
  // The summary's durMs 7 equals the child's startMs 5 plus its durMs 2. totalCacheWriteTokens is
  // null because no span reports cache writes.
  const std::string expected =
      "{\"summary\":{\"traceId\":\"7\",\"externalTraceId\":\"ext-7\",\"name\":\"Plan \\\"A\\\"\",\"durMs\":7,"
      "\"cost\":1.200,\"totalCacheReadTokens\":0,\"totalCacheWriteTokens\":null,\"cacheReadReportedSpans\":1,"
      "\"cacheWriteReportedSpans\":0,\"totalLlmSpans\":1,\"spanCount\":2,\"status\":\"run\"},\"spans\":["
      "{\"id\":\"1\",\"parentId\":null,\"externalTraceId\":\"ext-7\",\"externalSpanId\":\"1\","
      "\"externalParentSpanId\":null,\"externalSessionId\":null,\"kind\":\"llm\",\"name\":\"gpt\","
      "\"spanName\":\"Plan \\\"A\\\"\",\"displayName\":\"   \",\"actorId\":\"model:gpt\",\"agentName\":null,"
      "\"toolName\":null,\"startMs\":0,\"durMs\":5,\"status\":\"ok\",\"lifecycle\":\"completed\",\"cost\":1.200,"
      "\"inTok\":1000000,\"outTok\":100000,\"cacheReadTokens\":0,\"cacheWriteTokens\":null,\"model\":\"gpt\","
      "\"depth\":0,\"attrs\":{\"project_id\":\"p1\"},\"logEvents\":[]},"
      "{\"id\":\"2\",\"parentId\":\"1\",\"externalTraceId\":null,\"externalSpanId\":null,"
      "\"externalParentSpanId\":null,\"externalSessionId\":null,\"kind\":\"tool\",\"name\":\"grep\","
      "\"spanName\":null,\"displayName\":null,\"actorId\":\"tool:grep\",\"agentName\":null,\"toolName\":\"grep\","
      "\"startMs\":5,\"durMs\":2,\"status\":\"run\",\"lifecycle\":\"running\",\"cost\":0.000,\"inTok\":0,"
      "\"outTok\":0,\"cacheReadTokens\":null,\"cacheWriteTokens\":null,\"model\":null,\"depth\":1,\"attrs\":{},"
      "\"logEvents\":[{\"eventId\":\"5\",\"ts\":100,\"seq\":1,\"eventType\":1,\"messages\":[\"started\"],"
      "\"attrs\":{}}]}]}";
  EXPECT_EQ(render_trace_json(7, spans, events), expected);
}

TEST(TraceDetailJsonTest, StepsBody) {
  std::vector<ConsoleSpan> spans = sample_trace();
  // An empty span list gives "[]".
  EXPECT_EQ(render_steps_json({}), "[]");
  const std::string body = render_steps_json(spans);
  // Steps carry input and output texts, here with the newline escaped as \n, but no parentId,
  // startMs, cost or depth.
  const std::string second =
      "{\"id\":\"2\",\"externalTraceId\":null,\"externalSpanId\":null,\"kind\":\"tool\",\"name\":\"grep\","
      "\"spanName\":null,\"displayName\":null,\"actorId\":\"tool:grep\",\"agentName\":null,\"toolName\":\"grep\","
      "\"status\":\"run\",\"lifecycle\":\"running\",\"durMs\":2,\"inTok\":0,\"outTok\":0,\"cacheReadTokens\":null,"
      "\"cacheWriteTokens\":null,\"model\":null,\"input\":\"line\\nbreak\",\"output\":null,\"attrs\":{}}]";
  // Guards the substr below, which would throw if the body were shorter than the expected tail.
  ASSERT_GE(body.size(), second.size());
  EXPECT_EQ(body.substr(body.size() - second.size()), second);
  // rfind with position 0 matches only at the start, so this is a starts-with check on the first
  // step.
  EXPECT_EQ(body.rfind("[{\"id\":\"1\",\"externalTraceId\":\"ext-7\",\"externalSpanId\":\"1\",\"kind\":\"llm\"", 0),
            0u);
}

TEST(TraceDetailJsonTest, SpanDetailBody) {
  std::vector<ConsoleSpan> spans = sample_trace();
  std::vector<SpanLogEvent> events = {SpanLogEvent{5, 100, 1, 2, {"done"}, {}}};
  // Detail names token counts inputTokens and outputTokens where the trace and steps bodies use
  // inTok and outTok.
  EXPECT_EQ(render_span_detail_json(spans[1], &events),
            "{\"id\":\"2\",\"externalTraceId\":null,\"externalSpanId\":null,\"externalParentSpanId\":null,"
            "\"externalSessionId\":null,\"name\":\"grep\",\"spanName\":null,\"displayName\":null,"
            "\"actorId\":\"tool:grep\",\"agentName\":null,\"toolName\":\"grep\",\"inputTokens\":0,"
            "\"outputTokens\":0,\"cacheReadTokens\":null,\"cacheWriteTokens\":null,\"model\":null,"
            "\"input\":\"line\\nbreak\",\"output\":null,\"attrs\":{},\"logEvents\":[{\"eventId\":\"5\",\"ts\":100,"
            "\"seq\":1,\"eventType\":2,\"messages\":[\"done\"],\"attrs\":{}}]}");
  const std::string without = render_span_detail_json(spans[0], nullptr);
  EXPECT_NE(without.find("\"inputTokens\":1000000,\"outputTokens\":100000,\"cacheReadTokens\":0,"), std::string::npos);
  // 15 is the length of "\"logEvents\":[]}"; a null events pointer renders an empty list.
  EXPECT_EQ(without.substr(without.size() - 15), "\"logEvents\":[]}");
}

// The first turn's inTok and outTok come from the SessionTurn fields (output 3, not the spans'
// 100000), while durMs, cost and cache figures come from trace 7's spans. spanCount is the turn's
// 1, not the two spans.
TEST(TraceDetailJsonTest, TurnsBody) {
  SessionTimeline timeline;
  timeline.session_id = 9;
  SessionTurn first;
  first.trace_id = 7;
  first.turn_index = 0;
  first.span_count = 1;
  first.input_tokens = 1000000;
  first.output_tokens = 3;
  // A 41-character name is cut to 40 characters followed by an ellipsis.
  first.name = std::string(41, 'q');
  // Trace 8 has no spans and no name: it gets a generated name that carries 2 for turn_index 1,
  // zero totals and status "ok".
  SessionTurn second;
  second.trace_id = 8;
  second.turn_index = 1;
  second.span_count = 0;
  timeline.turns = {first, second};
  std::map<uint64_t, std::vector<ConsoleSpan>> trace_spans;
  trace_spans[7] = sample_trace();
  EXPECT_EQ(render_turns_json(9, timeline, trace_spans),
            "[{\"traceId\":\"7\",\"sessionId\":\"9\",\"turnIndex\":0,\"name\":\"" + std::string(40, 'q') +
                "\u2026\",\"durMs\":7,\"cost\":1.200,\"inTok\":1000000,\"outTok\":3,\"cacheReadTokens\":0,"
                "\"cacheWriteTokens\":null,\"cacheReadReportedSpans\":1,\"cacheWriteReportedSpans\":0,"
                "\"totalLlmSpans\":1,\"spanCount\":1,\"status\":\"run\"},"
                "{\"traceId\":\"8\",\"sessionId\":\"9\",\"turnIndex\":1,\"name\":\"\u7b2c2\u8f6e\",\"durMs\":0,"
                "\"cost\":0.000,\"inTok\":0,\"outTok\":0,\"cacheReadTokens\":null,\"cacheWriteTokens\":null,"
                "\"cacheReadReportedSpans\":0,\"cacheWriteReportedSpans\":0,\"totalLlmSpans\":0,\"spanCount\":0,"
                "\"status\":\"ok\"}]");
  // An empty timeline gives "[]", whatever the session id.
  EXPECT_EQ(render_turns_json(9, SessionTimeline{}, {}), "[]");
}

}  // namespace
}  // namespace zr
