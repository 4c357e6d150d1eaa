// The counters the analytics views keep over groups of spans: the token and
// prompt-cache counters with the LLM-span rule, and the 128-bit duration sum
// with its decimal text. The aggregate buckets, loop buckets, trajectory
// summaries and trajectory groups all count spans this way, so one type
// holds the rule. Every 64-bit sum saturates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/fold.h"
#include "core/span_fields.h"
#include "json/json_writer.h"

namespace zr {

using u128 = unsigned __int128;
using i128 = __int128;

// Appends the decimal text of a 128-bit number.
void append_u128_decimal(std::string& out, u128 value);
void append_i128_decimal(std::string& out, i128 value);
// The member `name` with the value as decimal text in double quotes.
void write_u128_string(JsonWriter& w, std::string_view name, u128 value);
void write_i128_string(JsonWriter& w, std::string_view name, i128 value);
// The member `name` with the value as a bare decimal number.
void write_i128_number(JsonWriter& w, std::string_view name, i128 value);

// Whether a span counts as an LLM span: it has a model or reports any of
// the four token counters.
bool is_llm_span(const SpanFields& fields);

struct TokenCounters {
  uint64_t input_tokens = 0;   // absent counts 0
  uint64_t output_tokens = 0;  // absent counts 0
  uint64_t cache_read_tokens = 0;   // sum of the values LLM spans reported
  uint64_t cache_write_tokens = 0;  // sum of the values LLM spans reported
  uint64_t cache_read_reported_spans = 0;
  uint64_t cache_write_reported_spans = 0;
  uint64_t total_llm_spans = 0;

  void add(const SpanFields& fields);
  // The same from the counters themselves; `has_model` says whether the
  // span has a model.
  void add(const OptU64& input, const OptU64& output, const OptU64& cache_read, const OptU64& cache_write,
           bool has_model);

  // Writes the members shared by every analytics template, in this order:
  // "inputTokens","outputTokens","cacheReadTokens","cacheWriteTokens",
  // "cacheReadReportedSpans","cacheWriteReportedSpans","totalLlmSpans"; a
  // cache total is null when no span reported it.
  void write_json_members(JsonWriter& w) const;
};

}  // namespace zr
