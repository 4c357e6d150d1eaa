// Decimal parsing for the id rule.
#include "core/ids.h"

namespace zr {

std::optional<uint64_t> parse_u64_decimal(std::string_view text) {
  size_t i = 0;
  // One leading '+' is allowed; empty text or a lone "+" is not a number.
  if (!text.empty() && text[0] == '+') i = 1;
  if (i >= text.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects when v * 10 + d would exceed UINT64_MAX, e.g. "18446744073709551616".
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace zr
