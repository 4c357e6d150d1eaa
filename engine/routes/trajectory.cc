// Trajectory objects of one trace; see trajectory.h.
#include "engine/routes/trajectory.h"

#include "core/saturating.h"
#include "engine/ingest/json_write.h"
#include "engine/routes/span_json.h"
#include "engine/routes/trace_search_match.h"

namespace zr {
namespace {

// Replaces '>' and '|' with '/', because those two characters separate steps and step parts in
// keys and signatures; for example, a tool named "a|b" contributes "a/b".
void append_key_part(std::string& out, std::string_view part) {
  for (char c : part) out.push_back(c == '>' || c == '|' ? '/' : c);
}

void append_quoted_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

// The stored value text of the first span's attribute `key`, or null.
void append_first_attr(std::string& out, std::span<const FoldedSpan> spans, const std::string& key) {
  // The value text is appended as is, with no quoting or escaping, so each member holds whatever
  // text the first matching span stored.
  for (const FoldedSpan& s : spans) {
    auto it = s.fields.attrs.find(key);
    if (it != s.fields.attrs.end()) {
      out.append(it->second);
      return;
    }
  }
  out.append("null");
}

}  // namespace

// The checks run in order, so a span that has both a tool name and a model counts as "tool", and
// one with only an agent name counts as "agent".
const char* trajectory_step_kind(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  if (f.tool_name) return "tool";
  if (f.model) return "llm";
  if (f.agent_name) return "agent";
  return "span";
}

// The key always has five '|'-separated parts: kind, name, tool, model and status, with absent
// parts left empty; for example, an llm span named "chat" with model "m1" and no status gives
// "llm|chat||m1|".
std::string trajectory_step_key(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  std::string key;
  append_key_part(key, trajectory_step_kind(span));
  key.push_back('|');
  append_key_part(key, folded_name(span));
  key.push_back('|');
  if (f.tool_name) append_key_part(key, *f.tool_name);
  key.push_back('|');
  if (f.model) append_key_part(key, *f.model);
  key.push_back('|');
  if (f.status) key.append(std::to_string(*f.status));
  return key;
}

// Joins the step keys with '>' in span order, so two traces share a signature only when their
// steps match one for one; an empty span list gives an empty string.
std::string trajectory_signature(std::span<const FoldedSpan> spans) {
  std::string out;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i != 0) out.push_back('>');
    out.append(trajectory_step_key(spans[i]));
  }
  return out;
}

// The event count saturates, but durations are summed directly. Any non-zero status marks the
// totals as errored, and an absent status does not.
void TrajectoryTotals::add(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  ++span_count;
  event_count = saturating_add(event_count, span.event_count);
  if (f.duration_ns) duration_ns += *f.duration_ns;
  tokens.add(f);
  if (f.status && *f.status != 0) error = true;
}

// Stops at the first failing span; the validation label counts only as "error", "fail" or "failed"
// after json_scalar_label reduces the stored text.
bool trajectory_has_failure(std::span<const FoldedSpan> spans) {
  for (const FoldedSpan& s : spans) {
    if (s.fields.status && *s.fields.status != 0) return true;
    auto it = s.fields.attrs.find("validation_status");
    if (it == s.fields.attrs.end()) continue;
    const std::string label = json_scalar_label(it->second);
    if (label == "error" || label == "fail" || label == "failed") return true;
  }
  return false;
}

// The trace id comes from the first span. For each external id, the first span that carries one
// wins.
void append_trace_trajectory_summary_json(std::string& out, std::span<const FoldedSpan> spans) {
  if (spans.empty()) return;
  TrajectoryTotals totals;
  const OptStr* external_trace_id = nullptr;
  const OptStr* external_session_id = nullptr;
  OptU64 session_id;
  for (const FoldedSpan& s : spans) {
    totals.add(s);
    if (external_trace_id == nullptr && s.fields.external_trace_id) external_trace_id = &s.fields.external_trace_id;
    if (external_session_id == nullptr && s.fields.external_session_id) {
      external_session_id = &s.fields.external_session_id;
    }
    // Keeps assigning until some span carries a session id, so the first span that has one wins.
    if (!session_id) session_id = s.fields.session_id;
  }
  out.append("{\"traceId\":\"");
  out.append(std::to_string(spans.front().trace_id));
  out.append("\",\"externalTraceId\":");
  append_opt_json_str(out, external_trace_id ? *external_trace_id : OptStr());
  out.append(",\"sessionId\":");
  append_opt_u64_number(out, session_id);
  out.append(",\"externalSessionId\":");
  append_opt_json_str(out, external_session_id ? *external_session_id : OptStr());
  // The status comes only from status codes, so a failing validation_status alone still reports
  // "ok" here, unlike trajectory_has_failure.
  out.append(totals.error ? ",\"status\":\"error\"" : ",\"status\":\"ok\"");
  out.append(",\"spanCount\":");
  out.append(std::to_string(totals.span_count));
  out.append(",\"eventCount\":");
  out.append(std::to_string(totals.event_count));
  // The summed duration is written as a quoted decimal string, while each step's durationNs below
  // is a plain number.
  out.append(",\"durationNs\":\"");
  append_u128_decimal(out, totals.duration_ns);
  out.push_back('"');
  totals.tokens.append_json_members(out);
  // Each pair maps a JSON member name to the attribute key looked up through append_first_attr.
  static const std::pair<const char*, std::string> kAttrs[] = {
      {",\"projectId\":", "project_id"}, {",\"taskFingerprint\":", "task_fingerprint"},
      {",\"loopId\":", "loop_id"},       {",\"skill\":", "skill"},
      {",\"mode\":", "mode"},            {",\"validationStatus\":", "validation_status"},
  };
  for (const auto& [member, key] : kAttrs) {
    out.append(member);
    append_first_attr(out, spans, key);
  }
  out.append(",\"signature\":");
  append_quoted_escaped(out, trajectory_signature(spans));
  out.push_back('}');
}

std::string trace_trajectory_summary_json(std::span<const FoldedSpan> spans) {
  std::string out;
  append_trace_trajectory_summary_json(out, spans);
  return out;
}

// Writes one step per span in the given order; index is the position in that order, and the key is
// the same one the signature joins.
void append_trajectory_steps_json(std::string& out, std::span<const FoldedSpan> spans) {
  out.push_back('[');
  for (size_t i = 0; i < spans.size(); ++i) {
    const FoldedSpan& s = spans[i];
    const SpanFields& f = s.fields;
    if (i != 0) out.push_back(',');
    out.append("{\"index\":");
    out.append(std::to_string(i));
    out.append(",\"spanId\":\"");
    out.append(std::to_string(s.span_id));
    out.append("\",\"externalSpanId\":");
    append_opt_json_str(out, f.external_span_id);
    out.append(",\"parentSpanId\":");
    out.append(json_opt_u64_string(f.parent_span_id));
    out.append(",\"kind\":\"");
    out.append(trajectory_step_kind(s));
    out.append("\",\"name\":");
    append_quoted_escaped(out, folded_name(s));
    out.append(",\"spanName\":");
    append_opt_json_str(out, f.span_name);
    out.append(",\"displayName\":");
    append_opt_json_str(out, f.display_name);
    out.append(",\"agentName\":");
    append_opt_json_str(out, f.agent_name);
    out.append(",\"toolName\":");
    append_opt_json_str(out, f.tool_name);
    out.append(",\"model\":");
    append_opt_json_str(out, f.model);
    out.append(",\"status\":");
    append_opt_u64_number(out, f.status ? OptU64(*f.status) : std::nullopt);
    out.append(",\"durationNs\":");
    append_opt_u64_number(out, f.duration_ns);
    append_token_members(out, f);
    out.append(",\"key\":");
    append_quoted_escaped(out, trajectory_step_key(s));
    out.push_back('}');
  }
  out.push_back(']');
}

std::string trajectory_steps_json(std::span<const FoldedSpan> spans) {
  std::string out;
  append_trajectory_steps_json(out, spans);
  return out;
}

// The summary and the steps read the same span order, so a step's index lines up with its place in
// the summary's signature.
void append_trace_trajectory_json(std::string& out, std::span<const FoldedSpan> spans) {
  out.append("{\"summary\":");
  append_trace_trajectory_summary_json(out, spans);
  out.append(",\"steps\":");
  append_trajectory_steps_json(out, spans);
  out.push_back('}');
}

}  // namespace zr
