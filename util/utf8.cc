// UTF-8 sequence rules and the three operations built on them; see utf8.h.
// Lossy decoding copies valid input as is; each maximal invalid subsequence
// (the longest prefix of a well-formed sequence that cannot be completed, or
// one stray byte) becomes one U+FFFD, so "\xFF\xFE" reads as two replacement
// characters. The strict check and the one-character decoder share the rules.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace zr {
namespace {

using utf8_rules::sequence_at;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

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
