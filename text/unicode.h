// UTF-8 decoding, the character classes the tokenizer cuts text by, and the
// full Unicode lowercase mapping applied to terms. Text reaching the engine is
// not guaranteed to be valid UTF-8: an invalid byte decodes as U+FFFD, which
// is a symbol, so it separates terms and never ends up inside one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zr::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes a sequence whose first byte is 0x80 or above through the shared
// decoder of util/utf8.h; see decode_utf8.
char32_t decode_utf8_multibyte(std::string_view s, size_t i, size_t& len);

// Decodes the scalar value starting at byte `i` of `s` (i < s.size()) and
// stores its byte length in `len` (1 for an invalid sequence, which decodes
// as U+FFFD). Overlong forms, surrogates and values above U+10FFFF are invalid.
inline char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  return decode_utf8_multibyte(s, i, len);
}

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(char32_t c, std::string& out);

// Number of scalar values of valid UTF-8 text (counts non-continuation bytes).
size_t count_chars(std::string_view s);

// CJK Unified Ideographs block, U+4E00..U+9FFF.
inline bool is_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);
// Unicode White_Space property.
bool is_white_space(char32_t c);

// Appends the full lowercase form of the valid UTF-8 text `s` to `out`,
// including the context rule that turns a word-final capital sigma into
// U+03C2 (final sigma).
void append_lowercase(std::string_view s, std::string& out);

}  // namespace zr::unicode
