// Json: the system's own JSON value and reader. Every request body goes
// through Json::parse. Numbers keep their source text and are interpreted
// only when asked (as_i64, as_u64), objects keep members in input order with
// duplicate keys, and lookups take the first member with a byte-equal key.
// Reader errors are short Chinese messages that clients see verbatim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace zr {

class Json;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
using JsonObject = std::vector<JsonMember>;

// The deepest nesting of arrays and objects the reader accepts; one level
// more fails with kJsonTooDeepMessage instead of exhausting the stack.
inline constexpr size_t kJsonMaxDepth = 512;
inline constexpr std::string_view kJsonTooDeepMessage = "嵌套层数超过 512";

class Json {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  // A number as it appeared in the input, not converted. Texts of up to 24
  // bytes (every 64-bit integer, most decimals) are held inline, so reading
  // a number allocates nothing.
  class NumberText {
   public:
    NumberText() : size_(0) {}
    explicit NumberText(std::string_view text);
    NumberText(const NumberText& o) : NumberText(o.view()) {}
    NumberText(NumberText&& o) noexcept;
    NumberText& operator=(const NumberText& o);
    NumberText& operator=(NumberText&& o) noexcept;
    ~NumberText() { release(); }

    std::string_view view() const {
      return std::string_view(size_ <= kInline ? inline_ : heap_, size_);
    }
    bool operator==(const NumberText& o) const { return view() == o.view(); }

   private:
    static constexpr size_t kInline = 24;
    void release();
    size_t size_;
    union {
      char inline_[kInline];
      char* heap_;  // owned, when size_ > kInline
    };
  };

  Json() = default;  // null
  static Json boolean(bool b) { return Json(Value(std::in_place_index<1>, b)); }
  static Json number(std::string_view text) { return Json(Value(std::in_place_index<2>, NumberText(text))); }
  static Json string(std::string text, bool lossy = false) {
    return Json(Value(std::in_place_index<3>, std::move(text)), lossy);
  }
  static Json array(JsonArray items = {}) { return Json(Value(std::in_place_index<4>, std::move(items))); }
  static Json object(JsonObject members = {}) { return Json(Value(std::in_place_index<5>, std::move(members))); }

  // Reads one JSON text. Fails with the reader's message; never crashes on
  // malformed, truncated or deeply nested input (see kJsonMaxDepth).
  static Result<Json> parse(std::string_view text);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  std::optional<bool> as_bool() const;
  // The number's source text; nullopt for other kinds.
  std::optional<std::string_view> number_text() const;
  // The decoded string; nullptr for other kinds.
  const std::string* as_string() const { return std::get_if<3>(&v_); }
  std::string* as_string() { return std::get_if<3>(&v_); }
  // Number or String text (the text an integer reading looks at).
  std::optional<std::string_view> scalar_text() const;
  // A String the reader could not decode exactly: bytes that are not UTF-8,
  // or a \u escape of a lone surrogate, were read as U+FFFD. Texts keep the
  // replacement; an id must not, since no request could spell it again.
  bool lossy() const { return lossy_; }
  // Elements / members; nullptr for other kinds.
  const JsonArray* as_array() const { return std::get_if<4>(&v_); }
  JsonArray* as_array() { return std::get_if<4>(&v_); }
  const JsonObject* as_object() const { return std::get_if<5>(&v_); }
  JsonObject* as_object() { return std::get_if<5>(&v_); }
  // An object with at least one member.
  bool is_nonempty_object() const {
    const JsonObject* obj = as_object();
    return obj != nullptr && !obj->empty();
  }

  // Number or String whose whole text is a signed 64-bit decimal.
  std::optional<int64_t> as_i64() const;
  // Number or String whose whole text is an unsigned 64-bit decimal.
  std::optional<uint64_t> as_u64() const;

  // First member with a byte-equal key; nullptr if absent or not an object.
  const Json* get(std::string_view key) const;
  Json* get(std::string_view key);
  // As get(), but a null value counts as absent.
  const Json* get_non_null(std::string_view key) const;
  // The first key, in the given order, whose get_non_null() is found.
  const Json* get_first_non_null(std::initializer_list<std::string_view> keys) const;

  // Compact text: no spaces, numbers as read, strings escaped by
  // append_json_escaped, members as "key":value in order.
  std::string to_compact_json() const;
  void append_compact_json(std::string& out) const;

  bool operator==(const Json&) const = default;

 private:
  using Value = std::variant<std::monostate, bool, NumberText, std::string, JsonArray, JsonObject>;
  explicit Json(Value v, bool lossy = false) : v_(std::move(v)), lossy_(lossy) {}
  // The flag lives in the variant's tail padding (see the size check below),
  // so marking lossy strings costs no memory per value.
  [[no_unique_address]] Value v_;
  bool lossy_ = false;
};
static_assert(sizeof(Json) == sizeof(std::variant<std::monostate, bool, Json::NumberText, std::string, JsonArray,
                                                  JsonObject>));

// In an object, replaces the value of the first member named `key`, or
// appends a new member at the end. Does nothing to a non-object.
void json_obj_set(Json& object, std::string_view key, Json value);

// Tries `keys` in order; a missing key or a null value moves on, the first
// other value decides: a Bool as is, a Number or String read as a flag word
// (1/y/on/yes/true, 0/n/no/off/false, ASCII case-insensitive, anything else
// absent), an Array or Object absent. A non-object gives absent.
std::optional<bool> json_bool_alias(const Json& object, std::span<const std::string_view> keys);
std::optional<bool> json_bool_alias(const Json& object, std::initializer_list<std::string_view> keys);

}  // namespace zr
