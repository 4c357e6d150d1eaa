// UTF-8 for the whole engine: the strict validity check, lossy decoding of
// stored or received bytes, and a one-character decoder for parsers. All
// three follow the same sequence rules (no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

// Appends `bytes` decoded as UTF-8 with replacement: every maximal invalid
// subsequence becomes U+FFFD. Never fails.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// The sequence rules every operation here shares.
namespace utf8_rules {

// Expected sequence length for lead byte `b` and the allowed range of the
// second byte; 0 for a byte that cannot start a sequence.
struct Lead {
  int len;
  uint8_t lo;
  uint8_t hi;
};

inline Lead lead_of(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the valid sequence at `i`, or the negated length of the maximal
// invalid subpart to replace (at least 1).
inline int sequence_at(const unsigned char* s, size_t n, size_t i) {
  Lead l = lead_of(s[i]);
  if (l.len == 0) return -1;
  if (i + 1 >= n || s[i + 1] < l.lo || s[i + 1] > l.hi) return -1;
  for (int k = 2; k < l.len; ++k) {
    if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return -k;
  }
  return l.len;
}

}  // namespace utf8_rules

// Decodes one scalar value at byte `i` of `bytes` (i <= size). On success
// returns the code point and sets `len` to its byte length; on an invalid or
// truncated sequence (or at the end) returns nullopt and sets `len` to the
// length of the maximal invalid prefix (at least 1), which a lossy decoder
// replaces by one U+FFFD. Inline: the tokenizer decodes every non-ASCII
// character through it.
inline std::optional<uint32_t> decode_utf8_at(std::string_view bytes, size_t i, size_t& len) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  len = 1;
  if (i >= n) return std::nullopt;
  if (s[i] < 0x80) return s[i];
  // Two-byte forms (Latin, Greek, Cyrillic ...) settled first.
  if (s[i] >= 0xC2 && s[i] <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
    len = 2;
    return (uint32_t{s[i] & 0x1Fu} << 6) | (s[i + 1] & 0x3Fu);
  }
  const int seq = utf8_rules::sequence_at(s, n, i);
  if (seq < 0) {
    len = static_cast<size_t>(-seq);
    return std::nullopt;
  }
  len = static_cast<size_t>(seq);
  // The lead byte keeps 5, 4 or 3 payload bits for 2, 3 or 4 byte forms.
  uint32_t cp = s[i] & (0x7Fu >> seq);
  for (int k = 1; k < seq; ++k) cp = (cp << 6) | (s[i + k] & 0x3Fu);
  return cp;
}

// The same at the start of `bytes`.
inline std::optional<uint32_t> decode_utf8(std::string_view bytes, size_t& len) { return decode_utf8_at(bytes, 0, len); }

}  // namespace zr
