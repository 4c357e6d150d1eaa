// OTLP/JSON export reader: walks resourceSpans -> scopeSpans -> spans in
// document order and emits a start and an end WireRecord per span. Only the
// ids must be well formed (span ids present, every id exactly decodable);
// everything else degrades to absent.
#include "ingest/otlp.h"

#include <string>

#include "ingest/otlp_conventions.h"
#include "util/text_util.h"

namespace zr {

namespace {

constexpr uint8_t kOtlpStart = 1;
constexpr uint8_t kOtlpEnd = 2;

// Stands in for a missing attribute list, so the lookups run over nothing and return none.
const JsonArray kNoAttributes;

// The first member named `key` if it holds an array; otherwise none.
const JsonArray* array_member(const Json& obj, std::string_view key) {
  const Json* v = obj.get(key);
  return v != nullptr ? v->as_array() : nullptr;
}

std::optional<std::string> to_opt_string(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Trimmed text, absent when nothing is left.
std::optional<std::string> trimmed_non_empty(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  const std::string_view t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Absent stays absent. Text that is not chat-message JSON comes back unchanged from
// flatten_messages.
std::optional<std::string> flattened(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return flatten_messages(*v);
}

// Only ASCII letters change. Other bytes, including multi-byte UTF-8, are copied as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Leaves a target that already has text untouched, and leaves it absent when there are no pieces.
// Pieces "a","b" give "a\nb".
void join_into(std::optional<std::string>& target, const std::vector<std::string>& pieces) {
  if (target || pieces.empty()) return;
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += pieces[i];
  }
  target = std::move(joined);
}

// Fills input/output text that the span attributes left absent from the
// span's events, classified by event name (output tested first).
void event_text_fallback(const Json& span, SpanFields& f) {
  const JsonArray* events = array_member(span, "events");
  if (events == nullptr) return;
  std::vector<std::string> input_pieces;
  std::vector<std::string> output_pieces;
  for (const Json& event : *events) {
    // An event that is not an object, or has no attribute array, is read against the empty list.
    // It yields no text and is skipped.
    const JsonArray* attrs = event.is_nonempty_object() ? array_member(event, "attributes") : nullptr;
    if (attrs == nullptr) attrs = &kNoAttributes;
    // The keys are tried in this order, and the first one with a string value gives the text.
    const auto text = first_str(*attrs, {"gen_ai.prompt", "gen_ai.completion", "gen_ai.event.content", "content",
                                         "message"});
    if (!text) continue;
    const Json* name_value = event.get("name");
    const std::string name =
        name_value != nullptr && name_value->as_string() != nullptr ? ascii_lower(*name_value->as_string()) : "";
    // Output names are tested first, so "gen_ai.assistant.message" counts as output even though it
    // also contains "message". Events whose name matches neither list, or that have no string
    // name, add nothing.
    if (contains_any(name, {"completion", "assistant", "choice"})) {
      output_pieces.push_back(flatten_messages(*text));
    } else if (contains_any(name, {"prompt", "user", "system", "message"})) {
      input_pieces.push_back(flatten_messages(*text));
    }
  }
  join_into(f.input_text, input_pieces);
  join_into(f.output_text, output_pieces);
}

// Reads one span element and appends its start and end records.
Status read_span(const Json& span, std::vector<WireRecord>& out) {
  // A span that is not an object is refused with the same message as a missing trace id.
  if (!span.is_nonempty_object()) return Status::error("span 缺 traceId");
  const Json* trace = span.get_first_non_null({"traceId", "trace_id"});
  if (trace == nullptr || trace->as_string() == nullptr) return Status::error("span 缺 traceId");
  if (trace->lossy()) return Status::error(otlp_bad_id_message("traceId"));
  const Json* span_id = span.get_first_non_null({"spanId", "span_id"});
  if (span_id == nullptr || span_id->as_string() == nullptr) return Status::error("span 缺 spanId");
  if (span_id->lossy()) return Status::error(otlp_bad_id_message("spanId"));
  const std::string& trace_text = *trace->as_string();
  const std::string& span_text = *span_id->as_string();

  WireRecord start;
  // hex_low_u64 gives 0 for text that is not hex, but the raw text is still kept in the external
  // ids below.
  start.trace_id = hex_low_u64(trace_text);
  start.span_id = hex_low_u64(span_text);
  start.ext_span_id = span_text;
  start.fields.external_trace_id = trace_text;
  start.fields.external_span_id = span_text;
  const Json* parent = span.get_first_non_null({"parentSpanId", "parent_span_id"});
  // An empty parent string means no parent. It is tested before lossy, so an empty parent is never
  // an error.
  if (parent != nullptr && parent->as_string() != nullptr && !parent->as_string()->empty()) {
    if (parent->lossy()) return Status::error(otlp_bad_id_message("parentSpanId"));
    start.fields.parent_span_id = hex_low_u64(*parent->as_string());
    start.fields.external_parent_span_id = *parent->as_string();
  }

  // The end record shares the identity members; it is copied before the
  // start record gains its descriptive fields.
  WireRecord end = start;
  // seq 1 and 2 keep the start before the end when the two records share a timestamp.
  start.event_type = kOtlpStart;
  start.seq = 1;
  end.event_type = kOtlpEnd;
  end.seq = 2;

  const Json* start_v = span.get_first_non_null({"startTimeUnixNano", "start_time_unix_nano"});
  const Json* end_v = span.get_first_non_null({"endTimeUnixNano", "end_time_unix_nano"});
  // A missing start time gives 0. A missing or unreadable end time takes the start time, which
  // makes the duration 0.
  const int64_t start_ns = (start_v ? start_v->as_i64() : std::nullopt).value_or(0);
  const int64_t end_ns = (end_v ? end_v->as_i64() : std::nullopt).value_or(start_ns);
  start.ts = start_ns;
  end.ts = end_ns;
  // Unsigned subtraction is exact whenever end > start, even across the
  // whole i64 range, where the signed difference would overflow.
  end.fields.duration_ns =
      end_ns > start_ns ? static_cast<uint64_t>(end_ns) - static_cast<uint64_t>(start_ns) : uint64_t{0};

  const Json* status = span.get("status");
  if (status != nullptr && status->is_nonempty_object()) {
    const Json* code = status->get("code");
    const auto n = code != nullptr ? code->as_u64() : std::nullopt;
    // Only OTLP codes 1 and 2 set a status, as 0 and 1. An absent code, or any other code, leaves
    // the end record's status unset.
    if (n == 1u) end.fields.status = 0;
    if (n == 2u) end.fields.status = 1;
  }

  // Every descriptive field goes on the start record only. The end record carries just status and
  // duration.
  SpanFields& f = start.fields;
  const Json* name = span.get("name");
  // A name that is only white space stays absent.
  if (name != nullptr && name->as_string() != nullptr) f.span_name = trimmed_non_empty(*name->as_string());

  const JsonArray* attrs_ptr = array_member(span, "attributes");
  const JsonArray& attrs = attrs_ptr != nullptr ? *attrs_ptr : kNoAttributes;
  // first_str returns a view into the parsed document, so each value is copied into an owned
  // string.
  f.model = to_opt_string(first_str(attrs, {"gen_ai.request.model", "gen_ai.response.model", "llm.model_name"}));
  f.input_tokens =
      first_u64(attrs, {"gen_ai.usage.input_tokens", "gen_ai.usage.prompt_tokens", "llm.token_count.prompt"});
  f.output_tokens = first_u64(
      attrs, {"gen_ai.usage.output_tokens", "gen_ai.usage.completion_tokens", "llm.token_count.completion"});
  f.cache_read_tokens = first_u64(attrs, {"gen_ai.usage.cache_read.input_tokens"});
  f.cache_write_tokens = first_u64(attrs, {"gen_ai.usage.cache_creation.input_tokens"});
  f.agent_name = to_opt_string(first_str(attrs, {"gen_ai.agent.name", "agent.name"}));
  f.tool_name = to_opt_string(first_str(attrs, {"gen_ai.tool.name", "tool.name"}));
  f.display_name = trimmed_non_empty(first_str(attrs, {"zarnith.display_name"}));
  f.input_text = flattened(first_str(attrs, {"input.value", "gen_ai.prompt"}));
  f.output_text = flattened(first_str(attrs, {"output.value", "gen_ai.completion"}));
  // A number is taken as it is and a string goes through the id rule. A lossy string fails this
  // span, and with it the whole body.
  ASSIGN_OR_RETURN(f.session_id, first_session_id(attrs, {"zarnith.session_id", "session.id",
                                                          "gen_ai.conversation.id", "session_id"}));
  // The external session id is an id as well, also when the session itself
  // was given as a number.
  const auto session_text =
      first_str_attr(attrs, {"zarnith.session_id", "session.id", "gen_ai.conversation.id", "session_id"});
  if (session_text) {
    if (session_text->value->lossy()) return Status::error(otlp_bad_id_message(session_text->key));
    f.external_session_id = *session_text->value->as_string();
  }
  // The order sets precedence. The reader's own keys come first, then the convention forms, then
  // the event text. Each step only fills what is still absent.
  fill_convention_texts(attrs, f);
  if (!f.input_text || !f.output_text) event_text_fallback(span, f);

  // Start before end, so the output is pairs in document order.
  out.push_back(std::move(start));
  out.push_back(std::move(end));
  return Status::ok();
}

}  // namespace

// The root must be an object with resourceSpans. If resourceSpans is not an array, the result is
// an empty list rather than an error.
Result<std::vector<WireRecord>> parse_otlp_traces(std::string_view body) {
  auto parsed = Json::parse(body);
  if (!parsed) return parsed.status();
  const Json& root = *parsed;
  const Json* resource_spans =
      root.is_nonempty_object() ? root.get_first_non_null({"resourceSpans", "resource_spans"}) : nullptr;
  if (resource_spans == nullptr) return Result<std::vector<WireRecord>>::error("缺 resourceSpans");

  std::vector<WireRecord> records;
  const JsonArray* resources = resource_spans->as_array();
  if (resources == nullptr) return records;
  for (const Json& resource : *resources) {
    // Resources, scopes and span lists that are malformed are skipped silently. Only a bad span
    // stops the walk.
    if (!resource.is_nonempty_object()) continue;
    const Json* scope_spans = resource.get_first_non_null({"scopeSpans", "scope_spans"});
    const JsonArray* scopes = scope_spans != nullptr ? scope_spans->as_array() : nullptr;
    if (scopes == nullptr) continue;
    for (const Json& scope : *scopes) {
      if (!scope.is_nonempty_object()) continue;
      const JsonArray* spans = array_member(scope, "spans");
      if (spans == nullptr) continue;
      for (const Json& span : *spans) {
        // The first failing span returns its error, and the records already read are dropped with
        // it.
        RETURN_IF_ERROR(read_span(span, records));
      }
    }
  }
  return records;
}

Result<std::vector<WalRecord>> otlp_wal_records_for_tenant(std::string_view body, std::optional<uint64_t> tenant) {
  auto records = parse_otlp_traces(body);
  if (!records) return records.status();
  // The tenant overwrites every record's tenant_id, even when it is nullopt.
  stamp_tenant(*records, tenant);
  return into_wal_records(std::move(records).value());
}

}  // namespace zr
