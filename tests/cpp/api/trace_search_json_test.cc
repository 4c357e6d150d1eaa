// The JSON of the span finding routes: the span item, the trace search
// page, the trace list, the ranked search request and its answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/handlers/span_json.h"
#include "api/handlers/trace_search_ranked.h"
#include "api/handlers/trace_search_render.h"

namespace zr {
namespace {

// Pins the exact JSON text that the span-finding routes emit: span items, a sorted and paged trace
// search page, trace summary lists, ranked results with formatted scores, and the ranked search
// request parsed from a body. full_span sets every span field, using the largest 64-bit trace id
// and texts with quotes, newlines, backslashes, tabs and non-ASCII characters, so one item checks
// every escape. read_of builds a search read whose spans arrive in reverse trace order, so a page
// can only pass by sorting them. The request tests feed bodies to parse_ranked_search_body through
// the ranked helper, with a tenant that must land in the filter.
FoldedSpan full_span() {
  FoldedSpan s;
  s.trace_id = 18446744073709551615ull;
  s.span_id = 7;
  s.has_start = true;
  SpanFields& f = s.fields;
  f.external_trace_id = "t\"1";
  f.external_span_id = "s1";
  f.external_session_id = "会话";
  f.session_id = 42;
  f.span_name = "name";
  f.display_name = "Display";
  f.status = 2;
  f.duration_ns = 1500;
  f.input_tokens = 10;
  f.output_tokens = 0;
  f.cache_read_tokens = 3;
  f.agent_name = "agent";
  f.tool_name = "tool";
  f.model = "gpt";
  f.input_text = "in\nput";
  f.output_text = "out\\";
  f.logs = {"a\tb", "日志"};
  f.attrs = {{"b", "\"x\""}, {"a\"k", "{\"n\":[1,2]}"}};
  return s;
}

// Ids are written as quoted strings, so 18446744073709551615 survives readers that hold numbers as
// doubles. Output tokens of 0 stay 0, and the unset cache write count becomes null. Lifecycle is
// running because the span has a start but no end. Attribute values are embedded as parsed JSON,
// so "\"x\"" appears as "x", and keys come out sorted, with a\"k before b.
TEST(TraceSearchJsonTest, SpanItemFull) {
  EXPECT_EQ(trace_search_item_json(full_span()),
            R"({"traceId":"18446744073709551615","spanId":"7","externalTraceId":"t\"1","externalSpanId":"s1",)"
            R"("externalSessionId":"会话","sessionId":42,"spanName":"name","displayName":"Display","status":2,)"
            R"("lifecycle":"running","durationNs":1500,"inputTokens":10,"outputTokens":0,"cacheReadTokens":3,)"
            R"("cacheWriteTokens":null,"agentName":"agent","toolName":"tool","model":"gpt","inputText":"in\nput",)"
            R"("outputText":"out\\","logs":["a\tb","日志"],"attrs":{"a\"k":{"n":[1,2]},"b":"x"}})");
}

// A default span prints every optional field as null, an empty log array and an empty attrs
// object, with lifecycle incomplete. The loop then checks the other three start and end
// combinations.
TEST(TraceSearchJsonTest, SpanItemEmptyAndLifecycles) {
  FoldedSpan s;
  s.trace_id = 1;
  s.span_id = 2;
  EXPECT_EQ(trace_search_item_json(s),
            R"({"traceId":"1","spanId":"2","externalTraceId":null,"externalSpanId":null,"externalSessionId":null,)"
            R"("sessionId":null,"spanName":null,"displayName":null,"status":null,"lifecycle":"incomplete",)"
            R"("durationNs":null,"inputTokens":null,"outputTokens":null,"cacheReadTokens":null,)"
            R"("cacheWriteTokens":null,"agentName":null,"toolName":null,"model":null,"inputText":null,)"
            R"("outputText":null,"logs":[],"attrs":{}})");
  struct Case {
    bool start, end;
    const char* word;
  } cases[] = {{true, true, "completed"}, {true, false, "running"}, {false, true, "orphan_end"}};
  for (const Case& c : cases) {
    s.has_start = c.start;
    s.has_end = c.end;
    EXPECT_NE(trace_search_item_json(s).find(std::string("\"lifecycle\":\"") + c.word + "\""), std::string::npos);
  }
}

// Trace ids run from n down to 1, and every span has span id 1. The 4 stored in scanned_segments
// is what the page must report as scannedSpans.
TraceSearchRead read_of(size_t n, uint64_t cursor, uint64_t limit) {
  TraceSearchRead r;
  r.sort = "trace";
  r.cursor = cursor;
  r.limit = limit;
  r.stats.scanned_segments = 4;
  for (size_t i = 0; i < n; ++i) {
    FoldedSpan s;
    s.trace_id = n - i;  // reverse order: the page sorts
    s.span_id = 1;
    r.spans.push_back(s);
  }
  return r;
}

// The five spans sort to traces 1 to 5, and cursor 1 with limit 2 skips trace 1 and returns traces
// 2 and 3. total counts every span, not the page. In the table, a cursor at or past n gives no
// items, cursor 4 of 5 gives one, and the largest cursor gives none without overflowing.
TEST(TraceSearchJsonTest, PageSortsAndPages) {
  TraceSearchRead r = read_of(5, 1, 2);
  std::string page = trace_search_page_json(r);
  FoldedSpan s2, s3;
  s2.trace_id = 2;
  s2.span_id = 1;
  s3.trace_id = 3;
  s3.span_id = 1;
  EXPECT_EQ(page, "{\"items\":[" + trace_search_item_json(s2) + "," + trace_search_item_json(s3) +
                      "],\"total\":5,\"cursor\":1,\"limit\":2,\"scannedSpans\":4,\"readPlan\":" +
                      json_read_plan(r.stats) + "}");
  struct Case {
    size_t n;
    uint64_t cursor, limit;
    size_t items;
  } cases[] = {{0, 0, 50, 0}, {5, 5, 50, 0}, {5, 9, 50, 0}, {5, 4, 50, 1},
               {5, 0, 1, 1},  {5, std::numeric_limits<uint64_t>::max(), 500, 0}};
  for (const Case& c : cases) {
    TraceSearchRead rr = read_of(c.n, c.cursor, c.limit);
    std::string out = trace_search_page_json(rr);
    size_t items = 0;
    // Items are counted by occurrences of the "traceId" key, one per item.
    for (size_t at = out.find("\"traceId\""); at != std::string::npos; at = out.find("\"traceId\"", at + 1)) ++items;
    EXPECT_EQ(items, c.items) << c.n << " " << c.cursor;
    EXPECT_NE(out.find(",\"total\":" + std::to_string(c.n) + ","), std::string::npos);
  }
}

// The list uses snake_case keys and unquoted numeric trace ids. Unset external ids and cache
// totals become null, while the reported-span counts default to 0. A cache read total set to 0
// prints 0, not null.
TEST(TraceSearchJsonTest, TraceList) {
  EXPECT_EQ(traces_list_json({}), "[]");
  TraceSummary a;
  a.trace_id = 5;
  a.external_trace_id = "ext";
  a.span_count = 2;
  a.total_duration_ns = 30;
  a.max_duration_ns = 20;
  a.error_count = 1;
  a.total_input_tokens = 7;
  a.total_output_tokens = 8;
  a.total_cache_read_tokens = 0;
  a.cache_read_reported_spans = 1;
  a.total_llm_spans = 2;
  TraceSummary b;
  b.trace_id = 6;
  EXPECT_EQ(traces_list_json({a, b}),
            R"([{"trace_id":5,"external_trace_id":"ext","span_count":2,"total_duration_ns":30,)"
            R"("max_duration_ns":20,"error_count":1,"total_input_tokens":7,"total_output_tokens":8,)"
            R"("total_cache_read_tokens":0,"total_cache_write_tokens":null,"cache_read_reported_spans":1,)"
            R"("cache_write_reported_spans":0,"total_llm_spans":2},)"
            R"({"trace_id":6,"external_trace_id":null,"span_count":0,"total_duration_ns":0,)"
            R"("max_duration_ns":0,"error_count":0,"total_input_tokens":0,"total_output_tokens":0,)"
            R"("total_cache_read_tokens":null,"total_cache_write_tokens":null,"cache_read_reported_spans":0,)"
            R"("cache_write_reported_spans":0,"total_llm_spans":0}])");
}

// Scores are rounded to four decimals, so 0.0163934 gives 0.0164 and 12.34567 gives 12.3457. NaN
// and infinity print null because JSON has no literal for them.
TEST(TraceSearchJsonTest, ScoreFormat) {
  EXPECT_EQ(format_score(0.0163934f), "0.0164");
  EXPECT_EQ(format_score(1.0f), "1.0000");
  EXPECT_EQ(format_score(0.0f), "0.0000");
  EXPECT_EQ(format_score(12.34567f), "12.3457");
  EXPECT_EQ(format_score(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(format_score(std::numeric_limits<float>::infinity()), "null");
}

// Ranked results use snake_case keys, an unquoted trace id even at the 64-bit maximum, and scores
// from format_score. Of the span fields, only the ones shown here are included.
TEST(TraceSearchJsonTest, RankedResults) {
  EXPECT_EQ(ranked_results_json({}), "[]");
  FoldedSpan bare;
  bare.trace_id = 3;
  bare.span_id = 4;
  ScoredSpans results = {{full_span(), 0.0163934f}, {bare, 2.0f}};
  EXPECT_EQ(ranked_results_json(results),
            R"([{"trace_id":18446744073709551615,"span_id":7,"external_trace_id":"t\"1","external_span_id":"s1",)"
            R"("score":0.0164,"status":2,"duration_ns":1500,"agent_name":"agent","logs":["a\tb","日志"],)"
            R"("attrs":{"a\"k":{"n":[1,2]},"b":"x"}},)"
            R"({"trace_id":3,"span_id":4,"external_trace_id":null,"external_span_id":null,"score":2.0000,)"
            R"("status":null,"duration_ns":null,"agent_name":null,"logs":[],"attrs":{}}])");
}

// A parse failure is recorded against the body, and a default request is returned so the remaining
// rows still run.
RankedSearchRequest ranked(std::string_view body, OptU64 tenant = std::nullopt) {
  auto r = parse_ranked_search_body(body, tenant);
  EXPECT_TRUE(r.is_ok()) << body;
  return r.is_ok() ? r.value() : RankedSearchRequest{};
}

// The defaults are k 10, empty text, no vector and the text kind, and a non-object body falls back
// to them. k takes a number or a numeric string, and a non-numeric string keeps 10. Vector
// elements keep numbers and numeric strings but drop x, true, null, "inf" and 1e99, which is
// beyond float range. Any vector, even empty or non-array, together with text makes the kind
// hybrid. A null vector counts as absent.
TEST(TraceSearchJsonTest, RankedRequestMembers) {
  struct Case {
    const char* body;
    uint64_t k;
    const char* text;
    std::optional<std::vector<float>> vector;
    RankedSearchKind kind;
  } cases[] = {
      {"{}", 10, "", std::nullopt, RankedSearchKind::kText},
      {"[1]", 10, "", std::nullopt, RankedSearchKind::kText},
      {R"({"k":0,"text":"hi"})", 0, "hi", std::nullopt, RankedSearchKind::kText},
      {R"({"k":"7","text":5})", 7, "", std::nullopt, RankedSearchKind::kText},
      {R"({"k":"x"})", 10, "", std::nullopt, RankedSearchKind::kText},
      {R"({"k":100000})", 100000, "", std::nullopt, RankedSearchKind::kText},
      {R"({"vector":[1,"2.5","x",true,null,"1e3","inf",1e99,"-0.5",".5"]})", 10, "",
       std::vector<float>{1, 2.5f, 1000, -0.5f, 0.5f}, RankedSearchKind::kVector},
      {R"({"text":"a","vector":[]})", 10, "a", std::vector<float>{}, RankedSearchKind::kHybrid},
      {R"({"text":"a","vector":"abc"})", 10, "a", std::vector<float>{}, RankedSearchKind::kHybrid},
      {R"({"text":"a","vector":null})", 10, "a", std::nullopt, RankedSearchKind::kText},
      {R"({"text":"","vector":[0.25,0.75]})", 10, "", std::vector<float>{0.25f, 0.75f}, RankedSearchKind::kVector},
  };
  for (const Case& c : cases) {
    RankedSearchRequest r = ranked(c.body, 4);
    EXPECT_EQ(r.k, c.k) << c.body;
    EXPECT_EQ(r.text, c.text) << c.body;
    EXPECT_EQ(r.vector, c.vector) << c.body;
    EXPECT_EQ(ranked_search_kind(r), c.kind) << c.body;
    EXPECT_EQ(r.filter.tenant_id, OptU64(4)) << c.body;
  }
  // Malformed JSON must fail, not yield a default request.
  EXPECT_FALSE(parse_ranked_search_body("{x", std::nullopt).is_ok());
}

// traceId 99 becomes the external trace id "99". agent_name wins over agentName, but projectId
// wins over project_id. The string "258" is expected as status 2, which is 258 modulo 256. The
// unparsable time_to is dropped, and stopReason maps to stop_reason. Among the attrs, the
// read-model keys mode and skill are kept as raw JSON text, while custom is dropped.
TEST(TraceSearchJsonTest, RankedRequestFilter) {
  RankedSearchRequest r = ranked(
      R"({"filter":{"traceId":99,"agent_name":"a","agentName":"ignored","toolName":"t","model":"m",)"
      R"("status":"258","time_from":5,"time_to":"x","project_id":"snake","projectId":"camel",)"
      R"("stopReason":1,"attrs":{"mode":"m","custom":"dropped","skill":[1]}}})",
      8);
  SearchFilter want;
  want.tenant_id = 8;
  want.external_trace_id = "99";
  want.agent_name = "a";
  want.tool_name = "t";
  want.model = "m";
  want.status = 2;
  want.from = 5;
  want.attrs = {{"project_id", "\"camel\""}, {"stop_reason", "1"}, {"mode", "\"m\""}, {"skill", "[1]"}};
  EXPECT_EQ(r.filter, want);
  // When both are given, external_trace_id wins over trace_id.
  EXPECT_EQ(ranked(R"({"filter":{"external_trace_id":"e","trace_id":"t"}})").filter.external_trace_id, OptStr("e"));
  // The body itself is never the filter.
  EXPECT_FALSE(ranked(R"({"model":"m","filter":7})").filter.narrows());
}

}  // namespace
}  // namespace zr
