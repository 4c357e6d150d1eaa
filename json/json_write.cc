// JSON output helpers; see json_write.h.
#include "json/json_write.h"

namespace zr {

namespace {

// Bytes that need an escape: the two specials and the C0 controls.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  // Flushes the run after the last escaped byte, or the whole text when nothing needed escaping.
  // An empty text appends nothing.
  out.append(text.data() + run, text.size() - run);
}

std::string json_escape(std::string_view text) {
  std::string out;
  // The text's size is only a lower bound, since each escape grows the output by 1 to 5 bytes.
  out.reserve(text.size());
  append_json_escaped(out, text);
  return out;
}

std::string json_opt_str(std::optional<std::string_view> text) {
  if (!text) return "null";
  std::string out;
  out.reserve(text->size() + 2);
  out.push_back('"');
  append_json_escaped(out, *text);
  out.push_back('"');
  return out;
}

std::string json_opt_str(const std::optional<std::string>& text) {
  return text ? json_opt_str(std::optional<std::string_view>(*text)) : std::string("null");
}

// The number goes out as quoted text, so 42 becomes "42" with its quotes and all 64 bits stay
// exact.
std::string json_opt_u64_string(std::optional<uint64_t> value) {
  if (!value) return "null";
  std::string out = "\"";
  out += std::to_string(*value);
  out.push_back('"');
  return out;
}

}  // namespace zr
