// Wire batch: the per-element check order and messages, the id rule and its
// external-id defaults, lenient optional members, and the conversion to
// WalRecord with tenant stamping.
#include <gtest/gtest.h>

#include "core/ids.h"
#include "ingest/wire_batch.h"

namespace zr {
namespace {

// A minimal valid element with `extra` members appended.
std::string element(const std::string& extra = "") {
  // Builds one element holding the six required members in check order, with values the tests rely
  // on: trace 1, span 2, ts 3, seq 4, event_type 1, ext_span_id "s". For example,
  // element("\"model\":\"m\"") ends with ,"ext_span_id":"s","model":"m"}.
  std::string e = R"({"trace_id":1,"span_id":2,"ts":3,"seq":4,"event_type":1,"ext_span_id":"s")";
  // Only a non-empty extra gets a comma, so the bare element stays valid JSON with no trailing
  // comma.
  if (!extra.empty()) e += "," + extra;
  return e + "}";
}

// Wraps one element in a batch and returns its record; a failed parse records a non-fatal failure
// and yields a default WireRecord, so the caller's later checks fail against defaults instead of
// crashing.
WireRecord parse_one(const std::string& extra) {
  auto r = parse_wire_batch(std::string("[") + element(extra) + "]");
  EXPECT_TRUE(r.is_ok()) << extra << " -> " << r.message();
  // The size check comes before indexing, so a batch of the wrong length never reads out of range.
  if (!r.is_ok() || r->size() != 1) return WireRecord{};
  return std::move((*r)[0]);
}

// Collapses the result to one string so case tables compare a single value; "<ok>" marks an
// unexpected success and matches no expected message.
std::string batch_error(const std::string& body) {
  auto r = parse_wire_batch(body);
  return r.is_ok() ? "<ok>" : r.message();
}

TEST(WireBatchTest, BatchLevelOutcomes) {
  // Whitespace around an empty array is accepted and gives zero records, not an error.
  auto empty = parse_wire_batch(" [ ] ");
  ASSERT_TRUE(empty.is_ok());
  EXPECT_TRUE(empty->empty());
  // Each pair is a body and its expected message, covering non-array tops, a non-object element,
  // trailing content, a trailing comma and empty input.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "顶层必须是数组"},
      {"\"x\"", "顶层必须是数组"},
      {"[1]", "第0条缺/坏字段 trace_id"},
      {"[{}]", "第0条缺/坏字段 trace_id"},
      {std::string("[") + element() + "] x", "尾部有多余内容"},
      {"[1,]", "意外字符 ']'"},
      {"", "空输入"},
      // The first bad element aborts the batch, named by its index.
      {std::string("[") + element() + "," + element() + ",null]", "第2条缺/坏字段 trace_id"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(batch_error(body), message) << body;
}

TEST(WireBatchTest, RequiredMembersInCheckOrder) {
  // The cases follow the check order trace_id, span_id, ts, seq, event_type, ext_span_id. A
  // numeric id must be a non-negative integer that fits 64 bits, so -7, 1.5, 2^64 and true all
  // fail. ts is signed, so a string one past the signed 64-bit maximum fails. A bad ext_span_id
  // gets the shorter message.
  const std::pair<const char*, const char*> cases[] = {
      // Each body lacks or breaks several members; the first in check order is named.
      {R"([{"span_id":"x","ts":"bad"}])", "第0条缺/坏字段 trace_id"},
      {R"([{"trace_id":null,"span_id":1}])", "第0条缺/坏字段 trace_id"},
      {R"([{"trace_id":-7,"span_id":1}])", "第0条缺/坏字段 trace_id"},
      {R"([{"trace_id":1.5,"span_id":1}])", "第0条缺/坏字段 trace_id"},
      {R"([{"trace_id":18446744073709551616,"span_id":1}])", "第0条缺/坏字段 trace_id"},
      {R"([{"trace_id":true,"span_id":1}])", "第0条缺/坏字段 trace_id"},
      {R"([{"trace_id":1,"ts":1}])", "第0条缺/坏字段 span_id"},
      {R"([{"trace_id":1,"span_id":[1],"ts":1}])", "第0条缺/坏字段 span_id"},
      {R"([{"trace_id":1,"span_id":2,"seq":1}])", "第0条缺/坏字段 ts"},
      {R"([{"trace_id":1,"span_id":2,"ts":1.0}])", "第0条缺/坏字段 ts"},
      {R"([{"trace_id":1,"span_id":2,"ts":"9223372036854775808"}])", "第0条缺/坏字段 ts"},
      {R"([{"trace_id":1,"span_id":2,"ts":1,"event_type":1}])", "第0条缺/坏字段 seq"},
      {R"([{"trace_id":1,"span_id":2,"ts":1,"seq":1.0,"event_type":1}])", "第0条缺/坏字段 seq"},
      {R"([{"trace_id":1,"span_id":2,"ts":1,"seq":-1,"event_type":1}])", "第0条缺/坏字段 seq"},
      {R"([{"trace_id":1,"span_id":2,"ts":1,"seq":1,"ext_span_id":"s"}])", "第0条缺/坏字段 event_type"},
      {R"([{"trace_id":1,"span_id":2,"ts":1,"seq":1,"event_type":null}])", "第0条缺/坏字段 event_type"},
      {R"([{"trace_id":1,"span_id":2,"ts":1,"seq":1,"event_type":1}])", "第0条缺 ext_span_id"},
      {R"([{"trace_id":1,"span_id":2,"ts":1,"seq":1,"event_type":1,"ext_span_id":5}])", "第0条缺 ext_span_id"},
      {R"([{"trace_id":1,"span_id":2,"ts":1,"seq":1,"event_type":1,"ext_span_id":null}])", "第0条缺 ext_span_id"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(batch_error(body), message) << body;
}

TEST(WireBatchTest, IdRuleAndExternalDefaults) {
  // When an id string reads as an unsigned decimal, optionally with '+', it is used as that number
  // ("42" gives 42, "+9" gives 9). Any other string is hashed with fnv1a64 ("abc", "", "-7").
  // Numeric ids default their external text to the decimal form ("7"), while string ids keep the
  // text as sent ("+9").
  auto r = parse_wire_batch(R"([
    {"trace_id":"abc","span_id":7,"ts":-5,"seq":"12","event_type":"258","ext_span_id":"e",
     "parent_span_id":"+9","session_id":"-7"},
    {"trace_id":"42","span_id":"","ts":"+5","seq":12,"event_type":0,"ext_span_id":"",
     "parent_span_id":-1,"session_id":true,"external_trace_id":"T","external_parent_span_id":"P"}
  ])");
  ASSERT_TRUE(r.is_ok()) << r.message();
  ASSERT_EQ(r->size(), 2u);
  const WireRecord& a = (*r)[0];
  EXPECT_EQ(a.trace_id, fnv1a64("abc"));
  EXPECT_EQ(a.fields.external_trace_id, "abc");
  EXPECT_EQ(a.span_id, 7u);
  EXPECT_EQ(a.fields.external_span_id, "7");
  EXPECT_EQ(a.ts, -5);
  EXPECT_EQ(a.seq, 12u);
  EXPECT_EQ(a.event_type, 2u);  // 258 keeps its low 8 bits
  EXPECT_EQ(a.fields.parent_span_id, 9u);
  EXPECT_EQ(a.fields.external_parent_span_id, "+9");
  EXPECT_EQ(a.fields.session_id, fnv1a64("-7"));  // a string id is never rejected, only hashed
  EXPECT_EQ(a.fields.external_session_id, "-7");

  // The second element sends a negative parent and a boolean session, so both ids end up absent
  // along with their external text, unless an explicit external member is given.
  const WireRecord& b = (*r)[1];
  EXPECT_EQ(b.trace_id, 42u);
  EXPECT_EQ(b.fields.external_trace_id, "T");  // explicit external id wins
  // An empty string id is hashed rather than rejected, and its external text stays empty.
  EXPECT_EQ(b.span_id, fnv1a64(""));
  EXPECT_EQ(b.fields.external_span_id, "");
  EXPECT_EQ(b.ts, 5);
  EXPECT_EQ(b.ext_span_id, "");
  EXPECT_EQ(b.fields.parent_span_id, std::nullopt);  // -1 is not an id: absent, not an error
  EXPECT_EQ(b.fields.external_parent_span_id, "P");
  EXPECT_EQ(b.fields.session_id, std::nullopt);
  EXPECT_EQ(b.fields.external_session_id, std::nullopt);
}

// An id the reader could not decode exactly (bytes that are not UTF-8, a
// lone surrogate escape) fails the batch: hashed, it would name a trace no
// request could reach. Texts keep the lossy reading.
TEST(WireBatchTest, IdsMustDecodeExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"trace_id":"x)" "\xff" R"(","span_id":2,"ts":1,"seq":1,"event_type":1,"ext_span_id":"s"}])",
       "第0条缺/坏字段 trace_id"},
      {R"([{"trace_id":"\ud800","span_id":2,"ts":1,"seq":1,"event_type":1,"ext_span_id":"s"}])",
       "第0条缺/坏字段 trace_id"},
      {std::string("[") + element() + R"(,{"trace_id":1,"span_id":"\udfff","ts":1,"seq":1,"event_type":1})" + "]",
       "第1条缺/坏字段 span_id"},
      {std::string("[") + element(R"("parent_span_id":"p)" "\xc3\x28" R"(")") + "]", "第0条缺/坏字段 parent_span_id"},
      {std::string("[") + element(R"("session_id":"\uDBFFx")") + "]", "第0条缺/坏字段 session_id"},
      {R"([{"trace_id":1,"span_id":2,"ts":1,"seq":1,"event_type":1,"ext_span_id":"e\udc00"}])",
       "第0条缺/坏字段 ext_span_id"},
      {std::string("[") + element(R"("external_trace_id":"\ud800")") + "]", "第0条缺/坏字段 external_trace_id"},
      {std::string("[") + element(R"("external_span_id":"x)" "\xff" R"(")") + "]",
       "第0条缺/坏字段 external_span_id"},
      {std::string("[") + element(R"("external_parent_span_id":"\ud800")") + "]",
       "第0条缺/坏字段 external_parent_span_id"},
      {std::string("[") + element(R"("external_session_id":"\ud800")") + "]",
       "第0条缺/坏字段 external_session_id"},
      // Ids are checked before "ts": the lossy trace id is named first.
      {R"([{"trace_id":"\ud800","span_id":2}])", "第0条缺/坏字段 trace_id"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(batch_error(body), message) << body;

  // Only ids must decode exactly, so this element parses even though its texts, model, logs and
  // attrs hold undecodable input.
  const WireRecord ok = parse_one(R"("session_id":"\ud83d\ude80","input_text":"a)" "\xff" R"(\udc00",)"
                                  R"("model":"\ud800","logs":["\ud800"],"attrs":{"k":"\ud800"})");
  EXPECT_EQ(ok.fields.session_id, fnv1a64("\xF0\x9F\x9A\x80"));  // a pair is one character
  EXPECT_EQ(ok.fields.external_session_id, "\xF0\x9F\x9A\x80");
  // "a" is followed by two replacement sequences: one for the invalid byte and one for the lone
  // low surrogate.
  EXPECT_EQ(ok.fields.input_text, "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ok.fields.model, "\xEF\xBF\xBD");
  EXPECT_EQ(ok.fields.logs, std::vector<std::string>{"\xEF\xBF\xBD"});
  // Attr values are kept as JSON text, so a string value keeps its quotes.
  EXPECT_EQ(ok.fields.attrs.at("k"), "\"\xEF\xBF\xBD\"");
}

// A number outside the JSON grammar fails the whole batch, wherever it
// stands; before, attrs stored it as text that broke every later answer.
TEST(WireBatchTest, MalformedNumbersFailTheBatch) {
  // Each message quotes the bad token. The tokens sit inside attrs, in an optional count, in a
  // nested array and in a required id with leading zeros.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"trace_id":"p","span_id":"p.s","ts":1,"seq":1,"event_type":1,"ext_span_id":"p.s",)"
       R"("attrs":{"c":1-2e+}}])",
       "非法数字 1-2e+"},
      {std::string("[") + element(R"("input_tokens":1.)") + "]", "非法数字 1."},
      {std::string("[") + element(R"("attrs":{"n":[0,-]})") + "]", "非法数字 -"},
      {R"([{"trace_id":007,"span_id":2}])", "非法数字 007"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(batch_error(body), message) << body;
  // A valid number in attrs is stored as its source text, so "-1.5e-3" is not normalised.
  EXPECT_EQ(parse_one(R"("attrs":{"n":-1.5e-3,"z":0})").fields.attrs.at("n"), "-1.5e-3");
}

TEST(WireBatchTest, FirstMemberWinsForDuplicateKeys) {
  // The extra members come after element()'s own, so "trace_id":99 is a second occurrence and is
  // ignored, as is the second "model".
  WireRecord r = parse_one(R"("trace_id":99,"model":"m1","model":"m2")");
  EXPECT_EQ(r.trace_id, 1u);  // the element's first "trace_id" decides
  EXPECT_EQ(r.fields.model, "m1");
  // The first trace_id is a string, so it is hashed and passes, and the later null is never read;
  // the first failing check is therefore span_id.
  EXPECT_EQ(batch_error(R"([{"trace_id":"bad"   ,"trace_id":null,"span_id":null}])"), "第0条缺/坏字段 span_id");
}

TEST(WireBatchTest, OptionalMembersAreLenient) {
  // Bad optional values become absent instead of failing the batch.
  WireRecord r = parse_one(
      R"("status":"300","duration_ns":"+10","input_tokens":5,"output_tokens":-1,"cache_read_tokens":"x",)"
      R"("cacheReadTokens":7,"cache_write_tokens":8,"cacheWriteTokens":9,"tenant_id":3,"span_name":"n",)"
      R"("display_name":"   ","agent_name":12,"tool_name":null,"model":"m","input_text":"in\n",)"
      R"("output_text":["x"],"logs":["a",1,"b",null],"attrs":{"env":"prod","n":3,"ok":true,"o":{"k":[1]},"n":4})");
  const SpanFields& f = r.fields;
  EXPECT_EQ(f.status, 44);  // 300 keeps its low 8 bits
  EXPECT_EQ(f.duration_ns, 10u);
  EXPECT_EQ(f.input_tokens, 5u);
  // A negative token count is absent, not an error.
  EXPECT_EQ(f.output_tokens, std::nullopt);
  EXPECT_EQ(f.cache_read_tokens, 7u);  // the snake spelling did not parse, the camel one did
  EXPECT_EQ(f.cache_write_tokens, 8u);  // the snake spelling wins when it parses
  EXPECT_EQ(f.tenant_id, 3u);
  EXPECT_EQ(f.span_name, "n");
  // A display name that is only whitespace trims to empty and is then absent.
  EXPECT_EQ(f.display_name, std::nullopt);
  // A number for a name is absent rather than converted to text; an array for a text is treated
  // the same way.
  EXPECT_EQ(f.agent_name, std::nullopt);
  EXPECT_EQ(f.tool_name, std::nullopt);
  EXPECT_EQ(f.model, "m");
  EXPECT_EQ(f.input_text, "in\n");
  EXPECT_EQ(f.output_text, std::nullopt);
  // Non-string log entries are dropped and the strings keep their order.
  EXPECT_EQ(f.logs, (std::vector<std::string>{"a", "b"}));
  // Strings keep their quotes, scalars keep their raw text and nested values are compact JSON.
  // Inside attrs the repeated "n" keeps its last value, 4, unlike element members, where the first
  // one wins.
  const AttrMap expected{{"env", "\"prod\""}, {"n", "4"}, {"o", "{\"k\":[1]}"}, {"ok", "true"}};
  EXPECT_EQ(f.attrs, expected);
  EXPECT_EQ(f.aux_code, std::nullopt);
  EXPECT_EQ(f.aux_text, std::nullopt);

  // Tab and space are trimmed from the name. logs that is not an array and attrs that is not an
  // object both end up empty.
  WireRecord trimmed = parse_one(R"("display_name":" Plan\t","logs":"a","attrs":[1])");
  EXPECT_EQ(trimmed.fields.display_name, "Plan");
  EXPECT_TRUE(trimmed.fields.logs.empty());
  EXPECT_TRUE(trimmed.fields.attrs.empty());
  // With no optional members, external_trace_id still defaults to "1", the decimal form of
  // trace_id 1, but an absent parent leaves its external text absent too.
  WireRecord bare = parse_one("");
  EXPECT_EQ(bare.fields.status, std::nullopt);
  EXPECT_EQ(bare.fields.external_trace_id, "1");
  EXPECT_EQ(bare.fields.external_parent_span_id, std::nullopt);
}

TEST(WireBatchTest, IntoWalRecordMapsEventTypes) {
  // In these cases codes 1, 2 and 5 map to themselves, and 0, 6 and 200 come out with 0x80 set.
  // 258 is first cut to 2 and then maps as 2.
  const std::pair<int, uint8_t> cases[] = {{1, 1}, {2, 2}, {5, 5}, {0, 0x80}, {6, 0x86}, {200, 0xC8}, {258, 2}};
  for (const auto& [input, code] : cases) {
    // event_type is put last so that the number text is followed directly by the closing brace.
    auto r = parse_wire_batch(R"([{"trace_id":1,"span_id":2,"ts":3,"seq":4,"ext_span_id":"s","event_type":)" +
                              std::to_string(input) + "}]");
    ASSERT_TRUE(r.is_ok()) << r.message();
    // into_wal_record is called on an lvalue here and on an rvalue below, so both forms must
    // compile.
    const WalRecord w = (*r)[0].into_wal_record();
    EXPECT_EQ(w.event_type.code, code) << input;
  }
  WireRecord r = parse_one(R"("model":"m","logs":["l"])");
  WalRecord w = std::move(r).into_wal_record();
  EXPECT_EQ(w.trace_id, 1u);
  EXPECT_EQ(w.span_id, 2u);
  EXPECT_EQ(w.ts, 3);
  EXPECT_EQ(w.seq, 4u);
  EXPECT_EQ(w.ext_span_id, "s");
  EXPECT_EQ(w.fields.model, "m");
  EXPECT_EQ(w.fields.logs, std::vector<std::string>{"l"});
  // The event id is derived from ext_span_id, seq and the mapped event type.
  EXPECT_EQ(w.event_id(), EventIdentity::event_id_of("s", 4, EventType::start()));
}

// Large bodies are parsed in two halves: the result must be exactly what a
// parse of each element alone gives, with strings that hide commas,
// brackets, quotes and escapes, and every failure must carry the message
// and element index of a whole-body parse.
std::string varied_element(int i) {
  // Each element hides commas, brackets, braces, an escaped quote, a backslash and multi-byte text
  // inside strings, and a nested attr string holds "],". The index i makes every element distinct.
  return element("\"input_text\":\"a, b] } [{ \\\" \\\\ " + std::to_string(i) + " 风控,拦截\",\"logs\":[\"x,]\",\"" +
                 std::to_string(i) + "\"],\"attrs\":{\"k\":[1,{\"n\":\"],\"}],\"i\":" + std::to_string(i) + "}");
}

std::string large_body(int n, const std::string& separator = ",") {
  std::string body = "[";
  // Only elements after the first are preceded by the separator.
  for (int i = 0; i < n; ++i) body += (i ? separator : "") + varied_element(i);
  return body + "]";
}

TEST(WireBatchTest, LargeBodiesParseAsEveryElementAlone) {
  const int n = 900;
  // Whitespace and a newline around each comma check that cut points next to whitespace still give
  // the same records.
  const std::string body = large_body(n, " ,\n ");
  // This guards that the body really is large, so that a shrinking element count cannot quietly
  // drop coverage.
  ASSERT_GT(body.size(), 128u * 1024);
  auto all = parse_wire_batch(body);
  ASSERT_TRUE(all.is_ok()) << all.message();
  ASSERT_EQ(all->size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // This is the same text as varied_element(i), written with raw strings, so that each batch
    // record can be compared with a parse of that element alone.
    WireRecord alone = parse_one(std::string(R"("input_text":"a, b] } [{ \" \\ )") + std::to_string(i) +
                                 R"( 风控,拦截","logs":["x,]",")" + std::to_string(i) +
                                 R"("],"attrs":{"k":[1,{"n":"],"}],"i":)" + std::to_string(i) + "}");
    EXPECT_EQ((*all)[i], alone) << i;
  }
}

TEST(WireBatchTest, LargeBodiesFailAsWholeBodies) {
  const int n = 900;
  const std::string body = large_body(n);
  // 80 KiB of spaces keeps the single element to one side of a mid-body cut, leaving the other
  // side with no elements.
  const std::string pad(80 * 1024, ' ');
  std::string late_bad = body;
  // The element is inserted before the final ']', so the bad element gets index n, which is 900.
  late_bad.insert(late_bad.size() - 1, ",{\"trace_id\":1}");
  // This replaces the opening '[' so that an empty object becomes element 0, ahead of all the
  // valid ones.
  std::string early_bad = "[{}," + body.substr(1);
  const std::pair<std::string, std::string> cases[] = {
      {late_bad, "第" + std::to_string(n) + "条缺/坏字段 span_id"},
      {early_bad, "第0条缺/坏字段 trace_id"},
      {body.substr(0, body.size() - 1) + ",]", "意外字符 ']'"},
      {body + " x", "尾部有多余内容"},
      {body.substr(0, body.size() - 1), "数组里期望 , 或 ]，得到 None"},
      // A cut that leaves one half without elements: the whole body is bad.
      {"[" + pad + ", " + varied_element(0) + "]", "意外字符 ','"},
      {"[" + varied_element(0) + pad + ", ]", "意外字符 ']'"},
      {"{\"a\":[" + body + "]}", "顶层必须是数组"},
  };
  // Only the first 80 characters of each huge input are printed on failure.
  for (const auto& [input, message] : cases) EXPECT_EQ(batch_error(input), message) << input.substr(0, 80);
}

TEST(WireBatchTest, TenantStampReplacesRecordTenant) {
  // Only the first element carries its own tenant_id, 9.
  const std::string body = std::string("[") + element(R"("tenant_id":9)") + "," + element() + "]";
  // A nullopt stamp clears even the record's own tenant 9, so the stamp replaces the tenant
  // instead of only filling it in.
  auto none = wire_wal_records_for_tenant(body, std::nullopt);
  ASSERT_TRUE(none.is_ok());
  ASSERT_EQ(none->size(), 2u);
  EXPECT_EQ((*none)[0].fields.tenant_id, std::nullopt);
  EXPECT_EQ((*none)[1].fields.tenant_id, std::nullopt);
  // Stamp 5 overrides the 9 and also fills the element that had no tenant.
  auto five = wire_wal_records_for_tenant(body, 5);
  ASSERT_TRUE(five.is_ok());
  EXPECT_EQ((*five)[0].fields.tenant_id, 5u);
  EXPECT_EQ((*five)[1].fields.tenant_id, 5u);
  // Parse errors pass through unchanged, keeping the element index.
  auto bad = wire_wal_records_for_tenant(std::string("[") + element() + ",{}]", 5);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.message(), "第1条缺/坏字段 trace_id");
}

}  // namespace
}  // namespace zr
