// Span display JSON; see span_json.h.
#include "api/handlers/span_json.h"

namespace zr {

void write_json_attrs(JsonWriter& w, const AttrMap& attrs) {
  w.begin_object();
  // The value text is appended without re-encoding, so stored values must already be compact JSON.
  for (const auto& [key, value] : attrs) w.raw(key, value);
  w.end_object();
}

void write_json_attrs(JsonWriter& w, std::string_view name, const AttrMap& attrs) {
  // The key goes first, and the unnamed overload then writes the object as that key's value.
  w.key(name);
  write_json_attrs(w, attrs);
}

void append_json_attrs(std::string& out, const AttrMap& attrs) {
  JsonWriter w(out);
  write_json_attrs(w, attrs);
}

std::string json_attrs(const AttrMap& attrs) {
  std::string out;
  append_json_attrs(out, attrs);
  return out;
}

void write_json_string_list(JsonWriter& w, std::string_view name, const std::vector<std::string>& lines) {
  w.begin_array(name);
  // Each line is written as an escaped string, in list order.
  for (const std::string& line : lines) w.str(line);
  w.end_array();
}

void write_token_members(JsonWriter& w, const SpanFields& f) {
  w.opt_u64("inputTokens", f.input_tokens)
      .opt_u64("outputTokens", f.output_tokens)
      .opt_u64("cacheReadTokens", f.cache_read_tokens)
      .opt_u64("cacheWriteTokens", f.cache_write_tokens);
}

void write_trace_search_item_json(JsonWriter& w, const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  OptU64 status;
  // The status is copied into an OptU64 so opt_u64 writes a bare number, or null when the span has
  // no status.
  if (f.status) status = *f.status;
  w.begin_object()
      .id("traceId", span.trace_id)
      .id("spanId", span.span_id)
      .opt_str("externalTraceId", f.external_trace_id)
      .opt_str("externalSpanId", f.external_span_id)
      .opt_str("externalSessionId", f.external_session_id)
      .opt_u64("sessionId", f.session_id)
      .opt_str("spanName", f.span_name)
      .opt_str("displayName", f.display_name)
      .opt_u64("status", status)
      .plain_str("lifecycle", span.lifecycle())
      .opt_u64("durationNs", f.duration_ns);
  // The token members sit between durationNs and agentName to keep the item's fixed member order.
  write_token_members(w, f);
  w.opt_str("agentName", f.agent_name)
      .opt_str("toolName", f.tool_name)
      .opt_str("model", f.model)
      .opt_str("inputText", f.input_text)
      .opt_str("outputText", f.output_text);
  write_json_string_list(w, "logs", f.logs);
  // Logs and attrs close the object; an empty list gives [] and an empty map gives {}.
  write_json_attrs(w, "attrs", f.attrs);
  w.end_object();
}

std::string trace_search_item_json(const FoldedSpan& span) {
  std::string out;
  // 512 bytes is a size hint only; a longer item just grows the string.
  out.reserve(512);
  JsonWriter w(out);
  write_trace_search_item_json(w, span);
  return out;
}

}  // namespace zr
