// ConsoleSpan construction and its words; see console_span.h.
#include "api/handlers/console_span.h"

#include <utility>

#include "console/console_session.h"
#include "json/json_writer.h"

namespace zr {

namespace {

// Moves or copies every member of the folded span's fields, depending on the
// value category of `fields`.
template <typename Fields>
ConsoleSpan build(uint64_t span_id, Fields&& fields, bool has_start, bool has_end, uint64_t start_ns) {
  ConsoleSpan c;
  c.span_id = span_id;
  c.start_ns = start_ns;
  c.parent_span_id = fields.parent_span_id;
  c.cache_read_tokens = fields.cache_read_tokens;
  c.cache_write_tokens = fields.cache_write_tokens;
  // A missing duration or token count becomes 0. The cache counts stay optional so is_llm can tell
  // a reported zero from no report.
  c.duration_ns = fields.duration_ns.value_or(0);
  c.input_tokens = fields.input_tokens.value_or(0);
  c.output_tokens = fields.output_tokens.value_or(0);
  // A status of 0 and an absent status both count as no error.
  c.error = fields.status.has_value() && *fields.status != 0;
  c.started = has_start;
  c.ended = has_end;

  const std::string id_text = std::to_string(span_id);
  // The first match wins: a span with both a tool name and a model becomes kind "tool" named after
  // the tool, and a span with only a model is "llm".
  if (fields.tool_name) {
    c.name = *fields.tool_name;
    c.actor_id = "tool:" + *fields.tool_name;
    c.kind = "tool";
  } else if (fields.agent_name) {
    c.name = *fields.agent_name;
    c.actor_id = "agent:" + *fields.agent_name;
    c.kind = "agent";
  } else if (!fields.model) {
    c.name = "span " + id_text;
    c.actor_id = "span:" + id_text;
    c.kind = "other";
  } else {
    c.name = *fields.model;
    c.actor_id = "model:" + *fields.model;
    c.kind = "llm";
  }

  // name and actor_id were built from tool_name, agent_name and model above. They must come first,
  // because these moves can leave those members empty when `fields` is an rvalue.
  c.external_trace_id = std::forward<Fields>(fields).external_trace_id;
  c.external_span_id = std::forward<Fields>(fields).external_span_id;
  c.external_parent_span_id = std::forward<Fields>(fields).external_parent_span_id;
  c.external_session_id = std::forward<Fields>(fields).external_session_id;
  c.span_name = std::forward<Fields>(fields).span_name;
  c.display_name = std::forward<Fields>(fields).display_name;
  c.agent_name = std::forward<Fields>(fields).agent_name;
  c.tool_name = std::forward<Fields>(fields).tool_name;
  c.model = std::forward<Fields>(fields).model;
  c.input_text = std::forward<Fields>(fields).input_text;
  c.output_text = std::forward<Fields>(fields).output_text;
  c.attrs = std::forward<Fields>(fields).attrs;
  return c;
}

}  // namespace

const char* ConsoleSpan::status_word() const {
  if (error) return "error";
  // Error outranks the lifecycle, so an erred running span still reads "error".
  if (started) return ended ? "ok" : "run";
  return "incomplete";
}

const char* ConsoleSpan::lifecycle() const {
  if (started) return ended ? "completed" : "running";
  // A span that ended without a recorded start is "orphan_end".
  return ended ? "orphan_end" : "incomplete";
}

// Only input and output tokens are priced; cache token counts add nothing to the cost.
double ConsoleSpan::cost() const { return console_token_cost(input_tokens, output_tokens); }

bool ConsoleSpan::is_llm() const {
  // A reported cache count makes a span count as LLM even when it is zero.
  return model.has_value() || input_tokens != 0 || output_tokens != 0 || cache_read_tokens.has_value() ||
         cache_write_tokens.has_value();
}

ConsoleSpan console_span_from_folded(const FoldedSpan& span, uint64_t start_ns) {
  return build(span.span_id, span.fields, span.has_start, span.has_end, start_ns);
}

ConsoleSpan console_span_from_folded(FoldedSpan&& span, uint64_t start_ns) {
  // Only `fields` is moved, so has_start and has_end are still read from the intact span.
  return build(span.span_id, std::move(span.fields), span.has_start, span.has_end, start_ns);
}

// Always writes kCostDecimals digits after the point, so costs line up across spans.
void append_cost(std::string& out, double cost) { JsonWriter(out).fixed(cost, kCostDecimals); }

}  // namespace zr
