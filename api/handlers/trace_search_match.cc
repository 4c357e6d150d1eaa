// Trace search span conditions; see trace_search_match.h.
#include "api/handlers/trace_search_match.h"

#include "util/text_util.h"
#include "sidecars/filter_attrs_search.h"

namespace zr {
namespace {

// A set condition on a text field: the field must be present and equal.
template <typename Text>
bool text_ok(const OptStr& want, const std::optional<Text>& have) {
  // Text only has to compare with std::string; the comparison is exact and byte for byte, with no
  // trimming or case folding.
  return !want || (have && *have == *want);
}

// The non-text form, used for ids and status, follows the same rule: with no wanted value any span
// passes, and a wanted value needs an equal present value.
template <typename T>
bool value_ok(const std::optional<T>& want, const std::optional<T>& have) {
  return !want || (have && *have == *want);
}

// An absent text contains nothing, not even an empty needle; a present text always contains an
// empty needle.
bool contains(const OptStr& haystack, std::string_view needle) {
  return haystack && haystack->find(needle) != std::string::npos;
}

}  // namespace

bool span_contains_text(const FoldedSpan& span, std::string_view text) {
  const SpanFields& f = span.fields;
  if (contains(f.input_text, text) || contains(f.output_text, text)) return true;
  for (const std::string& line : f.logs) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool trace_search_matches(const FoldedSpan& span, const TraceSearchSpec& spec) {
  const SpanFields& f = span.fields;
  if (!value_ok(spec.session_id, f.session_id)) return false;
  // A span always has its own span id, so only equality is checked here.
  if (spec.span_id && *spec.span_id != span.span_id) return false;
  if (!text_ok(spec.trace_id, f.external_trace_id)) return false;
  if (!text_ok(spec.external_span_id, f.external_span_id)) return false;
  if (!text_ok(spec.external_session_id, f.external_session_id)) return false;
  if (!text_ok(spec.agent_name, f.agent_name)) return false;
  if (!text_ok(spec.tool_name, f.tool_name)) return false;
  if (!text_ok(spec.model, f.model)) return false;
  if (!value_ok(spec.status, f.status)) return false;
  if (spec.text && !span_contains_text(span, *spec.text)) return false;
  // Attribute values are compared byte for byte here, unlike span_attrs_match, which also accepts
  // equal scalar labels.
  for (const auto& [key, value] : spec.attrs) {
    auto it = f.attrs.find(key);
    if (it == f.attrs.end() || it->second != value) return false;
  }
  return true;
}

bool trace_search_matches(const RollupRowView& row, const TraceSearchSpec& spec) {
  if (!value_ok(spec.session_id, row.session_id)) return false;
  if (spec.span_id && *spec.span_id != row.span_id) return false;
  if (!text_ok(spec.trace_id, row.external_trace_id)) return false;
  if (!text_ok(spec.external_span_id, row.external_span_id)) return false;
  if (!text_ok(spec.external_session_id, row.external_session_id)) return false;
  if (!text_ok(spec.agent_name, row.agent_name)) return false;
  if (!text_ok(spec.tool_name, row.tool_name)) return false;
  if (!text_ok(spec.model, row.model)) return false;
  if (!value_ok(spec.status, row.status)) return false;
  // Any text condition, even an empty one, rejects every rollup row.
  if (spec.text) return false;  // the rollup holds no input, output or log texts
  for (const auto& [key, value] : spec.attrs) {
    const RollupRowView::OptView have = row.attr(key);
    if (!have || *have != value) return false;
  }
  return true;
}

bool span_attrs_match(const FoldedSpan& span, const AttrMap& attrs) {
  for (const auto& [key, value] : attrs) {
    auto it = span.fields.attrs.find(key);
    if (it == span.fields.attrs.end() || !attr_json_matches(it->second, value)) return false;
  }
  return true;
}

bool attr_json_matches(std::string_view a, std::string_view b) {
  // Bytes are compared first, and labels are built only when the bytes differ; for "5" quoted and
  // 5 bare the bytes differ, but both labels are 5.
  return a == b || json_scalar_label(a) == json_scalar_label(b);
}

std::string json_scalar_label(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // Unquoted text and a lone double quote come back trimmed but otherwise unchanged.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string_view inner = t.substr(1, t.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // With a backslash as the last character, the label ends there without it: quoted ab followed
    // by a backslash gives ab.
    if (++i == inner.size()) break;  // a trailing backslash escapes nothing
    switch (inner[i]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: out.push_back(inner[i]); break;  // \" \\ and any other escaped byte
    }
  }
  return out;
}

bool is_read_model_attr_key(std::string_view key) { return is_filter_attr_key(key); }

bool span_in_tenant(const FoldedSpan& span, const OptU64& tenant) {
  // With a tenant given, a span whose tenant id is absent fails, because an empty optional never
  // equals an engaged one.
  return !tenant || span.fields.tenant_id == tenant;
}

bool span_in_tenant(const RollupRowView& row, const OptU64& tenant) { return !tenant || row.tenant_id == tenant; }

}  // namespace zr
