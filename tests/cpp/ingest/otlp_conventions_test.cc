// Prompt and completion texts in the attribute forms instrumentation
// libraries emit: generative-AI message lists, indexed prompt/completion
// attributes and indexed OpenInference messages, their precedence below the
// reader's own keys and above the event fallback, and message parts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/json_write.h"
#include "ingest/otlp.h"
#include "ingest/otlp_conventions.h"

namespace zr {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;  // key, stringValue

// One exported LLM span with string attributes (and optional extra span
// members), read back as its start record's fields.
SpanFields read_llm_span(const Attrs& attrs, const std::string& more = "") {
  std::string list;
  for (const auto& [key, value] : attrs) {
    if (!list.empty()) list += ",";
    list += R"({"key":")" + json_escape(key) + R"(","value":{"stringValue":")" + json_escape(value) + R"("}})";
  }
  const std::string body =
      R"({"resourceSpans":[{"resource":{"attributes":[]},"scopeSpans":[{"scope":{"name":"instr"},"spans":[{)"
      R"("traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b174","name":"chat gpt-4o","kind":3,)"
      R"("startTimeUnixNano":"1700000000000000000","endTimeUnixNano":"1700000001000000000",)"
      R"("status":{"code":1},"attributes":[)" +
      list + "]" + more + "}]}]}]}";
  auto parsed = parse_otlp_traces(body);
  EXPECT_TRUE(parsed.is_ok()) << parsed.message();
  if (!parsed.is_ok() || parsed->size() != 2) return {};
  return (*parsed)[0].fields;
}

// The current generative-AI semantic conventions: message lists as JSON text
// with typed parts; system instructions as a separate list of parts.
TEST(OtlpConventions, GenAiMessageLists) {
  const SpanFields f = read_llm_span({
      {"gen_ai.operation.name", "chat"},
      {"gen_ai.request.model", "gpt-4o"},
      {"gen_ai.system_instructions", R"([{"type":"text","content":"You are terse."}])"},
      {"gen_ai.input.messages",
       R"([{"role":"user","parts":[{"type":"text","content":"Weather in Paris?"}]},)"
       R"({"role":"assistant","parts":[{"type":"tool_call","id":"call_1","name":"get_weather",)"
       R"("arguments":{"city":"Paris"}}]},)"
       R"({"role":"tool","parts":[{"type":"tool_call_response","id":"call_1","response":"rain"}]},)"
       R"({"role":"user","parts":[{"type":"text","content":"And tomorrow?"},)"
       R"({"type":"uri","modality":"image","uri":"https://example.com/map.png"}]}])"},
      {"gen_ai.output.messages",
       R"([{"role":"assistant","parts":[{"type":"reasoning","content":"thinking"},)"
       R"({"type":"text","content":"Sunny."},{"type":"text","content":"Take a hat."}],"finish_reason":"stop"}])"},
  });
  EXPECT_EQ(f.model, "gpt-4o");
  EXPECT_EQ(f.input_text, "You are terse.\nWeather in Paris?\nAnd tomorrow?");
  EXPECT_EQ(f.output_text, "Sunny.\nTake a hat.");
}

// Indexed prompt and completion attributes, one attribute per message
// member, as the OpenLLMetry instrumentations write them.
TEST(OtlpConventions, IndexedGenAiPromptAndCompletion) {
  const SpanFields f = read_llm_span({
      {"llm.request.type", "chat"},
      {"gen_ai.system", "openai"},
      {"gen_ai.prompt.0.role", "system"},
      {"gen_ai.prompt.0.content", "Be brief."},
      {"gen_ai.prompt.10.role", "user"},
      {"gen_ai.prompt.10.content", "tenth"},
      {"gen_ai.prompt.2.role", "user"},
      {"gen_ai.prompt.2.content", "second"},
      {"gen_ai.prompt.2.content", "a later duplicate is never read"},
      {"gen_ai.completion.0.role", "assistant"},
      {"gen_ai.completion.0.finish_reason", "stop"},
      {"gen_ai.completion.0.content", "Done."},
  });
  EXPECT_EQ(f.input_text, "Be brief.\nsecond\ntenth");
  EXPECT_EQ(f.output_text, "Done.");
}

// OpenInference flattens message lists the same way under other keys.
TEST(OtlpConventions, IndexedOpenInferenceMessages) {
  const SpanFields f = read_llm_span({
      {"openinference.span.kind", "LLM"},
      {"llm.model_name", "claude-3-5-sonnet"},
      {"llm.input_messages.0.message.role", "system"},
      {"llm.input_messages.0.message.content", "You plan trips."},
      {"llm.input_messages.1.message.role", "user"},
      {"llm.input_messages.1.message.content", "Kyoto in May?"},
      {"llm.input_messages.1.message.contents.0.message_content.type", "text"},
      {"llm.output_messages.0.message.role", "assistant"},
      {"llm.output_messages.0.message.content", "Go early."},
  });
  EXPECT_EQ(f.model, "claude-3-5-sonnet");
  EXPECT_EQ(f.input_text, "You plan trips.\nKyoto in May?");
  EXPECT_EQ(f.output_text, "Go early.");
}

TEST(OtlpConventions, PrecedenceAmongSources) {
  const std::string messages = R"([{"role":"user","parts":[{"type":"text","content":"from list"}]}])";
  const std::string out_messages = R"([{"role":"assistant","parts":[{"type":"text","content":"out list"}]}])";
  struct Case {
    Attrs attrs;
    std::optional<std::string> input, output;
  } cases[] = {
      // The reader's own keys come first, in their own order.
      {{{"gen_ai.input.messages", messages}, {"input.value", "own key"}, {"gen_ai.output.messages", out_messages},
        {"gen_ai.completion", "own completion"}},
       "own key", "own completion"},
      {{{"gen_ai.prompt.0.content", "indexed"}, {"gen_ai.prompt", "plain prompt"}}, "plain prompt", std::nullopt},
      // The message list before the indexed forms, the generative-AI
      // indexed keys before the OpenInference ones.
      {{{"gen_ai.prompt.0.content", "indexed"}, {"gen_ai.input.messages", messages}}, "from list", std::nullopt},
      {{{"llm.input_messages.0.message.content", "oi"}, {"gen_ai.prompt.0.content", "gen_ai"},
        {"llm.output_messages.0.message.content", "oi out"}, {"gen_ai.completion.0.content", "gen_ai out"}},
       "gen_ai", "gen_ai out"},
      // A list without text parts leaves the side to the next source.
      {{{"gen_ai.input.messages", R"([{"role":"user","parts":[{"type":"blob","content":"AAAA"}]}])"},
        {"llm.input_messages.0.message.content", "oi"}},
       "oi", std::nullopt},
      // System instructions only lead a message list; alone they are no input.
      {{{"gen_ai.system_instructions", R"([{"type":"text","content":"sys"}])"}}, std::nullopt, std::nullopt},
      {{{"gen_ai.system_instructions", "plain instructions"}, {"gen_ai.input.messages", messages}},
       "plain instructions\nfrom list", std::nullopt},
      {{{"gen_ai.system_instructions", R"({"type":"text","content":"one part"})"}, {"gen_ai.input.messages", messages}},
       "one part\nfrom list", std::nullopt},
      // Keys that only look indexed are not read.
      {{{"gen_ai.prompt.x.content", "x"}, {"gen_ai.prompt..content", "y"}, {"gen_ai.prompt.1.contents", "z"},
        {"llm.input_messages.0.message.contents.0.message_content.text", "w"}},
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const SpanFields f = read_llm_span(c.attrs);
    EXPECT_EQ(f.input_text, c.input) << c.attrs.front().first;
    EXPECT_EQ(f.output_text, c.output) << c.attrs.front().first;
  }
}

TEST(OtlpConventions, IndexedValueThatIsNotTextIsSkipped) {
  const std::string body_attrs =
      R"(,"events":[{"name":"gen_ai.user.message","attributes":[{"key":"content","value":{"stringValue":"ev"}}]}])";
  // The first attribute of an index decides: a number there is skipped and
  // a later string under the same key is not read. Other indexes still count.
  SpanFields f = read_llm_span({{"gen_ai.prompt.1.content", "one"}}, body_attrs);
  EXPECT_EQ(f.input_text, "one");  // conventions come before the event fallback
  const std::string int_first =
      R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"1","spanId":"2","attributes":[)"
      R"({"key":"gen_ai.prompt.0.content","value":{"intValue":"5"}},)"
      R"({"key":"gen_ai.prompt.0.content","value":{"stringValue":"late"}},)"
      R"({"key":"gen_ai.prompt.1.content","value":{"stringValue":"kept"}}]}]}]}]})";
  auto parsed = parse_otlp_traces(int_first);
  ASSERT_TRUE(parsed.is_ok());
  EXPECT_EQ((*parsed)[0].fields.input_text, "kept");
  // Without any convention key the events still fill the side.
  f = read_llm_span({{"gen_ai.request.model", "m"}}, body_attrs);
  EXPECT_EQ(f.input_text, "ev");
}

TEST(OtlpConventions, FlattenMessagesLearnsParts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"role":"user","parts":[{"type":"text","content":"a"},{"type":"image","content":"x"},)"
       R"({"type":"text","content":"b"}]},{"role":"assistant","content":"c"}])",
       "a\nb\nc"},
      {R"({"role":"user","parts":[{"type":"text","content":"one"}]})", "one"},
      // "content" decides when present, even when it yields nothing.
      {R"([{"content":5,"parts":[{"type":"text","content":"p"}]}])",
       R"([{"content":5,"parts":[{"type":"text","content":"p"}]}])"},
      {R"([{"parts":[{"type":"tool_call","name":"f"},{"content":"untyped"},{"type":"text","content":7}]}])",
       R"([{"parts":[{"type":"tool_call","name":"f"},{"content":"untyped"},{"type":"text","content":7}]}])"},
      {R"([{"parts":"text"}])", R"([{"parts":"text"}])"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(flatten_messages(in), out) << in;
  EXPECT_EQ(collect_message_texts("plain"), std::nullopt);
  EXPECT_EQ(collect_message_texts(R"([{"parts":[]}])"), std::nullopt);
  // The reader's own keys flatten the parts form too.
  EXPECT_EQ(read_llm_span({{"input.value", R"([{"role":"user","parts":[{"type":"text","content":"hi"}]}])"}}).input_text,
            "hi");
}

}  // namespace
}  // namespace zr
