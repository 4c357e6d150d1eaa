// Request helpers; see request_helpers.h.
#include "api/request_helpers.h"

#include <algorithm>

#include "core/ids.h"
#include "util/text_util.h"
#include "util/bytes.h"

namespace zr {

namespace {

// Returning -1 lets the caller check both digits after a '%' before consuming any.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls f(key, value) for each '&'-separated piece holding '='.
template <typename F>
void for_each_pair(std::string_view query, F&& f) {
  size_t pos = 0;
  // Using <= visits the piece after the last '&'. An empty query yields one empty piece, which has
  // no '=' and calls nothing. "a=1&&b" calls f once, with a and 1. "x=1=2" gives key x and value
  // "1=2".
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(pos, amp - pos);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) f(piece.substr(0, eq), piece.substr(eq + 1));
    pos = amp + 1;
  }
}

}  // namespace

std::string url_decode(std::string_view text) {
  // Without '+' or '%' there is nothing to decode, and only invalid UTF-8 is repaired.
  if (text.find_first_of("+%") == std::string_view::npos) {
    std::string out;
    out.reserve(text.size());
    append_utf8_lossy(out, text);
    return out;
  }
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

QueryPairs query_pairs(std::string_view query) {
  QueryPairs pairs;
  for_each_pair(query, [&](std::string_view key, std::string_view value) {
    pairs.emplace_back(url_decode(key), url_decode(value));
  });
  return pairs;
}

bool query_bool(std::string_view value) { return parse_flag_word(value).value_or(false); }

CursorLimit cursor_limit_from_query(std::string_view query) {
  CursorLimit out;
  for_each_pair(query, [&](std::string_view key, std::string_view value) {
    if (key == "limit") {
      // The keys are raw and undecoded, and a later key overrides an earlier one. limit=abc gives
      // 50, limit=0 gives 1, and limit=900 gives 500.
      out.limit = kDefaultPageLimit;
      if (auto n = parse_u64_decimal(value)) out.limit = std::max<uint64_t>(1, std::min(*n, kMaxPageLimit));
    } else if (key == "cursor" || key == "offset") {
      out.cursor = parse_u64_decimal(value).value_or(0);
    }
  });
  return out;
}

std::optional<uint64_t> parse_id_or_hash(std::string_view text) {
  // Ingest refuses ids that are not UTF-8, so such a text names nothing.
  if (!utf8_valid(text)) return std::nullopt;
  // UTF-8 is checked on the untrimmed text; trimming then decides emptiness, so all-space text
  // gives nullopt.
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return id_from_text(t);
}

std::string trunc(std::string_view text) {
  static constexpr size_t kMaxChars = 40;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are skipped, so `chars` counts characters, and the cut always falls on a
    // lead byte, never inside one. A 41-character text keeps its first 40 characters plus the
    // three-byte ellipsis; a text of exactly 40 characters is returned whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxChars) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
    ++chars;
  }
  return std::string(text);
}

}  // namespace zr
