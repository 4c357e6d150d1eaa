// Span display JSON; see span_json.h.
#include "engine/routes/span_json.h"

#include "engine/ingest/json_write.h"

namespace zr {

// The first flag puts commas only between members, so a single attribute writes {"k":v} with no
// trailing comma.
void append_json_attrs(std::string& out, const AttrMap& attrs) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : attrs) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    append_json_escaped(out, key);
    out.append("\":");
    out.append(value);
  }
  out.push_back('}');
}

std::string json_attrs(const AttrMap& attrs) {
  std::string out;
  append_json_attrs(out, attrs);
  return out;
}

// An empty list appends nothing, so callers wrap the result in their own brackets, as the logs and
// messages members do.
void append_json_string_list(std::string& out, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    append_json_escaped(out, lines[i]);
    out.push_back('"');
  }
}

// Each member begins with a comma, so this must follow a member already written.
void append_token_members(std::string& out, const SpanFields& f) {
  out.append(",\"inputTokens\":");
  append_opt_u64_number(out, f.input_tokens);
  out.append(",\"outputTokens\":");
  append_opt_u64_number(out, f.output_tokens);
  out.append(",\"cacheReadTokens\":");
  append_opt_u64_number(out, f.cache_read_tokens);
  out.append(",\"cacheWriteTokens\":");
  append_opt_u64_number(out, f.cache_write_tokens);
}

// Written unquoted, unlike the quoted ids elsewhere, so readers get a JSON number.
void append_opt_u64_number(std::string& out, const OptU64& value) {
  if (value) {
    out.append(std::to_string(*value));
  } else {
    out.append("null");
  }
}

void append_opt_json_str(std::string& out, const OptStr& text) {
  if (!text) {
    out.append("null");
    return;
  }
  out.push_back('"');
  append_json_escaped(out, *text);
  out.push_back('"');
}

// The status is copied into an OptU64 so the null-or-number writer serves it too. Ids are written
// as quoted decimals, and lifecycle goes between quotes as span.lifecycle() returns it.
void append_trace_search_item_json(std::string& out, const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  OptU64 status;
  if (f.status) status = *f.status;
  out.append("{\"traceId\":\"");
  out.append(std::to_string(span.trace_id));
  out.append("\",\"spanId\":\"");
  out.append(std::to_string(span.span_id));
  out.append("\",\"externalTraceId\":");
  append_opt_json_str(out, f.external_trace_id);
  out.append(",\"externalSpanId\":");
  append_opt_json_str(out, f.external_span_id);
  out.append(",\"externalSessionId\":");
  append_opt_json_str(out, f.external_session_id);
  out.append(",\"sessionId\":");
  append_opt_u64_number(out, f.session_id);
  out.append(",\"spanName\":");
  append_opt_json_str(out, f.span_name);
  out.append(",\"displayName\":");
  append_opt_json_str(out, f.display_name);
  out.append(",\"status\":");
  append_opt_u64_number(out, status);
  out.append(",\"lifecycle\":\"");
  out.append(span.lifecycle());
  out.append("\",\"durationNs\":");
  append_opt_u64_number(out, f.duration_ns);
  append_token_members(out, f);
  out.append(",\"agentName\":");
  append_opt_json_str(out, f.agent_name);
  out.append(",\"toolName\":");
  append_opt_json_str(out, f.tool_name);
  out.append(",\"model\":");
  append_opt_json_str(out, f.model);
  out.append(",\"inputText\":");
  append_opt_json_str(out, f.input_text);
  out.append(",\"outputText\":");
  append_opt_json_str(out, f.output_text);
  out.append(",\"logs\":[");
  append_json_string_list(out, f.logs);
  // The ']' closes the logs array opened above, before the attrs member.
  out.append("],\"attrs\":");
  append_json_attrs(out, f.attrs);
  out.push_back('}');
}

std::string trace_search_item_json(const FoldedSpan& span) {
  std::string out;
  // 512 bytes is only a starting capacity; longer items grow the string.
  out.reserve(512);
  append_trace_search_item_json(out, span);
  return out;
}

}  // namespace zr
