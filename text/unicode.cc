// UTF-8 decoding, character classes and lowercasing over the generated
// Unicode tables (see unicode_tables.h).
#include "text/unicode.h"

#include <algorithm>

#include "util/utf8.h"
#include "text/unicode_tables.h"

namespace zr::unicode {
namespace {

bool in_ranges(const CodeRange* ranges, size_t count, char32_t c) {
  const CodeRange* end = ranges + count;
  // First range whose upper end is not below c.
  const CodeRange* it =
      std::lower_bound(ranges, end, c, [](const CodeRange& r, char32_t v) { return r.hi < v; });
  return it != end && it->lo <= c;
}

// Final_Sigma context: looking from the sigma in one direction, skip
// case-ignorable characters; the first other character must be cased.
template <typename It>
bool ignorable_then_cased(It it, It end) {
  for (; it != end; ++it) {
    if (is_case_ignorable(*it)) continue;
    return is_cased(*it);
  }
  return false;
}

void append_lower_char(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  const LowerPair* pe = kLowerSimple + kLowerSimpleCount;
  const LowerPair* p =
      std::lower_bound(kLowerSimple, pe, c, [](const LowerPair& e, char32_t v) { return e.cp < v; });
  if (p != pe && p->cp == c) {
    append_utf8(p->lower, out);
    return;
  }
  const LowerMulti* me = kLowerMulti + kLowerMultiCount;
  const LowerMulti* m =
      std::lower_bound(kLowerMulti, me, c, [](const LowerMulti& e, char32_t v) { return e.cp < v; });
  if (m != me && m->cp == c) {
    for (uint32_t x : m->lower) {
      if (x != 0) append_utf8(x, out);
    }
    return;
  }
  append_utf8(c, out);
}

}  // namespace

// The engine's one UTF-8 decoder decides; an invalid sequence counts one
// byte here, so each of its bytes becomes a separate U+FFFD.
char32_t decode_utf8_multibyte(std::string_view s, size_t i, size_t& len) {
  const std::optional<uint32_t> c = zr::decode_utf8_at(s, i, len);
  if (!c) {
    len = 1;
    return kReplacement;
  }
  return *c;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return in_ranges(kAlphanumeric, kAlphanumericCount, c);
}

bool is_cased(char32_t c) { return in_ranges(kCased, kCasedCount, c); }

bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, kCaseIgnorableCount, c); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void append_lowercase(std::string_view s, std::string& out) {
  const bool ascii =
      std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) {
    const size_t base = out.size();
    out.append(s);
    for (size_t i = base; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
    }
    return;
  }
  std::u32string chars;
  chars.reserve(s.size());
  for (size_t i = 0, len = 0; i < s.size(); i += len) chars.push_back(decode_utf8(s, i, len));
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == 0x03A3) {
      // Capital sigma lowercases to final sigma at the end of a word: a cased
      // letter before it, none after it (case-ignorables skipped both ways).
      const bool word_final =
          ignorable_then_cased(chars.rbegin() + static_cast<std::ptrdiff_t>(chars.size() - i),
                               chars.rend()) &&
          !ignorable_then_cased(chars.begin() + static_cast<std::ptrdiff_t>(i + 1), chars.end());
      append_utf8(word_final ? 0x03C2 : 0x03C3, out);
      continue;
    }
    append_lower_char(chars[i], out);
  }
}

}  // namespace zr::unicode
