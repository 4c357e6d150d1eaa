// Texts of instrumented LLM spans in the attribute forms that
// instrumentation libraries write: message lists as JSON text and indexed
// per-message attributes. See otlp_conventions.h.
#include "ingest/otlp_conventions.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "ingest/otlp.h"
#include "util/text_util.h"

namespace zr {

namespace {

// Appends pieces with "\n" between them; remembers whether anything came.
class Joined {
 public:
  // The separator goes before every piece except the first, and an empty piece still counts. So
  // add("") then add("x") gives "\nx".
  void add(std::string_view piece) {
    if (any_) text_.push_back('\n');
    text_.append(piece);
    any_ = true;
  }
  void add_if(const std::optional<std::string>& piece) {
    if (piece) add(*piece);
  }
  // Rvalue-qualified because it moves the text out. A single empty piece gives an empty string,
  // not none.
  std::optional<std::string> result() && {
    if (!any_) return std::nullopt;
    return std::move(text_);
  }

 private:
  std::string text_;
  bool any_ = false;
};

const std::string* string_member(const Json& obj, std::string_view key) {
  const Json* v = obj.get(key);
  return v != nullptr ? v->as_string() : nullptr;
}

// A part {"type":"text","content":...} contributes its content.
void add_text_part(const Json& part, Joined& out) {
  // type must be exactly "text" and both members must be strings. Any other part adds nothing.
  if (!part.is_nonempty_object()) return;
  const std::string* type = string_member(part, "type");
  const std::string* content = string_member(part, "content");
  if (type != nullptr && *type == "text" && content != nullptr) out.add(*content);
}

void add_message(const Json& message, Joined& out) {
  if (!message.is_nonempty_object()) return;
  // A "content" member of any type decides the message. If it is neither a string nor an array,
  // nothing is added and "parts" is not read.
  if (const Json* content = message.get("content")) {
    if (const std::string* s = content->as_string()) {
      out.add(*s);
    } else if (const JsonArray* parts = content->as_array()) {
      for (const Json& part : *parts) {
        // A content part counts when it has a string "text", whatever its "type".
        if (!part.is_nonempty_object()) continue;
        const std::string* t = string_member(part, "text");
        if (t != nullptr) out.add(*t);
      }
    }
    return;
  }
  const Json* parts = message.get("parts");
  if (parts == nullptr || parts->as_array() == nullptr) return;
  for (const Json& part : *parts->as_array()) add_text_part(part, out);
}

// Parsed JSON when the text, after leading white space, opens an object or
// an array; none otherwise.
std::optional<Json> parse_structured(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // The first-character check keeps plain text out of the JSON parser. A parse failure also gives
  // none, so callers treat the text as not structured.
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return std::nullopt;
  auto parsed = Json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// "gen_ai.system_instructions": a JSON list of parts (or one part); a text
// that is not JSON is taken as the instructions themselves.
std::optional<std::string> system_instruction_text(const JsonArray& attributes) {
  const auto text = first_str(attributes, {"gen_ai.system_instructions"});
  if (!text) return std::nullopt;
  const auto parsed = parse_structured(*text);
  // Instructions that are not JSON are returned exactly as given, untrimmed, unless they are
  // blank. JSON that holds no text parts gives none instead.
  if (!parsed) {
    if (trim_white_space(*text).empty()) return std::nullopt;
    return std::string(*text);
  }
  Joined out;
  if (const JsonArray* parts = parsed->as_array()) {
    for (const Json& part : *parts) add_text_part(part, out);
  } else {
    add_text_part(*parsed, out);
  }
  return std::move(out).result();
}

// The index of a key "{prefix}{digits}{suffix}", or none.
std::optional<uint64_t> indexed_key(std::string_view key, std::string_view prefix, std::string_view suffix) {
  // At least one character must sit between prefix and suffix, and all of them must be digits.
  // With prefix "gen_ai.prompt." and suffix ".content", the key "gen_ai.prompt.2.content" gives 2,
  // and so does "gen_ai.prompt.02.content".
  if (key.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (key.substr(0, prefix.size()) != prefix || key.substr(key.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::string_view digits = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return parse_u64_decimal(digits);
}

// The string values of the attributes "{prefix}{i}{suffix}" joined in index
// order. As in every attribute lookup, the first attribute with a key
// decides for it.
std::optional<std::string> indexed_texts(const JsonArray& attributes, std::string_view prefix,
                                         std::string_view suffix) {
  std::vector<std::pair<uint64_t, const std::string*>> found;
  for (const Json& attr : attributes) {
    if (!attr.is_nonempty_object()) continue;
    const std::string* key = string_member(attr, "key");
    if (key == nullptr) continue;
    const auto index = indexed_key(*key, prefix, suffix);
    if (!index) continue;
    // The first attribute with an index decides it, even when its value is not a string. That
    // index then contributes nothing.
    if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == *index; })) continue;
    const Json* value = attr.get("value");
    const std::string* text = value != nullptr && value->is_nonempty_object() ? string_member(*value, "stringValue")
                                                                              : nullptr;
    found.emplace_back(*index, text);
  }
  // Only the indices order the texts, and gaps do not matter. Indices 5 and 0 join as text 0,
  // "\n", text 5.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Joined out;
  for (const auto& [index, text] : found) {
    if (text != nullptr) out.add(*text);
  }
  return std::move(out).result();
}

std::optional<std::string> message_list_text(const JsonArray& attributes, std::string_view key) {
  const auto text = first_str(attributes, {key});
  // Only a string value is read. Text that is not message JSON gives none, so callers fall through
  // to the indexed forms.
  return text ? collect_message_texts(*text) : std::nullopt;
}

}  // namespace

std::optional<std::string> collect_message_texts(std::string_view text) {
  const auto parsed = parse_structured(text);
  if (!parsed) return std::nullopt;
  Joined out;
  if (const JsonArray* messages = parsed->as_array()) {
    for (const Json& m : *messages) add_message(m, out);
  } else {
    add_message(*parsed, out);
  }
  return std::move(out).result();
}

std::optional<std::string> convention_input_text(const JsonArray& attributes) {
  // System instructions are added only when the input message list has text. They are ignored when
  // the text comes from the indexed attributes.
  if (auto messages = message_list_text(attributes, "gen_ai.input.messages")) {
    Joined out;
    out.add_if(system_instruction_text(attributes));
    out.add(*messages);
    return std::move(out).result();
  }
  // The gen_ai indexed prompts are tried before the llm ones. The first form that yields text
  // wins.
  if (auto prompts = indexed_texts(attributes, "gen_ai.prompt.", ".content")) return prompts;
  return indexed_texts(attributes, "llm.input_messages.", ".message.content");
}

std::optional<std::string> convention_output_text(const JsonArray& attributes) {
  if (auto messages = message_list_text(attributes, "gen_ai.output.messages")) return messages;
  if (auto completions = indexed_texts(attributes, "gen_ai.completion.", ".content")) return completions;
  return indexed_texts(attributes, "llm.output_messages.", ".message.content");
}

void fill_convention_texts(const JsonArray& attributes, SpanFields& f) {
  // Input and output are decided independently, so one can come from attributes and the other from
  // conventions.
  if (!f.input_text) f.input_text = convention_input_text(attributes);
  if (!f.output_text) f.output_text = convention_output_text(attributes);
}

}  // namespace zr
