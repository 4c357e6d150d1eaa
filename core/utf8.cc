// UTF-8 sequence rules and the three operations built on them; see utf8.h.
// Lossy decoding copies valid input as is; each maximal invalid subsequence
// (the longest prefix of a well-formed sequence that cannot be completed, or
// one stray byte) becomes one U+FFFD, so "\xFF\xFE" reads as two replacement
// characters. The strict check and the one-character decoder share the rules.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace zr {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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

}  // namespace

std::optional<uint32_t> decode_utf8(std::string_view bytes, size_t& len) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  len = 1;
  if (n == 0) return std::nullopt;
  if (s[0] < 0x80) return s[0];
  const int seq = sequence_at(s, n, 0);
  if (seq < 0) {
    len = static_cast<size_t>(-seq);
    return std::nullopt;
  }
  len = static_cast<size_t>(seq);
  // The lead byte keeps 5, 4 or 3 payload bits for 2, 3 or 4 byte forms.
  uint32_t cp = s[0] & (0x7Fu >> seq);
  for (int k = 1; k < seq; ++k) cp = (cp << 6) | (s[k] & 0x3Fu);
  return cp;
}

bool utf8_valid(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const int len = sequence_at(s, n, i);
    if (len < 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t run_start = 0;  // start of the pending run of valid bytes
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    int len = sequence_at(s, n, i);
    if (len > 0) {
      i += static_cast<size_t>(len);
      continue;
    }
    out.append(bytes.substr(run_start, i - run_start));
    out.append(kReplacement);
    i += static_cast<size_t>(-len);
    run_start = i;
  }
  out.append(bytes.substr(run_start, n - run_start));
}

}  // namespace zr
