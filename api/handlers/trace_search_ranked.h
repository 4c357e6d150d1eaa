// POST /v1/search, the ranked span search: its request (text, hit count,
// optional query vector, filter), the choice between text, vector and
// hybrid search, and its answer, one item per scored span in rank order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fold.h"
#include "util/result.h"
#include "json/json.h"
#include "query/query_types.h"
#include "sidecars/filter_attrs_search.h"

namespace zr {

inline constexpr uint64_t kRankedSearchDefaultK = 10;

struct RankedSearchRequest {
  std::string text;
  uint64_t k = kRankedSearchDefaultK;  // 0 is kept; no upper bound
  // Absent when the body has no (or a null) "vector"; empty when "vector"
  // is not an array.
  std::optional<std::vector<float>> vector;
  SearchFilter filter;  // tenant_id is always the request tenant

  bool operator==(const RankedSearchRequest&) const = default;
};

// Reads a parsed body; members of the wrong type fall back to defaults.
RankedSearchRequest parse_ranked_search_value(const Json& body, OptU64 tenant);
// Parses the body text with the JSON reader; its message on a syntax error.
Result<RankedSearchRequest> parse_ranked_search_body(std::string_view body, OptU64 tenant);

enum class RankedSearchKind : uint8_t { kText, kVector, kHybrid };
// Text and vector: hybrid; text only (or neither): text; vector only: vector.
RankedSearchKind ranked_search_kind(const RankedSearchRequest& request);

// A query vector element: a JSON number, or a string whose whole text is a
// decimal number (optional sign, digits, fraction, exponent), as a finite
// f32; anything else gives nothing.
std::optional<float> query_vector_element(const Json& value);

// The score with exactly four digits after the decimal point; a score that
// is not finite is written as null so the answer stays valid JSON.
std::string format_score(float score);

// [{"trace_id":…,"span_id":…,"external_trace_id":…,"external_span_id":…,
//   "score":…,"status":…,"duration_ns":…,"agent_name":…,"logs":[…],
//   "attrs":{…}},…] with ids as bare decimals.
std::string ranked_results_json(const ScoredSpans& results);

}  // namespace zr
