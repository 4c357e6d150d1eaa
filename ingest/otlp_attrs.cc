// OTLP value helpers: hexadecimal ids, attribute lookups by key list, the
// session-id rule and the flattening of chat-message JSON into plain text.
#include <string>

#include "core/ids.h"
#include "ingest/otlp.h"
#include "ingest/otlp_conventions.h"
#include "util/text_util.h"

namespace zr {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The "value" object of the first attribute named `key`, or nullptr when no
// attribute has that key or the first one with it has no usable value. A
// later attribute with the same key is never consulted.
const Json* attribute_value(const JsonArray& attributes, std::string_view key) {
  for (const Json& attr : attributes) {
    if (!attr.is_nonempty_object()) continue;
    const Json* k = attr.get("key");
    if (k == nullptr || k->as_string() == nullptr || *k->as_string() != key) continue;
    const Json* value = attr.get("value");
    return value != nullptr && value->is_nonempty_object() ? value : nullptr;
  }
  return nullptr;
}

std::optional<uint64_t> unsigned_member(const Json& value, std::string_view member) {
  const Json* v = value.get(member);
  return v != nullptr ? v->as_u64() : std::nullopt;
}

std::optional<uint64_t> int_or_double(const Json& value) {
  if (auto n = unsigned_member(value, "intValue")) return n;
  return unsigned_member(value, "doubleValue");
}

// The first "stringValue" member if it is a string.
const Json* string_value(const Json& value) {
  const Json* v = value.get("stringValue");
  return v != nullptr && v->is_string() ? v : nullptr;
}

}  // namespace

uint64_t hex_low_u64(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() > 16) t = t.substr(t.size() - 16);
  if (t.empty() || t == "+" || t == "-") return 0;
  if (t.front() == '+') t.remove_prefix(1);
  uint64_t v = 0;
  for (char c : t) {
    const int d = hex_digit(c);
    if (d < 0) return 0;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<AttrText> first_str_attr(const JsonArray& attributes, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* value = attribute_value(attributes, key);
    if (value == nullptr) continue;
    if (const Json* s = string_value(*value)) return AttrText{key, s};
  }
  return std::nullopt;
}

std::optional<std::string_view> first_str(const JsonArray& attributes, std::initializer_list<std::string_view> keys) {
  const std::optional<AttrText> found = first_str_attr(attributes, keys);
  if (!found) return std::nullopt;
  return std::string_view(*found->value->as_string());
}

std::optional<uint64_t> first_u64(const JsonArray& attributes, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* value = attribute_value(attributes, key);
    if (value == nullptr) continue;
    if (auto n = int_or_double(*value)) return n;
  }
  return std::nullopt;
}

Result<std::optional<uint64_t>> first_session_id(const JsonArray& attributes,
                                                 std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* value = attribute_value(attributes, key);
    if (value == nullptr) continue;
    if (auto n = int_or_double(*value)) return n;
    const Json* text = string_value(*value);
    if (text == nullptr) continue;
    if (text->lossy()) return Result<std::optional<uint64_t>>::error(otlp_bad_id_message(key));
    return std::optional<uint64_t>(id_from_text(*text->as_string()));
  }
  return std::optional<uint64_t>();
}

std::string otlp_bad_id_message(std::string_view member) {
  return "span 的 " + std::string(member) + " 不是合法 UTF-8";
}

std::string flatten_messages(std::string_view text) {
  auto collected = collect_message_texts(text);
  return collected ? std::move(*collected) : std::string(text);
}

}  // namespace zr
