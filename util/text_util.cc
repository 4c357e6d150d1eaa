// Text routines for the ingest formats and request helpers; see text_util.h.
#include "util/text_util.h"

namespace zr {

// Below 0x21 only the space and the controls tab through carriage return (0x09 to 0x0D) count;
// above that the listed code points and the block 0x2000 to 0x200A do.
bool is_unicode_white_space(uint32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The range of `cp` picks one to four bytes; for example U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim_white_space(std::string_view text) {
  size_t b = 0;
  // Decodes one scalar value at a time from the front and stops at the first one that is not white
  // space or does not decode.
  while (b < text.size()) {
    size_t len;
    auto cp = decode_utf8(text.substr(b), len);
    if (!cp || !is_unicode_white_space(*cp)) break;
    b += len;
  }
  size_t e = text.size();
  // Steps back over at most three continuation bytes, never below `b`, so the two trims cannot
  // overlap. The decode must consume exactly e - s bytes, so a stray continuation byte or a
  // cut-off sequence at the end stops the trim.
  while (e > b) {
    // Step back to the start of the last scalar value.
    size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80 && e - s < 4) --s;
    size_t len;
    auto cp = decode_utf8(text.substr(s, e - s), len);
    if (!cp || len != e - s || !is_unicode_white_space(*cp)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

size_t utf8_scalar_count(std::string_view text) {
  size_t n = 0;
  // Counts every byte that is not of the form 10xxxxxx; "é" (0xC3 0xA9) counts once.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<uint64_t> parse_u64_decimal(std::string_view text) {
  size_t i = 0;
  if (!text.empty() && text[0] == '+') i = 1;
  // An empty text or a lone "+" has no digits.
  if (i >= text.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // v*10 + d fits exactly when v <= (UINT64_MAX - d) / 10. With v = 1844674407370955161, d = 5
    // passes (UINT64_MAX itself), while d = 6 fails.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parse_i64_decimal(std::string_view text) {
  bool negative = false;
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return std::nullopt;
  // Accumulate the magnitude as unsigned; i64::MIN has magnitude 2^63.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The same check, against 2^63 - 1 for positive text and 2^63 for negative text.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!negative) return static_cast<int64_t>(v);
  // -2^63 cannot be reached by negating an int64, so that case returns INT64_MIN directly.
  return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
}

std::optional<bool> parse_flag_word(std::string_view text) {
  // Nothing longer than "false" can match, and `buf` holds exactly five bytes.
  if (text.size() > 5) return std::nullopt;
  char buf[5];
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only ASCII letters are lowered; any other byte is kept unchanged and matches no accepted
    // word.
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view w(buf, text.size());
  if (w == "1" || w == "y" || w == "on" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "n" || w == "no" || w == "off" || w == "false") return false;
  return std::nullopt;
}

}  // namespace zr
