// OTLP/JSON reader: a realistic exporter document end to end, then the
// failure rules, ids, times, status, attribute lookups, message flattening
// and the event text fallback.
#include <gtest/gtest.h>

#include "core/ids.h"
#include "ingest/otlp.h"

namespace zr {
namespace {

// An export as an OpenTelemetry JSON exporter writes it: hex ids, times and
// intValues as decimal strings, resource and scope data the reader ignores.
constexpr const char* kExport = R"({
  "resourceSpans": [{
    "resource": {"attributes": [{"key": "service.name", "value": {"stringValue": "agent-svc"}}]},
    "scopeSpans": [{
      "scope": {"name": "agent.instrumentation", "version": "0.3.1"},
      "spans": [
        {
          "traceId": "5b8efff798038103d269b633813fc60c",
          "spanId": "eee19b7ec3c1b174",
          "parentSpanId": "",
          "name": " agent.run ",
          "kind": 1,
          "startTimeUnixNano": "1700000000000000000",
          "endTimeUnixNano": "1700000001500000000",
          "attributes": [
            {"key": "gen_ai.agent.name", "value": {"stringValue": " planner"}},
            {"key": "session.id", "value": {"stringValue": "sess-1"}},
            {"key": "zarnith.display_name", "value": {"stringValue": "  Plan  "}},
            {"key": "retry", "value": {"boolValue": false}}
          ],
          "status": {}
        },
        {
          "traceId": "5b8efff798038103d269b633813fc60c",
          "spanId": "a1b2c3d4e5f60718",
          "parentSpanId": "eee19b7ec3c1b174",
          "name": "chat gpt-4o",
          "kind": 3,
          "startTimeUnixNano": "1700000000100000000",
          "endTimeUnixNano": "1700000001000000000",
          "attributes": [
            {"key": "gen_ai.request.model", "value": {"stringValue": "gpt-4o"}},
            {"key": "gen_ai.usage.input_tokens", "value": {"intValue": "120"}},
            {"key": "gen_ai.usage.output_tokens", "value": {"intValue": 42}},
            {"key": "gen_ai.usage.cache_read.input_tokens", "value": {"intValue": "100"}},
            {"key": "gen_ai.usage.cache_creation.input_tokens", "value": {"doubleValue": 8}},
            {"key": "gen_ai.request.temperature", "value": {"doubleValue": 0.2}}
          ],
          "events": [
            {"timeUnixNano": "1700000000200000000", "name": "gen_ai.user.message",
             "attributes": [{"key": "content", "value": {"stringValue": "What is 2+2?"}}]},
            {"timeUnixNano": "1700000000900000000", "name": "gen_ai.choice",
             "attributes": [{"key": "message",
                             "value": {"stringValue": "[{\"role\":\"assistant\",\"content\":\"4\"}]"}}]}
          ],
          "status": {"code": 1}
        },
        {
          "traceId": "5b8efff798038103d269b633813fc60c",
          "spanId": "0000000000000abc",
          "parentSpanId": "eee19b7ec3c1b174",
          "name": "execute_tool search",
          "kind": 1,
          "startTimeUnixNano": "1700000001100000000",
          "endTimeUnixNano": "1700000001400000000",
          "attributes": [
            {"key": "gen_ai.tool.name", "value": {"stringValue": "search"}},
            {"key": "input.value", "value": {"stringValue": "{\"query\":\"weather\"}"}},
            {"key": "output.value", "value": {"stringValue": "timeout"}},
            {"key": "gen_ai.conversation.id", "value": {"intValue": "42"}}
          ],
          "status": {"code": 2, "message": "deadline exceeded"}
        }
      ]
    }]
  }]
})";

// Three spans yield six records, a start record followed by an end record for each span, so even
// indexes are starts (event type 1, seq 1) and odd indexes are ends (type 2, seq 2). The trace id
// is the low 64 bits of the 32-digit hex traceId, that is its last 16 digits d269b633813fc60c,
// while the full text is kept as the external trace id.
TEST(OtlpTest, ExporterDocumentEndToEnd) {
  auto parsed = parse_otlp_traces(kExport);
  ASSERT_TRUE(parsed.is_ok()) << parsed.message();
  const std::vector<WireRecord>& r = *parsed;
  ASSERT_EQ(r.size(), 6u);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].event_type, i % 2 == 0 ? 1 : 2);
    EXPECT_EQ(r[i].seq, i % 2 == 0 ? 1u : 2u);
    EXPECT_EQ(r[i].trace_id, 0xd269b633813fc60cULL);
    EXPECT_EQ(r[i].fields.external_trace_id, "5b8efff798038103d269b633813fc60c");
    EXPECT_EQ(r[i].ext_span_id, r[i].fields.external_span_id);
    EXPECT_TRUE(r[i].fields.logs.empty());
    // The spans do carry attributes, including a boolValue "retry", so an empty attrs on every
    // record shows that attributes feed only the named fields.
    EXPECT_TRUE(r[i].fields.attrs.empty());  // no span attribute is copied into attrs
  }

  // Root span: no parent, trimmed name and display name, untrimmed agent.
  const SpanFields& root = r[0].fields;
  // The name and display name are trimmed and the agent name is not, and the empty parentSpanId
  // counts as no parent at all.
  EXPECT_EQ(r[0].span_id, 0xeee19b7ec3c1b174ULL);
  EXPECT_EQ(r[0].ts, 1700000000000000000);
  EXPECT_EQ(root.parent_span_id, std::nullopt);
  EXPECT_EQ(root.external_parent_span_id, std::nullopt);
  EXPECT_EQ(root.span_name, "agent.run");
  EXPECT_EQ(root.display_name, "Plan");
  EXPECT_EQ(root.agent_name, " planner");
  // A non-numeric session text is hashed with fnv1a64 for the numeric id and kept verbatim as the
  // external session id.
  EXPECT_EQ(root.session_id, fnv1a64("sess-1"));
  EXPECT_EQ(root.external_session_id, "sess-1");
  EXPECT_EQ(root.status, std::nullopt);
  EXPECT_EQ(root.duration_ns, std::nullopt);
  // r[1] is the root's end record: its ts is the end time, and its duration is 1700000001500000000
  // - 1700000000000000000 = 1500000000.
  EXPECT_EQ(r[1].ts, 1700000001500000000);
  EXPECT_EQ(r[1].fields.duration_ns, 1500000000u);
  EXPECT_EQ(r[1].fields.status, std::nullopt);  // an empty status object has no code
  EXPECT_EQ(r[1].fields.span_name, std::nullopt);  // the end record carries no names

  // LLM span: counters, model, event text fallback for both sides.
  const SpanFields& llm = r[2].fields;
  // The LLM span's parent is decoded from hex, and the parent's hex text is kept as well.
  EXPECT_EQ(r[2].span_id, 0xa1b2c3d4e5f60718ULL);
  EXPECT_EQ(llm.parent_span_id, 0xeee19b7ec3c1b174ULL);
  EXPECT_EQ(llm.external_parent_span_id, "eee19b7ec3c1b174");
  EXPECT_EQ(llm.model, "gpt-4o");
  EXPECT_EQ(llm.input_tokens, 120u);
  EXPECT_EQ(llm.output_tokens, 42u);
  // The whole doubleValue 8 counts as a token count here, while a fractional doubleValue such as
  // 12.5 yields nothing (see AttributeLookups).
  EXPECT_EQ(llm.cache_read_tokens, 100u);
  EXPECT_EQ(llm.cache_write_tokens, 8u);
  // With no prompt or completion attribute, both texts come from the span's events; the
  // gen_ai.choice message is a JSON list whose "content" is flattened to "4".
  EXPECT_EQ(llm.input_text, "What is 2+2?");
  EXPECT_EQ(llm.output_text, "4");
  // OTLP status code 1 maps to 0 and code 2 maps to 1 (r[5] below). The end duration is
  // 1700000001000000000 - 1700000000100000000 = 900000000, and model and counters stay on the
  // start record only.
  EXPECT_EQ(r[3].fields.status, 0);
  EXPECT_EQ(r[3].fields.duration_ns, 900000000u);
  EXPECT_EQ(r[3].fields.parent_span_id, 0xeee19b7ec3c1b174ULL);  // the end record keeps the parent
  EXPECT_EQ(r[3].fields.model, std::nullopt);
  EXPECT_EQ(r[3].fields.input_tokens, std::nullopt);

  // Tool span: an object without "content" stays as sent; intValue session.
  const SpanFields& tool = r[4].fields;
  // spanId "0000000000000abc" decodes to 0xabc; the leading zeros do not matter.
  EXPECT_EQ(r[4].span_id, 0xabcu);
  EXPECT_EQ(tool.tool_name, "search");
  // input.value holds a JSON object without "content", so flattening returns it unchanged.
  EXPECT_EQ(tool.input_text, "{\"query\":\"weather\"}");
  EXPECT_EQ(tool.output_text, "timeout");
  // gen_ai.conversation.id as an intValue gives session id 42 directly, and no external text is
  // stored because none was sent.
  EXPECT_EQ(tool.session_id, 42u);
  EXPECT_EQ(tool.external_session_id, std::nullopt);
  EXPECT_EQ(r[5].fields.status, 1);

  // Identities are stable: sending the same export again yields equal records.
  auto again = parse_otlp_traces(kExport);
  // Parsing the same body twice must give equal records. The end record's event id must match the
  // one computed from the span id text, seq 2 and the end type, so resending an export maps to the
  // same identities.
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(*again, r);
  const WalRecord w = WireRecord(r[3]).into_wal_record();
  EXPECT_EQ(w.event_id(), EventIdentity::event_id_of("a1b2c3d4e5f60718", 2, EventType::end()));
}

// Folds success and failure into one string ("<ok:N>" with the record count, or the error message)
// so each case can compare against a single expected value.
std::string otlp_error(std::string_view body) {
  auto r = parse_otlp_traces(body);
  return r.is_ok() ? "<ok:" + std::to_string(r->size()) + ">" : r.message();
}

// Wraps a span list in the smallest document that reaches spans: one resourceSpans entry with one
// scopeSpans entry and no resource.
std::string spans_body(const std::string& spans) {
  return R"({"resourceSpans":[{"scopeSpans":[{"spans":[)" + spans + "]}]}]}";
}

// Absent or null resourceSpans is an error, but a resourceSpans that is not an array, or malformed
// entries inside it, yield zero records. A span whose traceId is missing or not a string fails the
// whole body even when earlier spans were good. The snake_case spellings are used when the
// camelCase member is null, and both spellings may mix across entries.
TEST(OtlpTest, DocumentLevelOutcomes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "空输入"},
      {"{", "期望 '\"'，得到 None"},
      {"{}", "缺 resourceSpans"},
      {"[]", "缺 resourceSpans"},
      {R"({"other":1})", "缺 resourceSpans"},
      {R"({"resourceSpans":null})", "缺 resourceSpans"},
      {R"({"resourceSpans":null,"resource_spans":[]})", "<ok:0>"},
      {R"({"resourceSpans":{}})", "<ok:0>"},
      {R"({"resourceSpans":[1,{},{"scopeSpans":{}},{"scope_spans":[null,{},{"spans":"x"}]}]})", "<ok:0>"},
      {spans_body(R"({"traceId":"1","spanId":"2"},{"traceId":"1","spanId":"3"},{"spanId":"4"})"),
       "span 缺 traceId"},
      {spans_body("1"), "span 缺 traceId"},
      {spans_body("{}"), "span 缺 traceId"},
      {spans_body(R"({"traceId":7,"spanId":"2"})"), "span 缺 traceId"},
      {spans_body(R"({"traceId":"1","spanId":2})"), "span 缺 spanId"},
      {spans_body(R"({"spanId":2})"), "span 缺 traceId"},  // the trace id test comes first
      {spans_body(R"({"traceId":null,"trace_id":"1","span_id":"2"})"), "<ok:2>"},
      {R"({"resource_spans":[{"scopeSpans":[{"spans":[{"traceId":"1","spanId":"2"}]}]},)"
       R"({"scope_spans":[{"spans":[{"traceId":"1","spanId":"3"}]}]}]})",
       "<ok:4>"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(otlp_error(body), message) << body;

  // The tenant-stamping entry point is all or nothing as well: the third span lacks spanId, so
  // none of the first two spans' records are returned.
  auto all_or_nothing = otlp_wal_records_for_tenant(
      spans_body(R"({"traceId":"1","spanId":"2"},{"traceId":"1","spanId":"3"},{"traceId":"1"})"), 5);
  ASSERT_FALSE(all_or_nothing.is_ok());
  EXPECT_EQ(all_or_nothing.message(), "span 缺 spanId");
}

TEST(OtlpTest, HexLowU64) {
  // White space is trimmed (including the ideographic space), a leading '+' is accepted, and '-'
  // or any non-hex digit gives 0. Only the last 16 bytes are read, so "zz0000000000000001" gives 1
  // because the bad bytes fall outside that window.
  const std::pair<const char*, uint64_t> cases[] = {
      {"00000000000000011122334455667788", 0x1122334455667788ULL},
      {"a1b2c3d4e5f60718", 0xa1b2c3d4e5f60718ULL},
      {"A1B2C3D4E5F60718", 0xa1b2c3d4e5f60718ULL},
      {"  abc  ", 0xabc},
      {"\xE3\x80\x80" "ff", 0xff},  // ideographic space is white space
      {"", 0},
      {"   ", 0},
      {"+", 0},
      {"-", 0},
      {"+ff", 0xff},
      {"-ff", 0},
      {"xyz", 0},
      {"zz0000000000000001", 1},  // only the last 16 bytes count
      {"00000000000000g1", 0},
      {"ffffffffffffffff", 0xffffffffffffffffULL},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(hex_low_u64(text), value) << text;
}

// Builds a span with traceId "1" and spanId "2" plus the given members and returns its start
// record. An empty WireRecord stands in on failure or on a count other than two, so the caller's
// checks fail instead of indexing past the end.
WireRecord start_of(const std::string& span_members) {
  auto r = parse_otlp_traces(spans_body(R"({"traceId":"1","spanId":"2")" +
                                        (span_members.empty() ? "" : "," + span_members) + "}"));
  EXPECT_TRUE(r.is_ok()) << r.message();
  if (!r.is_ok() || r->size() != 2) return WireRecord{};
  return (*r)[0];
}

// Unlike start_of, this always appends a comma before the members, so callers must pass at least
// one member.
WireRecord end_of(const std::string& span_members) {
  auto r = parse_otlp_traces(spans_body(R"({"traceId":"1","spanId":"2",)" + span_members + "}"));
  EXPECT_TRUE(r.is_ok()) << r.message();
  if (!r.is_ok() || r->size() != 2) return WireRecord{};
  return (*r)[1];
}

TEST(OtlpTest, TimesAndDurations) {
  struct Case {
    std::string members;
    int64_t start_ts, end_ts;
    uint64_t duration;
  };
  // Times may be JSON numbers or decimal strings. A missing or unparseable end time ("x", "1e3")
  // falls back to the start time, and an end before the start keeps its own ts but gets duration
  // 0. The "1.5" start reads as 0, so the duration is 10 - 0 = 10.
  const Case cases[] = {
      {R"("startTimeUnixNano":1000,"endTimeUnixNano":"1500")", 1000, 1500, 500},
      {R"("startTimeUnixNano":"1000")", 1000, 1000, 0},
      {R"("startTimeUnixNano":"1000","endTimeUnixNano":"900")", 1000, 900, 0},
      {R"("start_time_unix_nano":"7","end_time_unix_nano":"x")", 7, 7, 0},
      {R"("startTimeUnixNano":null,"start_time_unix_nano":5,"endTimeUnixNano":"1e3")", 5, 5, 0},
      {R"("startTimeUnixNano":"1.5","endTimeUnixNano":"10")", 0, 10, 10},
      // The full i64 span must not overflow the duration.
      {R"("startTimeUnixNano":"-9223372036854775808","endTimeUnixNano":"9223372036854775807")", INT64_MIN,
       INT64_MAX, 18446744073709551615ULL},
  };
  for (const auto& c : cases) {
    auto r = parse_otlp_traces(spans_body(R"({"traceId":"1","spanId":"2",)" + c.members + "}"));
    ASSERT_TRUE(r.is_ok()) << c.members;
    EXPECT_EQ((*r)[0].ts, c.start_ts) << c.members;
    // Only the end record carries a duration; the start record never does.
    EXPECT_EQ((*r)[0].fields.duration_ns, std::nullopt);
    EXPECT_EQ((*r)[1].ts, c.end_ts) << c.members;
    EXPECT_EQ((*r)[1].fields.duration_ns, c.duration) << c.members;
  }
}

TEST(OtlpTest, StatusCodes) {
  // Only codes 1 and 2 map, either as numbers or as decimal strings ("+1" too). Code 0, code 3,
  // status names, null, a missing code and a non-object status all give no status.
  const std::pair<const char*, std::optional<uint8_t>> cases[] = {
      {R"("status":{"code":1})", 0},
      {R"("status":{"code":2})", 1},
      {R"("status":{"code":"2"})", 1},
      {R"("status":{"code":"+1"})", 0},
      {R"("status":{"code":0})", std::nullopt},
      {R"("status":{"code":3})", std::nullopt},
      {R"("status":{"code":"STATUS_CODE_ERROR"})", std::nullopt},
      {R"("status":{"code":null})", std::nullopt},
      {R"("status":{"message":"x"})", std::nullopt},
      {R"("status":2)", std::nullopt},
      {R"("status":"x","status":{"code":2})", std::nullopt},  // the first "status" decides
  };
  for (const auto& [members, status] : cases) {
    EXPECT_EQ(end_of(members).fields.status, status) << members;
    // Status is read only for the end record, so every start record has none.
    EXPECT_EQ(start_of(members).fields.status, std::nullopt);
  }
}

TEST(OtlpTest, ParentAndName) {
  // An empty or absent parent means none, and the snake_case parent is read when the camelCase one
  // is null.
  EXPECT_EQ(start_of(R"("parentSpanId":"")").fields.parent_span_id, std::nullopt);
  EXPECT_EQ(start_of("").fields.parent_span_id, std::nullopt);
  WireRecord alt = start_of(R"("parentSpanId":null,"parent_span_id":"0f")");
  EXPECT_EQ(alt.fields.parent_span_id, 0xfu);
  EXPECT_EQ(alt.fields.external_parent_span_id, "0f");
  // A name of only spaces is none after trimming, and a non-string first "name" blocks the later
  // string one.
  EXPECT_EQ(start_of(R"("name":"   ")").fields.span_name, std::nullopt);
  EXPECT_EQ(start_of(R"("name":5,"name":"late")").fields.span_name, std::nullopt);
  // The numeric trace id is decoded from the trimmed text, while the external trace id keeps the
  // spaces as sent.
  WireRecord spaced = parse_otlp_traces(spans_body(R"({"traceId":" abc ","spanId":"2"})")).value()[0];
  EXPECT_EQ(spaced.trace_id, 0xabcu);
  EXPECT_EQ(spaced.fields.external_trace_id, " abc ");
}

// The key is inserted without escaping and the value is raw JSON, so tests can build malformed
// value objects.
std::string attr(const std::string& key, const std::string& value) {
  return R"({"key":")" + key + R"(","value":)" + value + "}";
}

WireRecord with_attrs(const std::vector<std::string>& attrs, const std::string& more = "") {
  std::string list;
  for (const auto& a : attrs) list += (list.empty() ? "" : ",") + a;
  return start_of(R"("attributes":[)" + list + "]" + (more.empty() ? "" : "," + more));
}

TEST(OtlpTest, AttributeLookups) {
  // Token counts accept an intValue as a string or a number, and reject fractional doubles and
  // negative numbers.
  EXPECT_EQ(with_attrs({attr("gen_ai.usage.input_tokens", R"({"intValue":"120"})")}).fields.input_tokens, 120u);
  EXPECT_EQ(with_attrs({attr("gen_ai.usage.input_tokens", R"({"intValue":120})")}).fields.input_tokens, 120u);
  EXPECT_EQ(with_attrs({attr("gen_ai.usage.input_tokens", R"({"doubleValue":12.5})")}).fields.input_tokens,
            std::nullopt);
  EXPECT_EQ(with_attrs({attr("gen_ai.usage.input_tokens", R"({"intValue":"-3"})")}).fields.input_tokens,
            std::nullopt);
  // Later keys are tried when an earlier one yields nothing.
  EXPECT_EQ(with_attrs({attr("gen_ai.usage.prompt_tokens", R"({"intValue":"x","doubleValue":"9"})"),
                        attr("llm.token_count.prompt", R"({"intValue":1})")})
                .fields.input_tokens,
            9u);
  // The first attribute with a key alone decides for that key.
  const std::string int_model = attr("gen_ai.request.model", R"({"intValue":1})");
  const std::string str_model = attr("gen_ai.request.model", R"({"stringValue":"second"})");
  // The number under the first gen_ai.request.model fails that key, and the string under the same
  // key is never read; only another key such as llm.model_name can then fill the model.
  EXPECT_EQ(with_attrs({int_model, str_model}).fields.model, std::nullopt);
  EXPECT_EQ(with_attrs({int_model, str_model, attr("llm.model_name", R"({"stringValue":"m"})")}).fields.model, "m");
  // Malformed elements are passed over, never fatal.
  EXPECT_EQ(with_attrs({"1", "{}", R"({"key":5})", R"({"key":"gen_ai.agent.name"})",
                        attr("agent.name", R"({"stringValue":"a2"})")})
                .fields.agent_name,
            "a2");
  // A first match without a usable value fails its key; the same key later on is not consulted.
  EXPECT_EQ(with_attrs({R"({"key":"gen_ai.agent.name","value":{}})",
                        attr("gen_ai.agent.name", R"({"stringValue":"a1"})")})
                .fields.agent_name,
            std::nullopt);
  // A value that is a bare string rather than an object fails gen_ai.agent.name, and the lookup
  // moves on to agent.name.
  EXPECT_EQ(with_attrs({R"({"key":"gen_ai.agent.name","value":"s"})", attr("agent.name", R"({"stringValue":"a2"})")})
                .fields.agent_name,
            "a2");
  // An attributes member that is not an array yields nothing, and is not an error.
  EXPECT_EQ(with_attrs({}, R"("attributes":"x")").fields.model, std::nullopt);
  // The display name is trimmed, so white space alone is none, while the tool name below is kept
  // untrimmed.
  EXPECT_EQ(with_attrs({attr("zarnith.display_name", R"({"stringValue":" \t "})")}).fields.display_name,
            std::nullopt);
  EXPECT_EQ(with_attrs({attr("tool.name", R"({"stringValue":" t "})")}).fields.tool_name, " t ");
}

TEST(OtlpTest, SessionRule) {
  struct Case {
    std::string value;
    std::optional<uint64_t> id;
    std::optional<std::string> external;
  };
  // A decimal string becomes the number itself and any other string, the empty one included, is
  // hashed, with the text kept as the external id. An intValue gives the number with no external
  // id, a negative intValue falls through to stringValue, and a bool gives nothing.
  const Case cases[] = {
      {R"({"stringValue":"abc"})", fnv1a64("abc"), "abc"},
      {R"({"stringValue":"42"})", 42, "42"},
      {R"({"stringValue":""})", fnv1a64(""), ""},
      {R"({"intValue":"42"})", 42, std::nullopt},
      {R"({"intValue":"-1","stringValue":"s"})", fnv1a64("s"), "s"},
      {R"({"boolValue":true})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const SpanFields f = with_attrs({attr("session.id", c.value)}).fields;
    EXPECT_EQ(f.session_id, c.id) << c.value;
    EXPECT_EQ(f.external_session_id, c.external) << c.value;
  }
  // zarnith.session_id wins even though session_id comes first in the list, so the order of the
  // lookup keys decides, not the order of the attributes.
  const SpanFields first = with_attrs({attr("session_id", R"({"stringValue":"late"})"),
                                       attr("zarnith.session_id", R"({"stringValue":"7"})")})
                               .fields;
  EXPECT_EQ(first.session_id, 7u);
  EXPECT_EQ(first.external_session_id, "7");
}

// Ids the reader could not decode exactly (bytes that are not UTF-8, lone
// surrogate escapes) fail the body; other texts keep the lossy reading.
TEST(OtlpTest, IdsMustDecodeExactly) {
  const std::string bad = "a\xff";
  // Each id failure names the member that failed, and lone surrogate escapes fail just as invalid
  // bytes do.
  const std::pair<std::string, std::string> cases[] = {
      {spans_body(R"({"traceId":")" + bad + R"(","spanId":"2"})"), "span 的 traceId 不是合法 UTF-8"},
      {spans_body(R"({"trace_id":"\ud800","spanId":"2"})"), "span 的 traceId 不是合法 UTF-8"},
      {spans_body(R"({"traceId":"1","spanId":"\udc00"})"), "span 的 spanId 不是合法 UTF-8"},
      {spans_body(R"({"traceId":"1","spanId":"2","parentSpanId":")" + bad + R"("})"),
       "span 的 parentSpanId 不是合法 UTF-8"},
      {spans_body(R"({"traceId":"1","spanId":"2","attributes":[)" + attr("session.id", R"({"stringValue":")" + bad +
                                                                                          R"("})") +
                  "]}"),
       "span 的 session.id 不是合法 UTF-8"},
      {spans_body(R"({"traceId":"1","spanId":"2","attributes":[)" +
                  attr("gen_ai.conversation.id", R"({"stringValue":"\ud83d"})") + "]}"),
       "span 的 gen_ai.conversation.id 不是合法 UTF-8"},
      // The trace id test still comes first, and a lossy id in a later span
      // fails the whole body.
      {spans_body(R"({"traceId":"1","spanId":"2"},{"traceId":")" + bad + R"(","spanId":"\ud800"})"),
       "span 的 traceId 不是合法 UTF-8"},
      // The external session id is read from the text even when the session
      // is a number, so a lossy text still fails.
      {spans_body(R"({"traceId":"1","spanId":"2","attributes":[)" +
                  attr("session.id", R"({"intValue":"7","stringValue":")" + bad + R"("})") + "]}"),
       "span 的 session.id 不是合法 UTF-8"},
      {spans_body(R"({"traceId":"1","spanId":"2","attributes":[)" +
                  attr("session.id", R"({"intValue":"7"})") + "," +
                  attr("session_id", R"({"stringValue":"\udfff"})") + "]}"),
       "span 的 session_id 不是合法 UTF-8"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(otlp_error(body), message) << body;

  // Non-id texts decode lossily: the invalid byte becomes the replacement character EF BF BD. The
  // surrogate pair decodes to four UTF-8 bytes, which are then hashed as the session text.
  const WireRecord r = with_attrs({attr("input.value", R"({"stringValue":")" + bad + R"("})"),
                                   attr("session.id", R"({"stringValue":"\ud83d\ude80"})")});
  EXPECT_EQ(r.fields.input_text, "a\xEF\xBF\xBD");
  EXPECT_EQ(r.fields.session_id, fnv1a64("\xF0\x9F\x9A\x80"));
}

TEST(OtlpTest, FlattenMessages) {
  // String contents and the text parts of content lists are joined with newlines, and a single
  // object works like a one-element list. Input without any usable content, including non-JSON
  // text and non-string contents, is returned unchanged, while an empty content string yields an
  // empty result.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"role":"user","content":"hi"},{"role":"user","content":[{"type":"text","text":"a"},{"text":"b"}]}])",
       "hi\na\nb"},
      {R"(  {"content":"one"})", "one"},
      {R"({"role":"user"})", R"({"role":"user"})"},
      {"not json", "not json"},
      {"[broken", "[broken"},
      {R"( [{"content":5},{"content":[1,{"text":2},{}]}])", R"( [{"content":5},{"content":[1,{"text":2},{}]}])"},
      {R"([{"content":""}])", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(flatten_messages(in), out) << in;
  // The reader flattens input.value the same way, so a JSON message list becomes its content text.
  EXPECT_EQ(with_attrs({attr("input.value", R"({"stringValue":"[{\"content\":\"x\"}]"})")}).fields.input_text, "x");
}

// The name is raw JSON, so tests can pass a non-string name such as 7.
std::string event(const std::string& name, const std::string& key, const std::string& text) {
  return R"({"name":)" + name + R"(,"attributes":[)" + attr(key, R"({"stringValue":")" + text + R"("})") + "]}";
}

TEST(OtlpTest, EventTextFallback) {
  auto events = [](const std::vector<std::string>& list, const std::string& attrs = "") {
    std::string joined;
    for (const auto& e : list) joined += (joined.empty() ? "" : ",") + e;
    return start_of(R"("events":[)" + joined + "]" + (attrs.empty() ? "" : "," + attrs)).fields;
  };
  // A user-message event fills the input and a gen_ai.choice event fills the output, using the
  // "content" and "message" keys.
  SpanFields f = events({event(R"("gen_ai.user.message")", "content", "q"), event(R"("gen_ai.choice")", "message", "a")});
  EXPECT_EQ(f.input_text, "q");
  EXPECT_EQ(f.output_text, "a");

  // Completion-type events join into the output and prompt or system events into the input, in
  // event order: "c1\nc2" and "s\np". Unknown or non-string names, events without attributes and
  // non-object elements add nothing, and "Completion" and "PROMPT" match in those spellings.
  f = events({event(R"("Completion")", "gen_ai.completion", "c1"), event(R"("gen_ai.assistant.message")", "content", "c2"),
              event(R"("gen_ai.system.message")", "gen_ai.event.content", "s"), event(R"("other")", "content", "dropped"),
              event("7", "content", "no name"), R"({"name":"gen_ai.user.message","attributes":[]})", "5",
              event(R"("PROMPT")", "gen_ai.prompt", "p")});
  EXPECT_EQ(f.output_text, "c1\nc2");
  EXPECT_EQ(f.input_text, "s\np");

  // A side given by the span attributes stays; only the absent side is filled.
  f = events({event(R"("gen_ai.user.message")", "content", "from event"), event(R"("gen_ai.choice")", "content", "out")},
             R"("attributes":[)" + attr("input.value", R"({"stringValue":"from attr"})") + "]");
  // input.value already gives the input, so that event is ignored, while the output, absent from
  // the attributes, is still filled from its event.
  EXPECT_EQ(f.input_text, "from attr");
  EXPECT_EQ(f.output_text, "out");

  // Event text is flattened as well, and a side with no matching event stays none.
  f = events({event(R"("gen_ai.choice")", "content", R"([{\"content\":\"flat\"}])")});
  EXPECT_EQ(f.output_text, "flat");
  EXPECT_EQ(f.input_text, std::nullopt);
}

TEST(OtlpTest, TenantStampAndConversion) {
  const std::string body = spans_body(R"({"traceId":"1","spanId":"2"},{"traceId":"1","spanId":"3"})");
  // Every record carries the given tenant, or none when no tenant is given. Records stay in span
  // order with the start before the end, so record 2 is the second span's start, with spanId text
  // "3".
  for (std::optional<uint64_t> tenant : {std::optional<uint64_t>(), std::optional<uint64_t>(9)}) {
    auto records = otlp_wal_records_for_tenant(body, tenant);
    ASSERT_TRUE(records.is_ok());
    ASSERT_EQ(records->size(), 4u);
    for (const WalRecord& w : *records) EXPECT_EQ(w.fields.tenant_id, tenant);
    EXPECT_TRUE((*records)[0].event_type.is_start());
    EXPECT_TRUE((*records)[1].event_type.is_end());
    EXPECT_EQ((*records)[2].ext_span_id, "3");
  }
}

}  // namespace
}  // namespace zr
