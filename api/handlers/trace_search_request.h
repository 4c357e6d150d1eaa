// Request parsing of POST /v1/trace-search, shared by the read-model routes
// that take the same body: the filter object's field, time and attribute
// conditions, the text condition, paging and the sort word, and the sort
// itself. Wrong-typed or unparsable members are ignored, never errors.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fold.h"
#include "util/result.h"
#include "json/json.h"
#include "api/handlers/trace_search_match.h"
#include "sidecars/filter_attrs_search.h"

namespace zr {

inline constexpr uint64_t kTraceSearchDefaultLimit = 50;
inline constexpr uint64_t kTraceSearchMaxLimit = 500;

// The attribute conditions read from a filter object under their own names,
// in the order they are read.
inline constexpr std::array<std::string_view, 16> kSnakeAttrConditionNames = {
    "project_id",        "skill",           "mode",               "call_site",        "task_fingerprint",
    "loop_id",           "harness_version", "schema_fingerprint", "intent_signature", "validation_status",
    "review_status",     "eval_status",     "path_memory_id",     "stop_reason",      "phase",
    "validator"};

// One parsed trace search. `query` and `filter` always carry the request
// tenant; `filter.trace_id` is never set.
struct TraceSearchParsed {
  SpanQuery query;
  TraceSearchSpec spec;
  SearchFilter filter;
  std::string sort = "trace";
  uint64_t cursor = 0;
  uint64_t limit = kTraceSearchDefaultLimit;

  bool operator==(const TraceSearchParsed&) const = default;
};

// Reads a parsed body. The conditions come from its non-null "filter"
// member, or from the body itself when it has none; a body that is not an
// object gives paging defaults and no conditions.
TraceSearchParsed parse_trace_search_value(const Json& body, OptU64 tenant);

// Parses the body text with the JSON reader; its message on a syntax error.
Result<TraceSearchParsed> parse_trace_search_body(std::string_view body, OptU64 tenant);

// Stable sort by the sort word, ASCII-lowercased with '-' and '_' removed:
// "tokens"/"totaltokens" by input + output tokens, "status" by status,
// "duration"/"durationns" by duration (spans without one last), each largest
// first with ties by ascending trace id; anything else by (trace, span).
void sort_trace_search_spans(std::vector<FoldedSpan>& spans, std::string_view sort);
// The positions of `spans` in that order, leaving the spans in place.
std::vector<uint32_t> trace_search_order(const std::vector<FoldedSpan>& spans, std::string_view sort);

// How many text hits a text condition asks for: min(cursor + limit, 500),
// at least 1.
uint64_t trace_search_text_hits(uint64_t cursor, uint64_t limit);

// ---- Member readers shared by the search routes' parsers.

// The first of `keys` whose value is a string; nullptr when none is.
const std::string* first_string_member(const Json& object, std::initializer_list<std::string_view> keys);
// The first of `keys` whose value is a number or a string; nullptr otherwise.
const Json* first_scalar_member(const Json& object, std::initializer_list<std::string_view> keys);
// A string's content or a number's text as written.
std::optional<std::string> scalar_text_of(const Json& value);

}  // namespace zr
