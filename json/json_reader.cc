// The JSON reader behind Json::parse: a recursive-descent reader over UTF-8
// text. It copies string runs in whole pieces (no per-character appends),
// keeps numbers as their source text once their syntax is checked, combines
// \u surrogate pairs, marks strings it could not decode exactly (Json::lossy)
// and bounds the nesting depth so that hostile input cannot exhaust the stack. Error texts are part of the API:
// clients receive them inside the error envelope, so they must not change.
#include <optional>
#include <string>

#include "json/json.h"
#include "util/text_util.h"

namespace zr {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint32_t hex_value(char c) {
  if (c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a') return static_cast<uint32_t>(c - 'a' + 10);
  return static_cast<uint32_t>(c - 'A' + 10);
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  auto digits = [&] {
    const size_t from = i;
    while (i < n && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < n && t[i] == '-') ++i;
  if (i < n && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// The value of four hex digits at `p`, or nullopt.
std::optional<uint32_t> hex4(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (!is_hex(p[i])) return std::nullopt;
    v = (v << 4) | hex_value(p[i]);
  }
  return v;
}

// A character in quoted debug form, as the messages show it: 'x', '\n',
// '\'', '\\', control characters as '\u{1b}'. Bytes that are not valid
// UTF-8 show as the replacement character.
std::string char_debug(std::string_view rest) {
  size_t len;
  const uint32_t cp = decode_utf8(rest, len).value_or(0xFFFD);
  std::string out = "'";
  switch (cp) {
    case 0: out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
        out.push_back(kHex[cp & 0xF]);
        out.push_back('}');
      } else {
        append_utf8(out, cp);
      }
  }
  out.push_back('\'');
  return out;
}

// Some('x') for the next character, None at end of input.
std::string opt_char_debug(std::string_view rest) {
  if (rest.empty()) return "None";
  return "Some(" + char_debug(rest) + ")";
}

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Result<Json> read_document() {
    Json root;
    if (!read_value(root)) return Result<Json>::error(std::move(error_));
    skip_ws();
    if (p_ != end_) return Result<Json>::error("尾部有多余内容");
    return root;
  }

 private:
  std::string_view rest() const { return std::string_view(p_, static_cast<size_t>(end_ - p_)); }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool read_value(Json& out) {
    skip_ws();
    if (p_ == end_) return fail("空输入");
    const char c = *p_;
    if (c == '"') {
      ++p_;
      std::string s;
      lossy_ = false;
      if (!read_string_body(s)) return false;
      out = Json::string(std::move(s), lossy_);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      // Every character that may belong to a number is taken, then the
      // whole run must be one number: "1-2e+" is refused, not kept.
      const char* start = p_++;
      while (p_ != end_ && is_number_char(*p_)) ++p_;
      const std::string_view text(start, static_cast<size_t>(p_ - start));
      if (!is_json_number(text)) return fail("非法数字 " + std::string(text));
      out = Json::number(text);
      return true;
    }
    if (c == '[') return read_array(out);
    if (c == '{') return read_object(out);
    if (c == 't' || c == 'f') {
      const std::string_view word = c == 't' ? "true" : "false";
      if (rest().substr(0, word.size()) != word) return fail("非法 bool");
      p_ += word.size();
      out = Json::boolean(c == 't');
      return true;
    }
    if (c == 'n') {
      if (rest().substr(0, 4) != "null") return fail("非法 null");
      p_ += 4;
      out = Json();
      return true;
    }
    return fail("意外字符 " + char_debug(rest()));
  }

  // After the opening quote; consumes the closing one. Plain runs are copied
  // in one piece; invalid UTF-8 becomes U+FFFD and sets lossy_.
  bool read_string_body(std::string& out) {
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return fail("字符串未闭合");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (!read_escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      size_t len;
      if (!decode_utf8(rest(), len)) {
        out.append(run, p_);
        append_utf8(out, 0xFFFD);
        lossy_ = true;
        run = p_ + len;
      }
      p_ += len;
    }
  }

  // After the backslash.
  bool read_escape(std::string& out) {
    if (p_ == end_) return fail("非法转义 \\None");
    const char c = *p_;
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        ++p_;
        // Four characters must remain (counted as characters, not bytes).
        size_t chars = 0;
        for (const char* q = p_; q != end_ && chars < 4; ++q) {
          chars += (static_cast<unsigned char>(*q) & 0xC0) != 0x80;
        }
        if (chars < 4) return fail("\\u 后不足 4 位");
        const std::optional<uint32_t> unit = hex4(p_);
        if (!unit) return fail("\\u 后非十六进制");
        p_ += 4;
        uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          // A high surrogate followed by an escaped low one is one character
          // (what encoders that write only ASCII send for emoji).
          const std::optional<uint32_t> low = hex4(p_ + 2);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            p_ += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A lone half: the escape after it, if any, is read on its own.
          cp = 0xFFFD;
          lossy_ = true;
        }
        append_utf8(out, cp);
        return true;
      }
      default:
        return fail("非法转义 \\" + opt_char_debug(rest()));
    }
    out.push_back(plain);
    ++p_;
    return true;
  }

  bool enter() {
    if (++depth_ > kJsonMaxDepth) return fail(std::string(kJsonTooDeepMessage));
    return true;
  }

  bool read_array(Json& out) {
    ++p_;
    if (!enter()) return false;
    JsonArray items;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        items.emplace_back();
        if (!read_value(items.back())) return false;
        skip_ws();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          break;
        }
        return fail("数组里期望 , 或 ]，得到 " + opt_char_debug(rest()));
      }
    }
    --depth_;
    out = Json::array(std::move(items));
    return true;
  }

  bool expect(char want) {
    skip_ws();
    if (p_ != end_ && *p_ == want) {
      ++p_;
      return true;
    }
    const char quoted[] = {'\'', want, '\'', 0};
    return fail(std::string("期望 ") + quoted + "，得到 " + opt_char_debug(rest()));
  }

  bool read_object(Json& out) {
    ++p_;
    if (!enter()) return false;
    JsonObject members;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (!expect('"')) return false;
        members.emplace_back();
        JsonMember& m = members.back();
        if (!read_string_body(m.first)) return false;
        if (!expect(':')) return false;
        if (!read_value(m.second)) return false;
        skip_ws();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          break;
        }
        return fail("对象里期望 , 或 }，得到 " + opt_char_debug(rest()));
      }
    }
    --depth_;
    out = Json::object(std::move(members));
    return true;
  }

  const char* p_;
  const char* end_;
  size_t depth_ = 0;
  bool lossy_ = false;  // the string being read replaced something
  std::string error_;
};

}  // namespace

Result<Json> Json::parse(std::string_view text) { return Reader(text).read_document(); }

}  // namespace zr
