// Span conditions of trace searches and the attribute label comparison.
#include <gtest/gtest.h>

#include "api/handlers/trace_search_match.h"

namespace zr {
namespace {

// Checks trace_search_matches, which tests one folded span against a TraceSearchSpec, together
// with the attribute and tenant helpers around it. sample_span fills every field that a condition
// reads: non-ASCII input text, two log lines, and attribute values stored as JSON text. Each case
// sets a single condition on an otherwise empty spec, so a miss can only come from that condition.
FoldedSpan sample_span() {
  FoldedSpan s;
  s.trace_id = 11;
  s.span_id = 22;
  SpanFields& f = s.fields;
  f.session_id = 33;
  f.external_trace_id = "ext-t";
  f.external_span_id = "ext-s";
  f.external_session_id = "ext-sess";
  f.agent_name = "planner";
  f.tool_name = "grep";
  f.model = "gpt";
  f.status = 2;
  f.input_text = "Find the 北京 weather";
  f.output_text = "sunny";
  f.logs = {"first line", "检索完成"};
  f.attrs = {{"project_id", "\"p1\""}, {"loop_id", "5"}, {"custom", "\"c\""}};
  return s;
}

// Ids must match exactly. The trace condition compares with the external trace id, so the internal
// id "11" misses. External ids and text are case-sensitive, and the tool name must match in full.
// Text must be a substring of the input, the output or a single log line, never of their joined
// text. A spec attribute must carry the same JSON text as the stored one, so a bare p1 misses. An
// empty spec matches.
TEST(TraceSearchMatchTest, EachConditionAloneMatchesAndMisses) {
  const FoldedSpan s = sample_span();
  struct Case {
    const char* name;
    void (*set)(TraceSearchSpec&);
    bool want;
  } cases[] = {
      {"session", [](TraceSearchSpec& p) { p.session_id = 33; }, true},
      {"session other", [](TraceSearchSpec& p) { p.session_id = 34; }, false},
      {"span", [](TraceSearchSpec& p) { p.span_id = 22; }, true},
      {"span other", [](TraceSearchSpec& p) { p.span_id = 23; }, false},
      {"trace", [](TraceSearchSpec& p) { p.trace_id = "ext-t"; }, true},
      {"trace other", [](TraceSearchSpec& p) { p.trace_id = "11"; }, false},
      {"ext span", [](TraceSearchSpec& p) { p.external_span_id = "ext-s"; }, true},
      {"ext span case", [](TraceSearchSpec& p) { p.external_span_id = "EXT-S"; }, false},
      {"ext session", [](TraceSearchSpec& p) { p.external_session_id = "ext-sess"; }, true},
      {"agent", [](TraceSearchSpec& p) { p.agent_name = "planner"; }, true},
      {"tool other", [](TraceSearchSpec& p) { p.tool_name = "gre"; }, false},
      {"model", [](TraceSearchSpec& p) { p.model = "gpt"; }, true},
      {"status", [](TraceSearchSpec& p) { p.status = 2; }, true},
      {"status other", [](TraceSearchSpec& p) { p.status = 0; }, false},
      {"text input", [](TraceSearchSpec& p) { p.text = "北京"; }, true},
      {"text output", [](TraceSearchSpec& p) { p.text = "sunn"; }, true},
      {"text log", [](TraceSearchSpec& p) { p.text = "检索"; }, true},
      {"text case", [](TraceSearchSpec& p) { p.text = "find"; }, false},
      {"text across fields", [](TraceSearchSpec& p) { p.text = "weathersunny"; }, false},
      {"attr", [](TraceSearchSpec& p) { p.attrs = {{"project_id", "\"p1\""}, {"custom", "\"c\""}}; }, true},
      {"attr bare text", [](TraceSearchSpec& p) { p.attrs = {{"project_id", "p1"}}; }, false},
      {"attr missing", [](TraceSearchSpec& p) { p.attrs = {{"mode", "\"x\""}}; }, false},
  };
  for (const Case& c : cases) {
    TraceSearchSpec spec;
    c.set(spec);
    EXPECT_EQ(trace_search_matches(s, spec), c.want) << c.name;
  }
  EXPECT_TRUE(trace_search_matches(s, TraceSearchSpec{}));
}

// A set condition fails when the span lacks that field, even for the value 0 or an empty text.
// Empty text matches once any text field exists, here a log line.
TEST(TraceSearchMatchTest, AbsentFieldFailsASetCondition) {
  FoldedSpan bare;
  bare.span_id = 1;
  TraceSearchSpec spec;
  spec.status = 0;
  EXPECT_FALSE(trace_search_matches(bare, spec));
  spec = {};
  spec.session_id = 0;
  EXPECT_FALSE(trace_search_matches(bare, spec));
  spec = {};
  spec.text = "";
  EXPECT_FALSE(trace_search_matches(bare, spec));
  bare.fields.logs = {"x"};
  EXPECT_TRUE(trace_search_matches(bare, spec));
}

TEST(TraceSearchMatchTest, ScalarLabels) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"5", "5"},
      {"  \"5\"\n", "5"},
      {"\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"\"x\\ny\\rz\\tw\"", "x\ny\rz\tw"},
      {"\"\\u00e9\"", "u00e9"},
      {"\"end\\\"", "end"},  // a trailing backslash escapes nothing
      {"\"trail\\", "\"trail\\"},
      {"\"", "\""},
      {"\"\"", ""},
      {"\"中文\"", "中文"},
      {"{\"a\":1}", "{\"a\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_scalar_label(c.in), c.want) << c.in;
  // An escaped backslash right before the closing quote stays.
  EXPECT_EQ(json_scalar_label("\"a\\\\\""), "a\\");
}

// Values are compared through their labels, so the number 5 equals the string "5", while case
// still matters. span_attrs_match needs every listed pair to be present and to match, and an empty
// list matches any span.
TEST(TraceSearchMatchTest, AttrJsonMatches) {
  EXPECT_TRUE(attr_json_matches("5", "\"5\""));
  EXPECT_TRUE(attr_json_matches("\"p1\"", "p1"));
  EXPECT_TRUE(attr_json_matches("[1]", "[1]"));
  EXPECT_FALSE(attr_json_matches("5", "6"));
  EXPECT_FALSE(attr_json_matches("\"P1\"", "\"p1\""));

  const FoldedSpan s = sample_span();
  EXPECT_TRUE(span_attrs_match(s, {}));
  EXPECT_TRUE(span_attrs_match(s, {{"loop_id", "\"5\""}, {"project_id", "p1"}}));
  EXPECT_FALSE(span_attrs_match(s, {{"loop_id", "\"5\""}, {"mode", "\"x\""}}));
}

// The read-model keys form a fixed snake_case list. Other capitalization, camelCase, an empty key
// and tenant_id are all rejected. With no tenant requested, any span passes. A requested tenant
// needs an equal span tenant, so an untenanted span fails.
TEST(TraceSearchMatchTest, ReadModelKeysAndTenant) {
  for (const char* key : {"project_id", "skill", "mode", "call_site", "task_fingerprint", "loop_id",
                          "harness_version", "schema_fingerprint", "intent_signature", "validation_status",
                          "review_status", "eval_status", "path_memory_id", "stop_reason", "phase", "validator"}) {
    EXPECT_TRUE(is_read_model_attr_key(key)) << key;
  }
  for (const char* key : {"projectId", "custom", "", "Project_id", "tenant_id"}) {
    EXPECT_FALSE(is_read_model_attr_key(key)) << key;
  }
  FoldedSpan s;
  EXPECT_TRUE(span_in_tenant(s, std::nullopt));
  EXPECT_FALSE(span_in_tenant(s, 5));
  s.fields.tenant_id = 5;
  EXPECT_TRUE(span_in_tenant(s, 5));
  EXPECT_FALSE(span_in_tenant(s, 6));
  EXPECT_TRUE(span_in_tenant(s, std::nullopt));
}

}  // namespace
}  // namespace zr
