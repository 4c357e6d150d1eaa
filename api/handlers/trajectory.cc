// Trajectory objects of one trace; see trajectory.h.
#include "api/handlers/trajectory.h"

#include "util/saturating.h"
#include "json/json_writer.h"
#include "api/handlers/span_json.h"
#include "api/handlers/trace_search_match.h"

namespace zr {
namespace {

// Each part is copied with '>' and '|' turned into '/', so a name that holds a separator cannot
// split into extra parts: "read>file|v2" is appended as "read/file/v2".
void append_key_part(std::string& out, std::string_view part) {
  for (char c : part) out.push_back(c == '>' || c == '|' ? '/' : c);
}

// The stored value text of the first span's attribute `key`, or null.
std::string_view first_attr(std::span<const FoldedSpan> spans, const std::string& key) {
  for (const FoldedSpan& s : spans) {
    auto it = s.fields.attrs.find(key);
    if (it != s.fields.attrs.end()) return it->second;
  }
  // No span had the key, so the JSON literal null is returned; the caller writes this text with
  // w.raw, as it does every stored value. Spans are searched in the given order, so the earliest
  // span holding the key wins.
  return "null";
}

}  // namespace

// Only presence is tested, in this order, so a span carrying both a tool name and a model is a
// "tool" step.
const char* trajectory_step_kind(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  if (f.tool_name) return "tool";
  if (f.model) return "llm";
  if (f.agent_name) return "agent";
  return "span";
}

// Example: a span named "search" with tool name "web", no model and status 0 gives
// "tool|search|web||0". The status is appended as plain decimal digits, which never hold a
// separator; an absent tool name, model or status leaves its part empty.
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

// The keys are joined in the given order, so callers sort the spans first. Two steps
// "agent|plan|||" and "tool|search|web||0" give "agent|plan|||>tool|search|web||0". An empty list
// gives an empty string.
std::string trajectory_signature(std::span<const FoldedSpan> spans) {
  std::string out;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i != 0) out.push_back('>');
    out.append(trajectory_step_key(spans[i]));
  }
  return out;
}

// span_count is a plain increment and event_count saturates. Only present durations are summed,
// into a u128. Once a span sets error, no later span clears it.
void TrajectoryTotals::add(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  ++span_count;
  event_count = saturating_add(event_count, span.event_count);
  if (f.duration_ns) duration_ns += *f.duration_ns;
  tokens.add(f);
  if (f.status && *f.status != 0) error = true;
}

// This is wider than TrajectoryTotals::error: a span with status 0 whose validation_status label
// is "failed" makes this true while the totals' error flag stays false. The scan returns at the
// first failing span.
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

void write_trace_trajectory_summary_json(JsonWriter& w, std::span<const FoldedSpan> spans) {
  // Writes nothing for an empty list; the spans.front() call below needs at least one span.
  if (spans.empty()) return;
  TrajectoryTotals totals;
  // These pointers mark the first span that carries each external id. session_id is likewise taken
  // from the first span that has one and then stays fixed.
  const OptStr* external_trace_id = nullptr;
  const OptStr* external_session_id = nullptr;
  OptU64 session_id;
  for (const FoldedSpan& s : spans) {
    totals.add(s);
    if (external_trace_id == nullptr && s.fields.external_trace_id) external_trace_id = &s.fields.external_trace_id;
    if (external_session_id == nullptr && s.fields.external_session_id) {
      external_session_id = &s.fields.external_session_id;
    }
    if (!session_id) session_id = s.fields.session_id;
  }
  w.begin_object()
      .id("traceId", spans.front().trace_id)
      .opt_str("externalTraceId", external_trace_id ? *external_trace_id : OptStr())
      .opt_u64("sessionId", session_id)
      .opt_str("externalSessionId", external_session_id ? *external_session_id : OptStr())
      .plain_str("status", totals.error ? "error" : "ok")
      .u64("spanCount", totals.span_count)
      .u64("eventCount", totals.event_count);
  // The summed duration is a u128, so it goes out as a decimal string rather than a JSON number.
  write_u128_string(w, "durationNs", totals.duration_ns);
  totals.tokens.write_json_members(w);
  // Each row maps a JSON member to a stored attribute key. Values are written raw, so a missing
  // attribute appears as null.
  static const std::pair<std::string_view, std::string> kAttrs[] = {
      {"projectId", "project_id"}, {"taskFingerprint", "task_fingerprint"},
      {"loopId", "loop_id"},       {"skill", "skill"},
      {"mode", "mode"},            {"validationStatus", "validation_status"},
  };
  for (const auto& [member, key] : kAttrs) w.raw(member, first_attr(spans, key));
  w.str("signature", trajectory_signature(spans)).end_object();
}

// Used where a summary must outlive one writer, such as a group's saved examples.
std::string trace_trajectory_summary_json(std::span<const FoldedSpan> spans) {
  std::string out;
  JsonWriter w(out);
  write_trace_trajectory_summary_json(w, spans);
  return out;
}

// "index" is the zero-based position in the given order. "key" repeats the step key, so a client
// can line up steps with the pieces of the signature.
void write_trajectory_steps_json(JsonWriter& w, std::span<const FoldedSpan> spans) {
  w.begin_array();
  for (size_t i = 0; i < spans.size(); ++i) {
    const FoldedSpan& s = spans[i];
    const SpanFields& f = s.fields;
    w.begin_object()
        .u64("index", i)
        .id("spanId", s.span_id)
        .opt_str("externalSpanId", f.external_span_id)
        .opt_id("parentSpanId", f.parent_span_id)
        .plain_str("kind", trajectory_step_kind(s))
        .str("name", folded_name(s))
        .opt_str("spanName", f.span_name)
        .opt_str("displayName", f.display_name)
        .opt_str("agentName", f.agent_name)
        .opt_str("toolName", f.tool_name)
        .opt_str("model", f.model)
        .opt_u64("status", f.status ? OptU64(*f.status) : std::nullopt)
        .opt_u64("durationNs", f.duration_ns);
    write_token_members(w, f);
    w.str("key", trajectory_step_key(s)).end_object();
  }
  w.end_array();
}

std::string trajectory_steps_json(std::span<const FoldedSpan> spans) {
  std::string out;
  JsonWriter w(out);
  write_trajectory_steps_json(w, spans);
  return out;
}

// Summary and steps are written from the same span list in the same order, so the summary's
// signature matches the steps' keys one for one.
void write_trace_trajectory_json(JsonWriter& w, std::span<const FoldedSpan> spans) {
  w.begin_object().key("summary");
  write_trace_trajectory_summary_json(w, spans);
  w.key("steps");
  write_trajectory_steps_json(w, spans);
  w.end_object();
}

}  // namespace zr
