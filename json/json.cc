// Json value accessors, compact output and the two object helpers shared by
// request handlers. The reader itself is in json_reader.cc.
#include "json/json.h"

#include <cstring>

#include "core/ids.h"
#include "json/json_write.h"
#include "util/text_util.h"

namespace zr {

// Texts longer than kInline (24 bytes) get a new heap buffer sized exactly to the text. Shorter
// ones are copied into the inline array, so even a 20-digit integer allocates nothing.
Json::NumberText::NumberText(std::string_view text) : size_(text.size()) {
  char* dst = inline_;
  if (size_ > kInline) dst = heap_ = new char[size_];
  std::memcpy(dst, text.data(), size_);
}

// A heap text is taken over by pointer, and the source's size is set to 0. The source's destructor
// then sees an empty inline text and leaves the buffer alone. Inline texts are copied byte for
// byte.
Json::NumberText::NumberText(NumberText&& o) noexcept : size_(o.size_) {
  if (size_ > kInline) {
    heap_ = o.heap_;
    o.size_ = 0;
  } else {
    std::memcpy(inline_, o.inline_, size_);
  }
}

Json::NumberText& Json::NumberText::operator=(const NumberText& o) {
  // Builds a fresh copy from the other's view and move-assigns it. A heap text therefore gets its
  // own buffer, and this object's old buffer is freed by the move assignment.
  if (this != &o) *this = NumberText(o.view());
  return *this;
}

Json::NumberText& Json::NumberText::operator=(NumberText&& o) noexcept {
  // Self-move must return early, or release() would free the very buffer about to be taken.
  if (this == &o) return *this;
  // Release runs before size_ changes, because size_ alone tells whether heap_ is the active union
  // member.
  release();
  size_ = o.size_;
  if (size_ > kInline) {
    heap_ = o.heap_;
    o.size_ = 0;
  } else {
    std::memcpy(inline_, o.inline_, size_);
  }
  return *this;
}

void Json::NumberText::release() {
  // Setting size_ to 0 makes the union read as an empty inline text, so a second release or the
  // destructor frees nothing.
  if (size_ > kInline) delete[] heap_;
  size_ = 0;
}

std::optional<bool> Json::as_bool() const {
  // Variant index 1 is bool, matching Kind::Bool; indices 2 to 5 follow the Kind order in the same
  // way.
  if (const bool* b = std::get_if<1>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::string_view> Json::number_text() const {
  if (const NumberText* n = std::get_if<2>(&v_)) return n->view();
  return std::nullopt;
}

std::optional<std::string_view> Json::scalar_text() const {
  if (const NumberText* n = std::get_if<2>(&v_)) return n->view();
  if (const std::string* s = std::get_if<3>(&v_)) return std::string_view(*s);
  return std::nullopt;
}

// Strings count as well: "42" as a String gives 42, while 4.2 or "x" gives nullopt because the
// whole text must be a decimal.
std::optional<int64_t> Json::as_i64() const {
  auto text = scalar_text();
  return text ? parse_i64_decimal(*text) : std::nullopt;
}

std::optional<uint64_t> Json::as_u64() const {
  auto text = scalar_text();
  return text ? parse_u64_decimal(*text) : std::nullopt;
}

const Json* Json::get(std::string_view key) const {
  const JsonObject* obj = as_object();
  if (obj == nullptr) return nullptr;
  // Linear scan in member order, so with duplicate keys the earliest member wins.
  for (const JsonMember& m : *obj) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Json* Json::get(std::string_view key) {
  // Reuses the const lookup; dropping const is sound because this object itself is non-const.
  return const_cast<Json*>(static_cast<const Json*>(this)->get(key));
}

const Json* Json::get_non_null(std::string_view key) const {
  const Json* v = get(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

const Json* Json::get_first_non_null(std::initializer_list<std::string_view> keys) const {
  for (std::string_view key : keys) {
    if (const Json* v = get_non_null(key)) return v;
  }
  return nullptr;
}

void Json::append_compact_json(std::string& out) const {
  switch (kind()) {
    case Kind::Null:
      out.append("null");
      return;
    case Kind::Bool:
      out.append(std::get<1>(v_) ? "true" : "false");
      return;
    case Kind::Number:
      // Numbers are written exactly as read, so 1.50 stays 1.50 rather than being reformatted.
      out.append(std::get<2>(v_).view());
      return;
    case Kind::String:
      out.push_back('"');
      append_json_escaped(out, std::get<3>(v_));
      out.push_back('"');
      return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : std::get<4>(v_)) {
        if (!first) out.push_back(',');
        first = false;
        item.append_compact_json(out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& m : std::get<5>(v_)) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        append_json_escaped(out, m.first);
        out.append("\":");
        m.second.append_compact_json(out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Json::to_compact_json() const {
  std::string out;
  append_compact_json(out);
  return out;
}

void json_obj_set(Json& object, std::string_view key, Json value) {
  JsonObject* obj = object.as_object();
  if (obj == nullptr) return;
  // Only the first member with the key is replaced; later duplicates keep their values.
  for (JsonMember& m : *obj) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  // A new key goes at the end, leaving the order of existing members unchanged.
  obj->emplace_back(std::string(key), std::move(value));
}

std::optional<bool> json_bool_alias(const Json& object, std::span<const std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const Json* v = object.get_non_null(key);
    if (v == nullptr) continue;
    if (auto b = v->as_bool()) return b;
    // The Number 1 and the String "yes" both give true. An unrecognised word such as "maybe" ends
    // the search as absent, without trying later keys.
    if (auto text = v->scalar_text()) return parse_flag_word(*text);
    return std::nullopt;  // an array or object decides: absent
  }
  return std::nullopt;
}

std::optional<bool> json_bool_alias(const Json& object, std::initializer_list<std::string_view> keys) {
  // Views the list as a span without copying it; the list lives until this call returns.
  return json_bool_alias(object, std::span<const std::string_view>(keys.begin(), keys.size()));
}

}  // namespace zr
