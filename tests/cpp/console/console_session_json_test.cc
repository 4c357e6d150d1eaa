// The session JSON object, the status word, the cost and the title rule.
#include <gtest/gtest.h>

#include "console/console_session.h"

namespace zr {
namespace {

// The title comes from session_title with an empty agent name, so it is the default title for id
// 42. The 1,000,000 input and 100,000 output tokens are what give the 1.200 cost below.
ConsoleSession sample() {
  ConsoleSession s;
  s.session_id = 42;
  s.title = session_title(42, "");
  s.turn_count = 2;
  s.input_tokens = 1000000;
  s.output_tokens = 100000;
  s.first_trace_id = 11;
  return s;
}

TEST(ConsoleSessionJson, FullTemplate) {
  // Fixes the exact key order and spelling. Ids are emitted as quoted strings and counts as bare
  // numbers. Cache totals with no reporting span are null, and cost is printed with three
  // decimals. In these cases startedAt shows the session id.
  EXPECT_EQ(console_session_json(sample()),
            "{\"sessionId\":\"42\",\"externalSessionId\":null,\"title\":\"会话 42\",\"turnCount\":2,"
            "\"totalCost\":1.200,\"inputTokens\":1000000,\"outputTokens\":100000,"
            "\"totalCacheReadTokens\":null,\"totalCacheWriteTokens\":null,\"cacheReadReportedSpans\":0,"
            "\"cacheWriteReportedSpans\":0,\"totalLlmSpans\":0,\"status\":\"ok\",\"startedAt\":42,"
            "\"firstTraceId\":\"11\"}");

  // Checks JSON escaping of quote, backslash and newline. It also checks that a reported cache
  // read of 0 prints as 0 rather than null, and that the largest uint64 id is printed in full.
  ConsoleSession s = sample();
  s.external_session_id = "ext \"q\"";
  s.title = "a\\b\n";
  s.cache_read_tokens = 0;
  s.cache_read_reported_spans = 1;
  s.cache_write_tokens = 7;
  s.cache_write_reported_spans = 2;
  s.total_llm_spans = 3;
  s.input_tokens = 0;
  s.output_tokens = 0;
  s.session_id = 18446744073709551615ULL;
  EXPECT_EQ(console_session_json(s),
            "{\"sessionId\":\"18446744073709551615\",\"externalSessionId\":\"ext \\\"q\\\"\","
            "\"title\":\"a\\\\b\\n\",\"turnCount\":2,\"totalCost\":0.000,\"inputTokens\":0,\"outputTokens\":0,"
            "\"totalCacheReadTokens\":0,\"totalCacheWriteTokens\":7,\"cacheReadReportedSpans\":1,"
            "\"cacheWriteReportedSpans\":2,\"totalLlmSpans\":3,\"status\":\"ok\","
            "\"startedAt\":18446744073709551615,\"firstTraceId\":\"11\"}");
}

TEST(ConsoleSessionJson, StatusWord) {
  struct Case {
    bool error, running;
    const char* want;
  };
  // The cases show that error wins over running, and run is used only when running without error.
  // The same word must appear in the JSON status field.
  for (const Case& c : {Case{false, false, "ok"}, Case{false, true, "run"}, Case{true, true, "error"},
                        Case{true, false, "error"}}) {
    ConsoleSession s = sample();
    s.error = c.error;
    s.running = c.running;
    EXPECT_STREQ(console_session_status(s), c.want);
    EXPECT_NE(console_session_json(s).find(std::string("\"status\":\"") + c.want + "\""), std::string::npos);
  }
}

TEST(ConsoleSessionJson, TitleAndOrder) {
  // A non-empty agent name is the title, and an empty one falls back to the default built from the
  // id.
  EXPECT_EQ(session_title(7, "planner"), "planner");
  EXPECT_EQ(session_title(7, ""), "会话 7");
  std::vector<ConsoleSession> rows(3);
  rows[0].session_id = 7;
  rows[1].session_id = 9;
  rows[2].session_id = 8;
  // sort_console_sessions orders rows by descending session id: 7, 9, 8 becomes 9, 8, 7.
  sort_console_sessions(rows);
  EXPECT_EQ(rows[0].session_id, 9u);
  EXPECT_EQ(rows[1].session_id, 8u);
  EXPECT_EQ(rows[2].session_id, 7u);
  EXPECT_DOUBLE_EQ(console_token_cost(1000000, 100000), 1.2);
}

}  // namespace
}  // namespace zr
