// JsonWriter: appends one JSON document into a caller's std::string, object
// members by name and array elements in order, placing the commas, quotes and
// colons itself. Texts are escaped with append_json_escaped; ids and
// nanosecond times that must stay exact go out as decimal text in quotes
// (`id`), counts as bare numbers. Nothing is allocated beyond the target
// string; nesting is tracked in one 64-bit word (at most 63 open levels).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_write.h"

namespace zr {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  std::string& out() { return out_; }

  // ---- Containers. The named forms open a container as an object member.
  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& begin_object(std::string_view name) { return key(name).open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& begin_array(std::string_view name) { return key(name).open('['); }
  JsonWriter& end_array() { return close(']'); }

  // Writes `"name":` (escaped); the next value written is that member's value.
  JsonWriter& key(std::string_view name) {
    open_quote();
    if (needs_json_escape(name)) {
      append_json_escaped(out_, name);
    } else {
      out_.append(name.data(), name.size());
    }
    out_.append("\":", 2);
    after_key_ = true;
    return *this;
  }

  // ---- Values (array elements, or the value after key()).
  JsonWriter& str(std::string_view text) {
    open_quote();
    append_json_escaped(out_, text);
    out_.push_back('"');
    return *this;
  }
  // A text that needs no escaping (a fixed word such as a status name).
  JsonWriter& plain_str(std::string_view word) {
    open_quote();
    out_.append(word);
    out_.push_back('"');
    return *this;
  }
  JsonWriter& opt_str(const std::optional<std::string>& text) { return text ? str(*text) : null(); }
  JsonWriter& opt_str(const std::optional<std::string_view>& text) { return text ? str(*text) : null(); }
  JsonWriter& u64(uint64_t v) { return number_text(v); }
  JsonWriter& i64(int64_t v) { return number_text(v); }
  JsonWriter& opt_u64(const std::optional<uint64_t>& v) { return v ? u64(*v) : null(); }
  // The decimal number in double quotes: 64-bit ids and nanosecond times.
  JsonWriter& id(uint64_t v) {
    open_quote();
    append_decimal(v);
    out_.push_back('"');
    return *this;
  }
  JsonWriter& opt_id(const std::optional<uint64_t>& v) { return v ? id(*v) : null(); }
  // A double with exactly `decimals` digits after the point ("%.*f").
  JsonWriter& fixed(double v, int decimals) {
    separate();
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    if (n > 0) out_.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    return *this;
  }
  JsonWriter& boolean(bool v) {
    separate();
    out_.append(v ? "true" : "false");
    return *this;
  }
  JsonWriter& null() {
    separate();
    out_.append("null");
    return *this;
  }
  // Already-serialised JSON (a nested document or a stored attribute value).
  JsonWriter& raw(std::string_view json) {
    separate();
    out_.append(json);
    return *this;
  }

  // Starts one value that the caller appends to the returned string itself
  // (a 128-bit decimal, a value another helper writes); exactly one value.
  std::string& value_out() {
    separate();
    return out_;
  }

  // ---- Members: key(name) followed by the value form of the same name.
  JsonWriter& str(std::string_view name, std::string_view text) { return key(name).str(text); }
  JsonWriter& plain_str(std::string_view name, std::string_view word) { return key(name).plain_str(word); }
  JsonWriter& opt_str(std::string_view name, const std::optional<std::string>& text) {
    return key(name).opt_str(text);
  }
  JsonWriter& u64(std::string_view name, uint64_t v) { return key(name).u64(v); }
  JsonWriter& i64(std::string_view name, int64_t v) { return key(name).i64(v); }
  JsonWriter& opt_u64(std::string_view name, const std::optional<uint64_t>& v) { return key(name).opt_u64(v); }
  JsonWriter& id(std::string_view name, uint64_t v) { return key(name).id(v); }
  JsonWriter& opt_id(std::string_view name, const std::optional<uint64_t>& v) { return key(name).opt_id(v); }
  JsonWriter& fixed(std::string_view name, double v, int decimals) { return key(name).fixed(v, decimals); }
  JsonWriter& boolean(std::string_view name, bool v) { return key(name).boolean(v); }
  JsonWriter& null(std::string_view name) { return key(name).null(); }
  JsonWriter& raw(std::string_view name, std::string_view json) { return key(name).raw(json); }

 private:
  // Whether the next item needs a comma before it (not the first item of
  // the open container, not right after a key); marks the item as written.
  bool take_comma() {
    if (after_key_) {
      after_key_ = false;
      return false;
    }
    const uint64_t bit = uint64_t{1} << depth_;
    const bool comma = (has_items_ & bit) != 0;
    has_items_ |= bit;
    return comma;
  }
  void separate() {
    if (take_comma()) out_.push_back(',');
  }
  // The separator and an opening quote in one append.
  void open_quote() {
    if (take_comma()) {
      out_.append(",\"", 2);
    } else {
      out_.push_back('"');
    }
  }
  static bool needs_json_escape(std::string_view text) {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == '"' || c == '\\') return true;
    }
    return false;
  }
  JsonWriter& open(char c) {
    separate();
    out_.push_back(c);
    ++depth_;
    has_items_ &= ~(uint64_t{1} << depth_);
    return *this;
  }
  JsonWriter& close(char c) {
    out_.push_back(c);
    --depth_;
    return *this;
  }
  template <typename T>
  JsonWriter& number_text(T v) {
    separate();
    append_decimal(v);
    return *this;
  }
  template <typename T>
  void append_decimal(T v) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.append(buf, static_cast<size_t>(end - buf));
  }

  std::string& out_;
  uint64_t has_items_ = 0;  // bit d: the container at depth d has an item
  unsigned depth_ = 0;
  bool after_key_ = false;
};

}  // namespace zr
