// JsonWriter: appends one JSON document into a caller's std::string, object
// members by name and array elements in order, placing the commas, quotes and
// colons itself. Texts are escaped with append_json_escaped; ids and
// nanosecond times that must stay exact go out as decimal text in quotes
// (`id`), counts as bare numbers. Nothing is allocated beyond the target
// string; nesting is tracked in one 64-bit word (at most 63 open levels).
// A member is composed in a stack buffer (separator, quoted name, colon and a
// number or the opening quote of a text) and appended once; a name written as
// a string literal is checked for characters to escape when the program is
// compiled, so listings of thousands of rows pay no per-member scan.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "json/json_write.h"

namespace zr {

// A member name. A string literal is classified at compile time (does it hold
// a quote, a backslash or a control byte?); any other text is checked when
// it is written.
class JsonName {
 public:
  template <size_t N>
  consteval JsonName(const char (&literal)[N])  // NOLINT: implicit by design
      : text_(literal, N - 1), plain_(!needs_escape(std::string_view(literal, N - 1))) {}
  JsonName(std::string_view text) : text_(text), plain_(!needs_escape(text)) {}  // NOLINT
  JsonName(const std::string& text) : JsonName(std::string_view(text)) {}        // NOLINT
  // A C string held in a pointer (deduced by reference, so a literal, an
  // array, still takes the compile-time form above).
  template <typename P>
    requires std::is_same_v<P, const char*> || std::is_same_v<P, char*>
  JsonName(const P& text) : JsonName(std::string_view(text)) {}  // NOLINT

  std::string_view text() const { return text_; }
  // Whether the name goes out exactly as it is.
  bool plain() const { return plain_; }

  static constexpr bool needs_escape(std::string_view text) {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == '"' || c == '\\') return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  bool plain_;
};

// Inlined into the caller so that a literal name's length and bytes are
// constants there (the copy becomes a few moves, not a memcpy call).
#define ZR_JSON_INLINE [[gnu::always_inline]] inline

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  std::string& out() { return out_; }

  // ---- Containers. The named forms open a container as an object member.
  ZR_JSON_INLINE JsonWriter& begin_object() { return open('{'); }
  JsonWriter& begin_object(JsonName name) { return key(name).open('{'); }
  ZR_JSON_INLINE JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& begin_array(JsonName name) { return key(name).open('['); }
  JsonWriter& end_array() { return close(']'); }

  // Writes `"name":` (escaped); the next value written is that member's value.
  JsonWriter& key(JsonName name) {
    if (!name.plain()) {
      open_quote();
      append_json_escaped(out_, name.text());
      out_.append("\":", 2);
      after_key_ = true;
      return *this;
    }
    Member m(*this, name);
    if (!m.fits()) {
      open_quote();
      out_.append(name.text());
      out_.append("\":", 2);
    } else {
      m.append_to(out_);
    }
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
    char buf[kNumberRoom + 2];
    char* p = buf;
    if (take_comma()) *p++ = ',';
    *p++ = '"';
    p = std::to_chars(p, buf + sizeof buf, v).ptr;
    *p++ = '"';
    out_.append(buf, static_cast<size_t>(p - buf));
    return *this;
  }
  JsonWriter& opt_id(const std::optional<uint64_t>& v) { return v ? id(*v) : null(); }
  // A double with exactly `decimals` digits after the point ("%.*f": a
  // negative count means 6), correctly rounded to nearest.
  JsonWriter& fixed(double v, int decimals) {
    separate();
    char buf[128];
    const int digits = decimals < 0 ? 6 : decimals;
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    if (res.ec == std::errc()) {
      out_.append(buf, static_cast<size_t>(res.ptr - buf));
    } else {
      append_fixed_slow(v, digits);
    }
    return *this;
  }
  JsonWriter& boolean(bool v) {
    separate();
    out_.append(v ? "true" : "false");
    return *this;
  }
  JsonWriter& null() {
    separate();
    out_.append("null", 4);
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

  // ---- Members: key(name) followed by the value form of the same name. The
  // hot forms (numbers, ids, null, texts) go out with one append for the
  // separator, name and number.
  ZR_JSON_INLINE JsonWriter& str(JsonName name, std::string_view text) {
    Member m(*this, name);
    if (!m.fits()) return key(name).str(text);
    m.put('"');
    m.append_to(out_);
    append_json_escaped(out_, text);
    out_.push_back('"');
    return *this;
  }
  JsonWriter& plain_str(JsonName name, std::string_view word) { return key(name).plain_str(word); }
  ZR_JSON_INLINE JsonWriter& opt_str(JsonName name, const std::optional<std::string>& text) {
    return text ? str(name, *text) : null(name);
  }
  ZR_JSON_INLINE JsonWriter& u64(JsonName name, uint64_t v) { return member_number(name, v); }
  ZR_JSON_INLINE JsonWriter& i64(JsonName name, int64_t v) { return member_number(name, v); }
  ZR_JSON_INLINE JsonWriter& opt_u64(JsonName name, const std::optional<uint64_t>& v) {
    return v ? u64(name, *v) : null(name);
  }
  ZR_JSON_INLINE JsonWriter& id(JsonName name, uint64_t v) {
    Member m(*this, name);
    if (!m.fits()) return key(name).id(v);
    m.put('"');
    m.number(v);
    m.put('"');
    m.append_to(out_);
    return *this;
  }
  ZR_JSON_INLINE JsonWriter& opt_id(JsonName name, const std::optional<uint64_t>& v) {
    return v ? id(name, *v) : null(name);
  }
  JsonWriter& fixed(JsonName name, double v, int decimals) { return key(name).fixed(v, decimals); }
  JsonWriter& boolean(JsonName name, bool v) { return key(name).boolean(v); }
  ZR_JSON_INLINE JsonWriter& null(JsonName name) {
    Member m(*this, name);
    if (!m.fits()) return key(name).null();
    m.put_text("null");
    m.append_to(out_);
    return *this;
  }
  JsonWriter& raw(JsonName name, std::string_view json) { return key(name).raw(json); }

 private:
  // Room for a 64-bit decimal with its sign.
  static constexpr size_t kNumberRoom = 24;
  // Names up to this length are composed on the stack with their value.
  static constexpr size_t kShortName = 64;

  // One member being composed: `,"name":` then a short value, in a stack
  // buffer appended at once. A name that is long or needs escaping does not
  // fit; the caller then takes the general path, and nothing was written.
  class Member {
   public:
    ZR_JSON_INLINE Member(JsonWriter& w, JsonName name) {
      fits_ = name.plain() && name.text().size() <= kShortName;
      if (!fits_) return;
      if (w.take_comma()) *p_++ = ',';
      *p_++ = '"';
      std::memcpy(p_, name.text().data(), name.text().size());
      p_ += name.text().size();
      *p_++ = '"';
      *p_++ = ':';
    }
    bool fits() const { return fits_; }
    void put(char c) { *p_++ = c; }
    void put_text(std::string_view t) {
      std::memcpy(p_, t.data(), t.size());
      p_ += t.size();
    }
    template <typename T>
    void number(T v) {
      p_ = std::to_chars(p_, buf_ + sizeof buf_, v).ptr;
    }
    void append_to(std::string& out) { out.append(buf_, static_cast<size_t>(p_ - buf_)); }

   private:
    bool fits_ = false;
    char buf_[kShortName + kNumberRoom + 8];
    char* p_ = buf_;
  };

  template <typename T>
  ZR_JSON_INLINE JsonWriter& member_number(JsonName name, T v) {
    Member m(*this, name);
    if (!m.fits()) return key(name).number_text(v);
    m.number(v);
    m.append_to(out_);
    return *this;
  }

  // Whether the next item needs a comma before it (not the first item of
  // the open container, not right after a key); marks the item as written.
  ZR_JSON_INLINE bool take_comma() {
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
  ZR_JSON_INLINE JsonWriter& open(char c) {
    if (take_comma()) {
      const char two[2] = {',', c};
      out_.append(two, 2);
    } else {
      out_.push_back(c);
    }
    ++depth_;
    has_items_ &= ~(uint64_t{1} << depth_);
    return *this;
  }
  ZR_JSON_INLINE JsonWriter& close(char c) {
    out_.push_back(c);
    --depth_;
    return *this;
  }
  template <typename T>
  JsonWriter& number_text(T v) {
    char buf[kNumberRoom + 1];
    char* p = buf;
    if (take_comma()) *p++ = ',';
    p = std::to_chars(p, buf + sizeof buf, v).ptr;
    out_.append(buf, static_cast<size_t>(p - buf));
    return *this;
  }

  // A fixed number longer than the stack buffer (huge values or many
  // decimals): formatted into the target itself.
  void append_fixed_slow(double v, int digits) {
    const size_t at = out_.size();
    const int n = std::snprintf(nullptr, 0, "%.*f", digits, v);
    if (n <= 0) return;
    out_.resize(at + static_cast<size_t>(n) + 1);
    std::snprintf(out_.data() + at, static_cast<size_t>(n) + 1, "%.*f", digits, v);
    out_.resize(at + static_cast<size_t>(n));
  }

  std::string& out_;
  uint64_t has_items_ = 0;  // bit d: the container at depth d has an item
  unsigned depth_ = 0;
  bool after_key_ = false;
};

}  // namespace zr

#undef ZR_JSON_INLINE
