// Prompt and completion texts in the attribute forms that instrumentation
// libraries write, read after the reader's own keys: the generative-AI
// message lists ("gen_ai.input.messages" with "gen_ai.system_instructions",
// "gen_ai.output.messages") and the indexed attributes
// ("gen_ai.prompt.{i}.content", "llm.input_messages.{i}.message.content" and
// their output counterparts). They only fill a text that is still absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/span_fields.h"
#include "json/json.h"

namespace zr {

// The texts of a JSON chat-message list (or of one message), joined with
// "\n": a message's "content" string, the "text" of its content parts, or,
// when it has no "content", the "content" of its "parts" of type "text".
// None when the text is not such JSON or holds no text.
std::optional<std::string> collect_message_texts(std::string_view text);

// input_text from the message list with the system instructions first, else
// from the indexed prompt attributes; absent when none of them has text.
std::optional<std::string> convention_input_text(const JsonArray& attributes);
// output_text from the output message list, else the indexed completions.
std::optional<std::string> convention_output_text(const JsonArray& attributes);

// Fills f.input_text and f.output_text where they are still absent.
void fill_convention_texts(const JsonArray& attributes, SpanFields& f);

}  // namespace zr
