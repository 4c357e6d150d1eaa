// Request helpers shared by the route handlers: query-string reading,
// percent-decoding, flags, paging, the id rule for path and query values,
// and the output helpers every JSON template uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_write.h"  // json_escape, json_opt_str, json_opt_u64_string

namespace zr {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at '&'; keeps non-empty pieces containing '='; key before the first
// '=', value after it, both url-decoded. Query order, duplicates kept.
QueryPairs query_pairs(std::string_view query);

// '+' becomes a space, '%' and two hex digits that byte; a '%' without two
// hex digits after it stays literally. The bytes are read as UTF-8 with
// invalid sequences becoming U+FFFD.
std::string url_decode(std::string_view text);

// True exactly for 1, y, on, yes, true (ASCII case-insensitive).
bool query_bool(std::string_view value);

inline constexpr uint64_t kDefaultPageLimit = 50;
inline constexpr uint64_t kMaxPageLimit = 500;

struct CursorLimit {
  uint64_t cursor = 0;
  uint64_t limit = kDefaultPageLimit;
  bool operator==(const CursorLimit&) const = default;
};

// Paging from raw (undecoded) query pairs: "limit" is an unsigned decimal
// capped at 500 with 0 read as 1 and anything unparsable 50; "cursor" and its
// synonym "offset" are an unsigned decimal or 0. Later keys override.
CursorLimit cursor_limit_from_query(std::string_view query);

// Trims white space; empty gives nullopt; unsigned decimal text is that
// number, any other text its fnv1a64 (the id rule used at ingest). Text that
// is not valid UTF-8 gives nullopt too (the callers answer 400): ingest
// refuses such ids, and hashing the raw bytes could never match one.
std::optional<uint64_t> parse_id_or_hash(std::string_view text);

// More than 40 characters (scalar values): the first 40 and U+2026.
std::string trunc(std::string_view text);

}  // namespace zr
