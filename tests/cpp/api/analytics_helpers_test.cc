// The pure helpers of the analytics routes: group-by field parsing and
// normalisation, group value texts, step keys and signatures, attribute
// conditions from a query string, trace-level condition matching and the
// 128-bit decimal texts.
#include <gtest/gtest.h>

#include <limits>

#include "console/sessions_page.h"
#include "api/handlers/attr_conditions.h"
#include "api/handlers/group_key.h"
#include "api/handlers/span_counters.h"
#include "api/handlers/trajectory.h"

namespace zr {
namespace {

// A span carrying only its identity. Tests set the fields they need on top.
FoldedSpan span(uint64_t trace, uint64_t id) {
  FoldedSpan s;
  s.trace_id = trace;
  s.span_id = id;
  return s;
}

// The cases pin trimming, lower-casing and hyphen-to-underscore changes. Known keys are reached
// from spelling variants such as "l_o_o_p_i_d" and "callsite". A blank input yields an empty key.
TEST(AnalyticsHelpers, NormalizeGroupKey) {
  const std::pair<const char*, const char*> cases[] = {
      {" Model ", "model"},          {"Tool-Name", "tool_name"},   {"loopId", "loop_id"},
      {"LOOP_ID", "loop_id"},        {"l_o_o_p_i_d", "loop_id"},   {"task-Fingerprint", "task_fingerprint"},
      {"validationStatus", "validation_status"}, {"my-Field", "my_field"}, {"  ", ""},
      {"Trace_Id", "trace_id"},      {"callsite", "call_site"},    {"x-y-z", "x_y_z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_group_key(in), want) << in;
}

// Pieces are comma-split and normalised, with empty pieces and repeats dropped. A null "groupBy"
// falls through to "group_by", where non-strings are skipped and "by" is then ignored. A present
// "groupBy" of the wrong type, or a non-object body, yields no fields.
TEST(AnalyticsHelpers, GroupByFields) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"groupBy":"Model, Tool-Name,,model"})", {"model", "tool_name"}},
      {R"({"groupBy":null,"group_by":["a",1,"B","a"],"by":"c"})", {"a", "b"}},
      {R"({"by":"x"})", {"x"}},
      {R"({"groupBy":7,"by":"x"})", {}},
      {R"({"groupBy":{"a":1}})", {}},
      {R"(["model"])", {}},
      {R"({"groupBy":",,,"})", {}},
  };
  for (const Case& c : cases) {
    Result<Json> body = Json::parse(c.body);
    ASSERT_TRUE(body.is_ok());
    EXPECT_EQ(group_by_fields_optional(*body), c.want) << c.body;
  }
}

TEST(AnalyticsHelpers, GroupValueTexts) {
  FoldedSpan s = span(7, 9);
  s.fields.model = "m\"1";
  s.fields.status = 3;
  s.fields.attrs["project_id"] = "\"p\"";
  s.fields.attrs["n"] = "[1,2]";
  // Values come out as JSON texts. Strings are quoted and escaped, numbers are bare, absent fields
  // are null, and attribute values are returned exactly as stored.
  const std::pair<const char*, const char*> cases[] = {
      {"model", "\"m\\\"1\""}, {"tool_name", "null"}, {"agent_name", "null"}, {"status", "3"},
      {"span_id", "9"},        {"trace_id", "7"},     {"session_id", "null"}, {"project_id", "\"p\""},
      {"n", "[1,2]"},          {"missing", "null"},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(span_group_value_json(s, field), want) << field;

  // Keys with any bytes in their values round-trip through the joined form.
  const std::vector<GroupField> fields = resolve_group_fields({"n", "model"});
  std::string joined;
  append_group_key(joined, fields, s);
  // Splitting the joined key gives back each field's text in field order. Those texts are then
  // written unquoted under the field names.
  EXPECT_EQ(split_group_key(joined), (std::vector<std::string>{"[1,2]", "\"m\\\"1\""}));
  std::string key_json;
  append_group_key_json(key_json, fields, split_group_key(joined));
  EXPECT_EQ(key_json, R"({"n":[1,2],"model":"m\"1"})");
}

TEST(AnalyticsHelpers, StepKeysAndSignature) {
  FoldedSpan tool = span(1, 1);
  tool.fields.tool_name = "a>b";
  tool.fields.status = 0;
  FoldedSpan plain = span(1, 2);
  FoldedSpan llm = span(1, 3);
  llm.fields.model = "g|4";
  llm.fields.agent_name = "ag";
  FoldedSpan logged = span(1, 4);
  logged.fields.logs = {"first > line", "second"};
  // A key has five '|'-separated slots: kind, name, tool, model and status. '>' and '|' inside
  // values become '/' so signatures stay splittable. The name falls back to the tool name, the
  // agent, the first log line, or "span-" plus the id.
  EXPECT_EQ(trajectory_step_key(tool), "tool|a/b|a/b||0");
  EXPECT_EQ(trajectory_step_key(plain), "span|span-2|||");
  EXPECT_EQ(trajectory_step_key(llm), "llm|ag||g/4|");
  EXPECT_EQ(trajectory_step_key(logged), "span|first / line|||");
  const std::vector<FoldedSpan> spans = {tool, tool};
  // A signature joins its step keys with '>' and keeps repeats.
  EXPECT_EQ(trajectory_signature(spans), "tool|a/b|a/b||0>tool|a/b|a/b||0");
}

// Names are normalised and plain values become JSON strings. A later duplicate wins, so %22q%22
// becomes the JSON string of "q". An "attrs" object keeps only known keys, unparsable JSON is
// ignored, and a bare name gets an empty string. Unknown names are dropped.
TEST(AnalyticsHelpers, AttrsFromQuery) {
  struct Case {
    const char* query;
    AttrMap want;
  } cases[] = {
      {"projectId=p1", {{"project_id", "\"p1\""}}},
      {"Project-Id=a+b&project_id=%22q%22", {{"project_id", "\"\\\"q\\\"\""}}},
      {"attrs=%7B%22loopId%22%3A7%2C%22custom%22%3A1%7D", {{"loop_id", "7"}}},
      {"attrs=%7Bbad&mode", {{"mode", "\"\""}}},
      {"custom=1&&=&limit=5", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(attrs_from_query(c.query), c.want) << c.query;
}

// Conditions may be met by different spans of one trace. A stored 5 meets the wanted "\"5\"", so
// the comparison is looser than byte equality.
TEST(AnalyticsHelpers, TraceAttrsMatchAcrossSpans) {
  FoldedSpan a = span(1, 1);
  a.fields.attrs["project_id"] = "\"p\"";
  FoldedSpan b = span(1, 2);
  b.fields.attrs["mode"] = "5";
  const std::vector<FoldedSpan> trace = {a, b};
  EXPECT_TRUE(trace_attrs_match(trace, {{"project_id", "\"p\""}, {"mode", "\"5\""}}));
  EXPECT_FALSE(trace_attrs_match(trace, {{"project_id", "\"p\""}, {"skill", "\"x\""}}));
  EXPECT_TRUE(trace_attrs_match(trace, {}));
  // An empty trace fails any non-empty condition set, while an empty set matches every trace.
  EXPECT_FALSE(trace_attrs_match({}, {{"mode", "5"}}));
}

TEST(AnalyticsHelpers, WideDecimals) {
  const std::pair<u128, const char*> unsigned_cases[] = {
      {0, "0"}, {10, "10"}, {static_cast<u128>(UINT64_MAX) * 3, "55340232221128654845"},
      {~static_cast<u128>(0), "340282366920938463463374607431768211455"}};
  for (const auto& [v, want] : unsigned_cases) {
    std::string out;
    append_u128_decimal(out, v);
    EXPECT_EQ(out, want);
  }
  const std::pair<i128, const char*> signed_cases[] = {
      {-1, "-1"}, {-static_cast<i128>(UINT64_MAX), "-18446744073709551615"},
      {std::numeric_limits<i128>::min(), "-170141183460469231731687303715884105728"}};
  for (const auto& [v, want] : signed_cases) {
    std::string out;
    append_i128_decimal(out, v);
    EXPECT_EQ(out, want);
  }
}

TEST(AnalyticsHelpers, TokenCountersSaturateAndCountLlmSpans) {
  TokenCounters c;
  SpanFields f;
  f.input_tokens = UINT64_MAX;
  f.cache_read_tokens = UINT64_MAX;
  // The second add would overflow, so the input and cache-read totals stay at UINT64_MAX, while
  // the reported-span count still reaches 2.
  c.add(f);
  c.add(f);
  SpanFields tool;
  tool.tool_name = "t";
  tool.cache_write_tokens = std::nullopt;
  // A tool span with no token field adds nothing, so total_llm_spans stays 2.
  c.add(tool);
  EXPECT_EQ(c.input_tokens, UINT64_MAX);
  EXPECT_EQ(c.cache_read_tokens, UINT64_MAX);
  EXPECT_EQ(c.cache_read_reported_spans, 2u);
  EXPECT_EQ(c.total_llm_spans, 2u);
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  c.write_json_members(w);
  w.end_object();
  // A counter no span reported prints null, as with cacheWriteTokens, while the plain outputTokens
  // total prints 0.
  EXPECT_EQ(out, "{\"inputTokens\":18446744073709551615,\"outputTokens\":0,\"cacheReadTokens\":18446744073709551615,"
                 "\"cacheWriteTokens\":null,\"cacheReadReportedSpans\":2,\"cacheWriteReportedSpans\":0,"
                 "\"totalLlmSpans\":2}");
}

}  // namespace
}  // namespace zr
