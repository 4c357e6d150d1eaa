// Span counters of the analytics views; see span_counters.h.
#include "api/handlers/span_counters.h"

#include <algorithm>

#include "util/saturating.h"

namespace zr {

void append_u128_decimal(std::string& out, u128 value) {
  // 40 bytes hold the 39 digits of the largest u128, and the do-while emits "0" for zero.
  char buf[40];
  size_t n = 0;
  do {
    // Digits come out least significant first and are reversed afterwards: 120 yields '0','2','1',
    // then "120".
    buf[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::reverse(buf, buf + n);
  out.append(buf, n);
}

void append_i128_decimal(std::string& out, i128 value) {
  if (value < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic wraps modulo 2^128. The most negative i128, whose signed
    // negation would overflow, therefore still prints its magnitude.
    append_u128_decimal(out, static_cast<u128>(0) - static_cast<u128>(value));
  } else {
    append_u128_decimal(out, static_cast<u128>(value));
  }
}

void write_u128_string(JsonWriter& w, std::string_view name, u128 value) {
  // The digits go straight into the writer's buffer after the key, and they need no escaping.
  std::string& out = w.key(name).value_out();
  out.push_back('"');
  append_u128_decimal(out, value);
  out.push_back('"');
}

void write_i128_string(JsonWriter& w, std::string_view name, i128 value) {
  std::string& out = w.key(name).value_out();
  out.push_back('"');
  append_i128_decimal(out, value);
  out.push_back('"');
}

void write_i128_number(JsonWriter& w, std::string_view name, i128 value) {
  append_i128_decimal(w.key(name).value_out(), value);
}

bool is_llm_span(const SpanFields& f) {
  // This is the same test TokenCounters::add applies before counting a span as an LLM span.
  return f.model.has_value() || f.input_tokens.has_value() || f.output_tokens.has_value() ||
         f.cache_read_tokens.has_value() || f.cache_write_tokens.has_value();
}

void TokenCounters::add(const SpanFields& f) {
  add(f.input_tokens, f.output_tokens, f.cache_read_tokens, f.cache_write_tokens, f.model.has_value());
}

void TokenCounters::add(const OptU64& input, const OptU64& output, const OptU64& cache_read,
                        const OptU64& cache_write, bool has_model) {
  // Input and output are summed over every span, LLM or not, with absent values counting as 0.
  input_tokens = saturating_add(input_tokens, input.value_or(0));
  output_tokens = saturating_add(output_tokens, output.value_or(0));
  // An LLM span: one with a model or any of the four token counters.
  if (!(has_model || input || output || cache_read || cache_write)) return;
  // Any reported cache value already makes the span an LLM span, so the early return skips only
  // spans with none of the five fields.
  ++total_llm_spans;
  if (cache_read) {
    cache_read_tokens = saturating_add(cache_read_tokens, *cache_read);
    ++cache_read_reported_spans;
  }
  if (cache_write) {
    cache_write_tokens = saturating_add(cache_write_tokens, *cache_write);
    ++cache_write_reported_spans;
  }
}

void TokenCounters::write_json_members(JsonWriter& w) const {
  // Null means no span reported that counter. Spans that reported 0 give 0, not null.
  auto reported = [](uint64_t sum, uint64_t spans) { return spans != 0 ? OptU64(sum) : std::nullopt; };
  w.u64("inputTokens", input_tokens)
      .u64("outputTokens", output_tokens)
      .opt_u64("cacheReadTokens", reported(cache_read_tokens, cache_read_reported_spans))
      .opt_u64("cacheWriteTokens", reported(cache_write_tokens, cache_write_reported_spans))
      .u64("cacheReadReportedSpans", cache_read_reported_spans)
      .u64("cacheWriteReportedSpans", cache_write_reported_spans)
      .u64("totalLlmSpans", total_llm_spans);
}

}  // namespace zr
