// Ranked span search request and answer; see trace_search_ranked.h.
#include "api/handlers/trace_search_ranked.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "api/handlers/span_json.h"
#include "api/handlers/trace_search_match.h"
#include "api/handlers/trace_search_request.h"

namespace zr {
namespace {


// Read after the snake-case names, so a camel-case spelling wins here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kCamelAttrNames = {{
    {"projectId", "project_id"},
    {"callSite", "call_site"},
    {"taskFingerprint", "task_fingerprint"},
    {"loopId", "loop_id"},
    {"harnessVersion", "harness_version"},
    {"schemaFingerprint", "schema_fingerprint"},
    {"intentSignature", "intent_signature"},
    {"validationStatus", "validation_status"},
    {"reviewStatus", "review_status"},
    {"evalStatus", "eval_status"},
    {"pathMemoryId", "path_memory_id"},
    {"stopReason", "stop_reason"},
}};

// Whole text: [+-] digits [. digits] [(e|E) [+-] digits], or a leading '.'.
std::optional<float> decimal_f32(std::string_view text) {
  // A leading '+' is removed before from_chars sees the text; from_chars accepts only a leading
  // '-'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  size_t digits_at = !text.empty() && text.front() == '-' ? 1 : 0;
  // Empty text or a lone sign has no first digit and fails here.
  if (digits_at >= text.size()) return std::nullopt;
  char lead = text[digits_at];
  // The check lets '-.5' through, and it then parses to -0.5.
  if (!(lead >= '0' && lead <= '9') && lead != '.') return std::nullopt;  // no inf, nan or hex
  float value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // All of the text must be consumed and the value must be finite: 1.5x stops short of the end,
  // and 1e39 is out of float range, so both give nothing.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

void read_filter(const Json& g, SearchFilter& filter) {
  // A string external trace id is preferred; otherwise a scalar trace_id or traceId is used as its
  // scalar text.
  if (const std::string* s = first_string_member(g, {"external_trace_id", "externalTraceId"})) {
    filter.external_trace_id = *s;
  } else if (const Json* v = first_scalar_member(g, {"trace_id", "traceId"})) {
    filter.external_trace_id = scalar_text_of(*v);
  }
  if (const std::string* s = first_string_member(g, {"agent_name"})) filter.agent_name = *s;
  if (const std::string* s = first_string_member(g, {"tool_name", "toolName"})) filter.tool_name = *s;
  if (const std::string* s = first_string_member(g, {"model"})) filter.model = *s;
  if (const Json* v = first_scalar_member(g, {"status"})) {
    // Only the low byte is kept, so 300 becomes 44; when as_u64 gives no value, status is left
    // unset.
    if (auto n = v->as_u64()) filter.status = static_cast<uint8_t>(*n & 0xFF);
  }
  if (const Json* v = g.get_non_null("time_from")) filter.from = v->as_i64();
  if (const Json* v = g.get_non_null("time_to")) filter.to = v->as_i64();

  // insert_or_assign lets later names win, so the order matters: snake-case names first, then
  // camel-case names, then members of the attrs object, which override both top-level spellings.
  for (std::string_view name : kSnakeAttrConditionNames) {
    if (const Json* v = g.get_non_null(name)) filter.attrs.insert_or_assign(std::string(name), v->to_compact_json());
  }
  for (const auto& [name, key] : kCamelAttrNames) {
    if (const Json* v = g.get_non_null(name)) filter.attrs.insert_or_assign(std::string(key), v->to_compact_json());
  }
  if (const Json* obj = g.get_non_null("attrs")) {
    if (const JsonObject* members = obj->as_object()) {
      for (const auto& [name, value] : *members) {
        // Members of attrs whose key the read models do not index are skipped without an error.
        if (is_read_model_attr_key(name)) filter.attrs.insert_or_assign(name, value.to_compact_json());
      }
    }
  }
}

}  // namespace

// Strings and numbers both go through decimal_f32, a number by its source text; other JSON types
// give nothing.
std::optional<float> query_vector_element(const Json& value) {
  if (const std::string* s = value.as_string()) return decimal_f32(*s);
  if (auto text = value.number_text()) return decimal_f32(*text);
  return std::nullopt;
}

RankedSearchRequest parse_ranked_search_value(const Json& body, OptU64 tenant) {
  RankedSearchRequest r;
  r.filter.tenant_id = tenant;
  // A body that is not an object yields the defaults, with only the tenant set.
  if (!body.is_object()) return r;
  if (const std::string* s = first_string_member(body, {"text"})) r.text = *s;
  // A k that is not an unsigned integer falls back to the default.
  if (const Json* v = body.get_non_null("k")) r.k = v->as_u64().value_or(kRankedSearchDefaultK);
  if (const Json* v = body.get_non_null("vector")) {
    // A non-null vector member engages the vector even when it is not an array or every element is
    // rejected; rejected elements are skipped, so the items "1", "x" and 2 give [1, 2].
    r.vector.emplace();
    if (const JsonArray* items = v->as_array()) {
      for (const Json& item : *items) {
        if (auto x = query_vector_element(item)) r.vector->push_back(*x);
      }
    }
  }
  if (const Json* g = body.get_non_null("filter"); g != nullptr && g->is_object()) read_filter(*g, r.filter);
  return r;
}

Result<RankedSearchRequest> parse_ranked_search_body(std::string_view body, OptU64 tenant) {
  Result<Json> json = Json::parse(body);
  if (!json.is_ok()) return Result<RankedSearchRequest>::error(json.message());
  return parse_ranked_search_value(*json, tenant);
}

RankedSearchKind ranked_search_kind(const RankedSearchRequest& request) {
  // Without a vector the search is a text search, even for empty text; a vector with empty text is
  // a vector search, and a vector with text is hybrid.
  if (!request.vector) return RankedSearchKind::kText;
  return request.text.empty() ? RankedSearchKind::kVector : RankedSearchKind::kHybrid;
}

std::string format_score(float score) {
  // JSON has no NaN or infinity, so a non-finite score is written as null.
  if (!std::isfinite(score)) return "null";
  std::string out;
  // Exactly four decimals are written, so 0.5 becomes 0.5000.
  JsonWriter(out).fixed(static_cast<double>(score), 4);
  return out;
}

std::string ranked_results_json(const ScoredSpans& results) {
  std::string out;
  // The reserve is only a capacity hint: about 256 bytes per result plus the two brackets.
  out.reserve(results.size() * 256 + 2);
  JsonWriter w(out);
  w.begin_array();
  for (const auto& [span, score] : results) {
    const SpanFields& f = span.fields;
    w.begin_object()
        .u64("trace_id", span.trace_id)
        .u64("span_id", span.span_id)
        .opt_str("external_trace_id", f.external_trace_id)
        .opt_str("external_span_id", f.external_span_id)
        .raw("score", format_score(score))
        .opt_u64("status", f.status ? OptU64(*f.status) : std::nullopt)
        .opt_u64("duration_ns", f.duration_ns)
        .opt_str("agent_name", f.agent_name);
    write_json_string_list(w, "logs", f.logs);
    write_json_attrs(w, "attrs", f.attrs);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace zr
