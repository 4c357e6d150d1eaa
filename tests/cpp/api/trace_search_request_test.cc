// Trace search request parsing: filter object choice, field and attribute
// conditions, time bounds, paging, sort words and the span sort.
#include <gtest/gtest.h>

#include <limits>

#include "core/ids.h"
#include "api/handlers/trace_search_request.h"

namespace zr {
namespace {

// kMin and kMax are the query bounds that stand for "no time bound", so the cases below use them
// to mean an open start or end.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Wraps the parser so that a failed parse records a test failure showing the body and the parser
// message, yet still returns a default-built result so the caller's own checks keep running.
TraceSearchParsed parse(std::string_view body, OptU64 tenant = std::nullopt) {
  auto parsed = parse_trace_search_body(body, tenant);
  EXPECT_TRUE(parsed.is_ok()) << body << ": " << parsed.message();
  return parsed.is_ok() ? parsed.value() : TraceSearchParsed{};
}

TEST(TraceSearchRequestTest, DefaultsAndTenant) {
  // Every body here is either not a JSON object or an object whose filter is not an object, and
  // each must give the same defaults: cursor 0, limit 50, sort "trace", an empty spec, and tenant
  // 9 copied into both the query and the filter.
  for (std::string_view body : {"{}", "[1,2]", "7", "null", "\"x\"", R"({"filter":5})"}) {
    TraceSearchParsed p = parse(body, 9);
    EXPECT_EQ(p.cursor, 0u) << body;
    EXPECT_EQ(p.limit, 50u) << body;
    EXPECT_EQ(p.sort, "trace") << body;
    EXPECT_EQ(p.spec, TraceSearchSpec{}) << body;
    EXPECT_EQ(p.query.tenant_id, OptU64(9)) << body;
    EXPECT_EQ(p.filter.tenant_id, OptU64(9)) << body;
    EXPECT_FALSE(p.filter.trace_id) << body;
    // With no time fields the query spans the whole int64 range, while the filter's from and to
    // stay empty.
    EXPECT_EQ(p.query.start, kMin);
    EXPECT_EQ(p.query.end, kMax);
    EXPECT_FALSE(p.filter.from || p.filter.to || p.filter.status || p.filter.external_trace_id);
  }
}

TEST(TraceSearchRequestTest, SyntaxErrorGivesReaderMessage) {
  // For malformed JSON the parse fails and hands back the JSON reader's own message, so the
  // expected text comes from running Json::parse on the same body.
  for (std::string_view body : {"", "{", R"({"a":})", "[1,]"}) {
    auto parsed = parse_trace_search_body(body, std::nullopt);
    ASSERT_FALSE(parsed.is_ok()) << body;
    EXPECT_EQ(parsed.message(), Json::parse(body).message()) << body;
    EXPECT_FALSE(parsed.message().empty());
  }
}

// The cases fix the lookup order: external_trace_id or externalTraceId beats trace_id, and
// trace_id beats traceId. A number keeps its literal spelling (1.50 stays "1.50"). A null, or a
// number under external_trace_id, is passed over for the next name. A lone boolean gives no id.
// The chosen value lands in both spec.trace_id and filter.external_trace_id.
TEST(TraceSearchRequestTest, TraceIdSpellings) {
  struct Case {
    const char* body;
    OptStr want;
  } cases[] = {
      {R"({"traceId":12345})", "12345"},
      {R"({"traceId":1.50})", "1.50"},
      {R"({"trace_id":"abc","traceId":"zzz"})", "abc"},
      {R"({"traceId":12345,"external_trace_id":"ext"})", "ext"},
      {R"({"externalTraceId":"camel","trace_id":"x"})", "camel"},
      {R"({"external_trace_id":7,"trace_id":"fallback"})", "fallback"},
      {R"({"trace_id":null,"traceId":"second"})", "second"},
      {R"({"trace_id":true})", std::nullopt},
  };
  for (const Case& c : cases) {
    TraceSearchParsed p = parse(c.body);
    EXPECT_EQ(p.spec.trace_id, c.want) << c.body;
    EXPECT_EQ(p.filter.external_trace_id, c.want) << c.body;
  }
}

// Ids accept a decimal number or string, and a leading plus is allowed ("+5" gives 5). Any other
// string is hashed with fnv1a64. A fraction or negative number gives no id, and in the 1.5 case
// sessionId is then not consulted. A boolean is skipped, so sessionId 3 is used. Status keeps only
// its low byte (258 gives 2), and a non-numeric string or -1 gives none.
TEST(TraceSearchRequestTest, IdAndStatusConditions) {
  struct Case {
    const char* body;
    OptU64 session;
    OptU64 span;
    std::optional<uint8_t> status;
  } cases[] = {
      {R"({"sessionId":"42","spanId":7})", 42, 7, std::nullopt},
      {R"({"session_id":"abc"})", fnv1a64("abc"), std::nullopt, std::nullopt},
      {R"({"session_id":"+5","span_id":"x y"})", 5, fnv1a64("x y"), std::nullopt},
      {R"({"session_id":1.5,"sessionId":3})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"session_id":-3})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"session_id":true,"sessionId":3})", 3, std::nullopt, std::nullopt},
      {R"({"status":258})", std::nullopt, std::nullopt, uint8_t{2}},
      {R"({"status":"7"})", std::nullopt, std::nullopt, uint8_t{7}},
      {R"({"status":"x"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"status":-1})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TraceSearchParsed p = parse(c.body);
    EXPECT_EQ(p.spec.session_id, c.session) << c.body;
    EXPECT_EQ(p.spec.span_id, c.span) << c.body;
    EXPECT_EQ(p.spec.status, c.status) << c.body;
    EXPECT_EQ(p.filter.status, c.status) << c.body;
  }
}

TEST(TraceSearchRequestTest, TextFieldsGoToSpecAndFilter) {
  // Both spellings are read, with the snake name taken first, so "grep" wins over "ignored". The
  // number under agent_name does not displace "planner". Only agent, tool and model are checked on
  // the filter; the external ids are checked on the spec alone.
  TraceSearchParsed p = parse(
      R"({"agentName":"planner","tool_name":"grep","toolName":"ignored","model":"gpt",)"
      R"("externalSpanId":"es","external_session_id":"sess","agent_name":5})");
  EXPECT_EQ(p.spec.agent_name, OptStr("planner"));
  EXPECT_EQ(p.spec.tool_name, OptStr("grep"));
  EXPECT_EQ(p.spec.model, OptStr("gpt"));
  EXPECT_EQ(p.spec.external_span_id, OptStr("es"));
  EXPECT_EQ(p.spec.external_session_id, OptStr("sess"));
  EXPECT_EQ(p.filter.agent_name, OptStr("planner"));
  EXPECT_EQ(p.filter.tool_name, OptStr("grep"));
  EXPECT_EQ(p.filter.model, OptStr("gpt"));
}

// Start comes from time_from, timeFrom or createdFrom, and end from time_to, timeTo or createdTo.
// Each accepts an integer or a numeric string. Null counts as absent, but a present value that
// will not parse, or a fraction or boolean, leaves the bound open. The int64 minimum is
// indistinguishable from the open sentinel, so it also leaves filter.from empty.
TEST(TraceSearchRequestTest, TimeBounds) {
  struct Case {
    const char* body;
    int64_t start, end;
  } cases[] = {
      {R"({"time_from":100,"time_to":"200"})", 100, 200},
      {R"({"timeFrom":-5,"createdTo":9})", -5, 9},
      {R"({"time_from":"abc","timeFrom":5})", kMin, kMax},  // the first present name decides
      {R"({"time_from":null,"timeFrom":5})", 5, kMax},
      {R"({"createdFrom":1.5,"timeTo":true})", kMin, kMax},
      {R"({"time_from":-9223372036854775808})", kMin, kMax},
  };
  for (const Case& c : cases) {
    TraceSearchParsed p = parse(c.body);
    EXPECT_EQ(p.query.start, c.start) << c.body;
    EXPECT_EQ(p.query.end, c.end) << c.body;
    // filter.from and filter.to are set only when the bound differs from the sentinel, mirroring
    // how the query and filter are expected to agree.
    EXPECT_EQ(p.filter.from, c.start == kMin ? std::nullopt : std::optional<int64_t>(c.start)) << c.body;
    EXPECT_EQ(p.filter.to, c.end == kMax ? std::nullopt : std::optional<int64_t>(c.end)) << c.body;
  }
}

// Well-known top-level keys are stored under snake names (loopId becomes loop_id), with project_id
// preferred over projectId. Values are kept as JSON text, so strings keep their quotes and 3
// becomes "3". A null skill adds nothing. Entries inside attrs then replace same-named keys
// ("over" replaces the mode object), and for the repeated key b the last value, 2, survives.
TEST(TraceSearchRequestTest, AttributeConditionsInOrder) {
  TraceSearchParsed p = parse(
      R"({"projectId":"camel","project_id":"snake","loopId":3,"mode":{"a":[1, 2]},)"
      R"("skill":null,"attrs":{"custom":"x","mode":"over","b":1,"b":2}})");
  AttrMap want = {{"project_id", "\"snake\""}, {"loop_id", "3"},   {"mode", "\"over\""},
                  {"custom", "\"x\""},         {"b", "2"}};
  EXPECT_EQ(p.spec.attrs, want);
  EXPECT_EQ(p.filter.attrs, want);
  EXPECT_EQ(parse(R"({"projectId":"camel"})").spec.attrs, (AttrMap{{"project_id", "\"camel\""}}));
  // An attrs value that is not an object contributes no entries.
  EXPECT_TRUE(parse(R"({"attrs":[1]})").spec.attrs.empty());
}

TEST(TraceSearchRequestTest, FilterObjectAndText) {
  // An object under filter replaces the body as the source of conditions, so "m" wins over
  // "outer". The text condition still comes from the body's text or q first, so "top" beats the
  // filter's "inner". The filter's q is used only when the body has neither.
  TraceSearchParsed p = parse(R"({"filter":{"model":"m","text":"inner"},"model":"outer","q":"top"})");
  EXPECT_EQ(p.spec.model, OptStr("m"));
  EXPECT_EQ(p.spec.text, OptStr("top"));
  EXPECT_EQ(parse(R"({"filter":{"q":"inner"}})").spec.text, OptStr("inner"));
  // text is preferred over q. A non-string text falls through to q, non-ASCII text is kept as
  // given, and null gives no text.
  EXPECT_EQ(parse(R"({"text":"a","q":"b"})").spec.text, OptStr("a"));
  EXPECT_EQ(parse(R"({"text":5,"q":"b"})").spec.text, OptStr("b"));
  EXPECT_EQ(parse(R"({"text":"中文"})").spec.text, OptStr("中文"));
  EXPECT_FALSE(parse(R"({"text":null})").spec.text);
  // A null filter leaves the body as the filter object.
  EXPECT_EQ(parse(R"({"filter":null,"model":"body"})").spec.model, OptStr("body"));
  // Paging is read from the body only.
  EXPECT_EQ(parse(R"({"filter":{"limit":3}})").limit, 50u);
}

// limit is clamped to 1..500, so 0 gives 1 and 9999 gives 500. An unparseable, boolean or negative
// limit falls back to 50. cursor is read before offset: an invalid cursor ("x", -1, or
// 18446744073709551616, which overflows uint64) yields 0 without trying offset. A false cursor is
// skipped, so offset 4 is used.
TEST(TraceSearchRequestTest, Paging) {
  struct Case {
    const char* body;
    uint64_t cursor, limit;
  } cases[] = {
      {R"({"limit":0})", 0, 1},
      {R"({"limit":9999})", 0, 500},
      {R"({"limit":"abc"})", 0, 50},
      {R"({"limit":"+7"})", 0, 7},
      {R"({"limit":true})", 0, 50},
      {R"({"limit":-1})", 0, 50},
      {R"({"cursor":3,"offset":12})", 3, 50},
      {R"({"offset":"12"})", 12, 50},
      {R"({"cursor":"x","offset":4})", 0, 50},
      {R"({"cursor":-1})", 0, 50},
      {R"({"cursor":false,"offset":4})", 4, 50},
      {R"({"cursor":18446744073709551616})", 0, 50},
  };
  for (const Case& c : cases) {
    TraceSearchParsed p = parse(c.body);
    EXPECT_EQ(p.cursor, c.cursor) << c.body;
    EXPECT_EQ(p.limit, c.limit) << c.body;
  }
}

TEST(TraceSearchRequestTest, SortWord) {
  // The sort word is taken from sort_by, then sortBy, then sort. An empty string is kept as given,
  // and a non-string value falls back to "trace".
  EXPECT_EQ(parse(R"({"sort_by":"a","sortBy":"b","sort":"c"})").sort, "a");
  EXPECT_EQ(parse(R"({"sortBy":"b","sort":"c"})").sort, "b");
  EXPECT_EQ(parse(R"({"sort":""})").sort, "");
  EXPECT_EQ(parse(R"({"sort":3})").sort, "trace");
}

TEST(TraceSearchRequestTest, TextHitCount) {
  // The expected values fit cursor plus limit held between 1 and 500: 0+50 gives 50, and
  // 480+50=530 gives 500. The uint64 maximum plus 5 still gives 500 rather than a wrapped small
  // number, and 0+0 gives 1.
  EXPECT_EQ(trace_search_text_hits(0, 50), 50u);
  EXPECT_EQ(trace_search_text_hits(480, 50), 500u);
  EXPECT_EQ(trace_search_text_hits(std::numeric_limits<uint64_t>::max(), 5), 500u);
  EXPECT_EQ(trace_search_text_hits(0, 0), 1u);
}

// Builds a FoldedSpan carrying only the key and the fields the span sorts read; any of the
// optional values may be left empty.
FoldedSpan span(uint64_t trace, uint64_t id, OptU64 in, OptU64 out, std::optional<uint8_t> status, OptU64 dur) {
  FoldedSpan s;
  s.trace_id = trace;
  s.span_id = id;
  s.fields.input_tokens = in;
  s.fields.output_tokens = out;
  s.fields.status = status;
  s.fields.duration_ns = dur;
  return s;
}

// Takes the spans by value, sorts that copy, and returns the (trace, span) pairs so an order can
// be compared as plain data.
std::vector<std::pair<uint64_t, uint64_t>> keys_after(std::vector<FoldedSpan> spans, std::string_view sort) {
  sort_trace_search_spans(spans, sort);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const FoldedSpan& s : spans) out.emplace_back(s.trace_id, s.span_id);
  return out;
}

TEST(TraceSearchRequestTest, SortOrders) {
  const std::vector<FoldedSpan> spans = {
      span(3, 1, 10, 5, 0, std::nullopt),  // 15 tokens
      span(2, 9, std::nullopt, 1, 2, 100),  // 1 token
      span(1, 5, 7, 8, std::nullopt, 50),   // 15 tokens
      span(2, 1, 20, std::nullopt, 2, 0),   // 20 tokens
      span(1, 2, std::nullopt, std::nullopt, 1, 100),
  };
  using K = std::vector<std::pair<uint64_t, uint64_t>>;
  // Tokens sort descending on input plus output, with a missing count taken as 0: 20, 15, 15, 1,
  // 0. The two 15s, (3,1) and (1,5), come out as (1,5) first, so ties fall back to ascending key.
  // The word matches regardless of case, a total prefix, or an underscore or hyphen.
  const K tokens = {{2, 1}, {1, 5}, {3, 1}, {2, 9}, {1, 2}};
  EXPECT_EQ(keys_after(spans, "tokens"), tokens);
  EXPECT_EQ(keys_after(spans, "Total_Tokens"), tokens);
  EXPECT_EQ(keys_after(spans, "total-tokens"), tokens);
  // Equal status and trace keep their read order (stable).
  EXPECT_EQ(keys_after(spans, "STATUS"), (K{{2, 9}, {2, 1}, {1, 2}, {1, 5}, {3, 1}}));
  // Duration sorts descending (100, 100, 50, 0), with the missing duration last. The tie at 100
  // puts (1,2) before (2,9), even though (2,9) was read first.
  const K duration = {{1, 2}, {2, 9}, {1, 5}, {2, 1}, {3, 1}};
  EXPECT_EQ(keys_after(spans, "duration-ns"), duration);
  EXPECT_EQ(keys_after(spans, "Duration"), duration);
  const K by_key = {{1, 2}, {1, 5}, {2, 1}, {2, 9}, {3, 1}};
  // Words that match no sort, including the near miss "durations" and the empty word, give
  // ascending (trace, span) order.
  for (std::string_view word : {"trace", "name", "", "durations"}) EXPECT_EQ(keys_after(spans, word), by_key) << word;
}

// Span (2,1) carries the maximum in both token fields, and it must still rank above the span with
// 2 tokens.
TEST(TraceSearchRequestTest, TokenSortSaturates) {
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  std::vector<FoldedSpan> spans = {span(1, 1, 1, 1, std::nullopt, std::nullopt),
                                   span(2, 1, big, big, std::nullopt, std::nullopt)};
  EXPECT_EQ(keys_after(spans, "tokens").front(), (std::pair<uint64_t, uint64_t>{2, 1}));
}

}  // namespace
}  // namespace zr
