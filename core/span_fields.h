// SpanFields: the optional fields one span event carries, and the
// merge rule (last carried value wins, logs de-duplicated, attrs overwritten)
// shared by folding and by patches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zr {

using OptU64 = std::optional<uint64_t>;
using OptStr = std::optional<std::string>;
using AttrMap = std::map<std::string, std::string>;  // ascending byte order

struct SpanFields {
  std::optional<uint8_t> status;
  OptU64 duration_ns;
  OptU64 parent_span_id;
  OptU64 input_tokens;
  OptU64 output_tokens;
  OptU64 cache_read_tokens;
  OptU64 cache_write_tokens;
  OptU64 session_id;
  OptU64 tenant_id;
  OptStr external_trace_id;
  OptStr external_span_id;
  OptStr external_parent_span_id;
  OptStr external_session_id;
  OptStr span_name;
  OptStr display_name;
  OptStr agent_name;
  OptStr tool_name;
  OptStr model;
  OptStr input_text;
  OptStr output_text;
  std::optional<uint32_t> aux_code;
  OptStr aux_text;
  std::vector<std::string> logs;
  AttrMap attrs;

  // Every optional member `other` carries replaces ours; other's log lines are
  // appended unless byte-equal to one we hold; its attrs overwrite equal keys.
  void merge_from(const SpanFields& other);
  // Same rule, moving texts out of `other`.
  void merge_from(SpanFields&& other);

  bool operator==(const SpanFields&) const = default;
};

// Calls f(member) for the scalar optionals and f for text optionals, in
// declaration order. Used by merge and by tests.
template <typename F>
void for_each_optional(SpanFields& a, const SpanFields& b, F&& f) {
  f(a.status, b.status);
  f(a.duration_ns, b.duration_ns);
  f(a.parent_span_id, b.parent_span_id);
  f(a.input_tokens, b.input_tokens);
  f(a.output_tokens, b.output_tokens);
  f(a.cache_read_tokens, b.cache_read_tokens);
  f(a.cache_write_tokens, b.cache_write_tokens);
  f(a.session_id, b.session_id);
  f(a.tenant_id, b.tenant_id);
  f(a.external_trace_id, b.external_trace_id);
  f(a.external_span_id, b.external_span_id);
  f(a.external_parent_span_id, b.external_parent_span_id);
  f(a.external_session_id, b.external_session_id);
  f(a.span_name, b.span_name);
  f(a.display_name, b.display_name);
  f(a.agent_name, b.agent_name);
  f(a.tool_name, b.tool_name);
  f(a.model, b.model);
  f(a.input_text, b.input_text);
  f(a.output_text, b.output_text);
  f(a.aux_code, b.aux_code);
  f(a.aux_text, b.aux_text);
}

}  // namespace zr
