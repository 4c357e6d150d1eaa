// Wire batch parsing: one pass over each element's members collects the
// first occurrence of every known key, then the required members are checked
// in their fixed order and the optional ones read leniently (anything that is
// missing, null, of the wrong type or unparsable is simply absent). Texts are
// moved out of the parsed document instead of copied.
#include "ingest/wire_batch.h"

#include <array>
#include <utility>

#include "core/ids.h"
#include "util/run_beside.h"
#include "json/json.h"
#include "util/text_util.h"

namespace zr {

namespace {

enum Slot : uint8_t {
  kTraceId, kSpanId, kTs, kSeq, kEventType, kExtSpanId, kParentSpanId, kSessionId,
  kStatus, kDurationNs, kInputTokens, kOutputTokens, kCacheReadTokens, kCacheReadTokensCamel,
  kCacheWriteTokens, kCacheWriteTokensCamel, kTenantId, kExternalTraceId, kExternalSpanId,
  kExternalParentSpanId, kExternalSessionId, kSpanName, kDisplayName, kAgentName, kToolName,
  kModel, kInputText, kOutputText, kLogs, kAttrs, kSlotCount
};

constexpr std::array<std::string_view, kSlotCount> kSlotKeys = {
    "trace_id", "span_id", "ts", "seq", "event_type", "ext_span_id", "parent_span_id", "session_id",
    "status", "duration_ns", "input_tokens", "output_tokens", "cache_read_tokens", "cacheReadTokens",
    "cache_write_tokens", "cacheWriteTokens", "tenant_id", "external_trace_id", "external_span_id",
    "external_parent_span_id", "external_session_id", "span_name", "display_name", "agent_name",
    "tool_name", "model", "input_text", "output_text", "logs", "attrs"};

int slot_of(std::string_view key) {
  for (size_t i = 0; i < kSlotKeys.size(); ++i) {
    if (kSlotKeys[i].size() == key.size() && kSlotKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

using Slots = std::array<Json*, kSlotCount>;

// An id and the text it came from (the number's digits or the string).
struct IdText {
  uint64_t id;
  std::string_view text;
};

// A string the reader could not decode exactly (not UTF-8, lone surrogate):
// as an id it would be stored under a text no request can spell.
bool lossy_id(const Json* v) { return v != nullptr && v->lossy(); }

// Number with unsigned decimal text, or any exactly decoded string (id rule).
std::optional<IdText> parse_id_value(const Json* v) {
  if (v == nullptr || v->lossy()) return std::nullopt;
  if (auto digits = v->number_text()) {
    if (auto n = parse_u64_decimal(*digits)) return IdText{*n, *digits};
    return std::nullopt;
  }
  if (const std::string* s = v->as_string()) return IdText{id_from_text(*s), *s};
  return std::nullopt;
}

std::optional<uint64_t> opt_u64(const Json* v) { return v ? v->as_u64() : std::nullopt; }

std::optional<uint64_t> opt_u64_either(const Slots& s, Slot a, Slot b) {
  if (auto v = opt_u64(s[a])) return v;
  return opt_u64(s[b]);
}

std::optional<std::string> take_opt_str(Json* v) {
  if (v == nullptr) return std::nullopt;
  std::string* s = v->as_string();
  if (s == nullptr) return std::nullopt;
  return std::move(*s);
}

std::string bad_field(size_t index, std::string_view key) {
  return "第" + std::to_string(index) + "条缺/坏字段 " + std::string(key);
}

Result<WireRecord> read_record(Json& element, size_t index) {
  Slots s{};
  if (JsonObject* obj = element.as_object()) {
    for (JsonMember& m : *obj) {
      const int slot = slot_of(m.first);
      if (slot >= 0 && s[slot] == nullptr) s[slot] = &m.second;  // first member wins
    }
  } else {
    return Result<WireRecord>::error(bad_field(index, "trace_id"));
  }

  WireRecord r;
  SpanFields& f = r.fields;
  const auto trace = parse_id_value(s[kTraceId]);
  if (!trace) return Result<WireRecord>::error(bad_field(index, "trace_id"));
  const auto span = parse_id_value(s[kSpanId]);
  if (!span) return Result<WireRecord>::error(bad_field(index, "span_id"));
  r.trace_id = trace->id;
  r.span_id = span->id;
  // Optional ids that are not valid are absent, but a lossy one is refused.
  if (lossy_id(s[kParentSpanId])) return Result<WireRecord>::error(bad_field(index, "parent_span_id"));
  if (lossy_id(s[kSessionId])) return Result<WireRecord>::error(bad_field(index, "session_id"));
  const auto parent = parse_id_value(s[kParentSpanId]);
  const auto session = parse_id_value(s[kSessionId]);

  const auto ts = s[kTs] ? s[kTs]->as_i64() : std::nullopt;
  if (!ts) return Result<WireRecord>::error(bad_field(index, "ts"));
  r.ts = *ts;
  const auto seq = opt_u64(s[kSeq]);
  if (!seq) return Result<WireRecord>::error(bad_field(index, "seq"));
  r.seq = *seq;
  const auto event_type = opt_u64(s[kEventType]);
  if (!event_type) return Result<WireRecord>::error(bad_field(index, "event_type"));
  r.event_type = static_cast<uint8_t>(*event_type & 0xFF);
  if (s[kExtSpanId] == nullptr || !s[kExtSpanId]->is_string()) {
    return Result<WireRecord>::error("第" + std::to_string(index) + "条缺 ext_span_id");
  }
  // The event key and the external ids are ids too: a lossy one would merge
  // distinct events under one key or show an id no request can spell.
  for (Slot slot : {kExtSpanId, kExternalTraceId, kExternalSpanId, kExternalParentSpanId, kExternalSessionId}) {
    if (lossy_id(s[slot])) return Result<WireRecord>::error(bad_field(index, kSlotKeys[slot]));
  }

  // The id texts view strings still inside the document: read them into the
  // external defaults before anything is moved out.
  f.external_trace_id = take_opt_str(s[kExternalTraceId]);
  if (!f.external_trace_id) f.external_trace_id = std::string(trace->text);
  f.external_span_id = take_opt_str(s[kExternalSpanId]);
  if (!f.external_span_id) f.external_span_id = std::string(span->text);
  if (parent) {
    f.parent_span_id = parent->id;
    f.external_parent_span_id = take_opt_str(s[kExternalParentSpanId]);
    if (!f.external_parent_span_id) f.external_parent_span_id = std::string(parent->text);
  } else {
    f.external_parent_span_id = take_opt_str(s[kExternalParentSpanId]);
  }
  if (session) {
    f.session_id = session->id;
    f.external_session_id = take_opt_str(s[kExternalSessionId]);
    if (!f.external_session_id) f.external_session_id = std::string(session->text);
  } else {
    f.external_session_id = take_opt_str(s[kExternalSessionId]);
  }
  r.ext_span_id = std::move(*s[kExtSpanId]->as_string());

  if (auto status = opt_u64(s[kStatus])) f.status = static_cast<uint8_t>(*status & 0xFF);
  f.duration_ns = opt_u64(s[kDurationNs]);
  f.input_tokens = opt_u64(s[kInputTokens]);
  f.output_tokens = opt_u64(s[kOutputTokens]);
  f.cache_read_tokens = opt_u64_either(s, kCacheReadTokens, kCacheReadTokensCamel);
  f.cache_write_tokens = opt_u64_either(s, kCacheWriteTokens, kCacheWriteTokensCamel);
  f.tenant_id = opt_u64(s[kTenantId]);
  f.span_name = take_opt_str(s[kSpanName]);
  if (auto display = take_opt_str(s[kDisplayName])) {
    const std::string_view trimmed = trim_white_space(*display);
    if (trimmed.size() == display->size()) {
      if (!display->empty()) f.display_name = std::move(*display);
    } else if (!trimmed.empty()) {
      f.display_name = std::string(trimmed);
    }
  }
  f.agent_name = take_opt_str(s[kAgentName]);
  f.tool_name = take_opt_str(s[kToolName]);
  f.model = take_opt_str(s[kModel]);
  f.input_text = take_opt_str(s[kInputText]);
  f.output_text = take_opt_str(s[kOutputText]);
  if (s[kLogs] != nullptr) {
    if (JsonArray* logs = s[kLogs]->as_array()) {
      for (Json& line : *logs) {
        if (std::string* text = line.as_string()) f.logs.push_back(std::move(*text));
      }
    }
  }
  if (s[kAttrs] != nullptr) {
    if (JsonObject* attrs = s[kAttrs]->as_object()) {
      for (JsonMember& m : *attrs) {
        f.attrs.insert_or_assign(std::move(m.first), m.second.to_compact_json());  // later wins
      }
    }
  }
  return r;
}

}  // namespace

WalRecord WireRecord::into_wal_record() && {
  return WalRecord{trace_id, span_id, ts, std::move(ext_span_id), seq, EventType::from_input(event_type),
                   std::move(fields)};
}

WalRecord WireRecord::into_wal_record() const& { return WireRecord(*this).into_wal_record(); }

namespace {

// Bodies this long are parsed in two halves on two threads.
constexpr size_t kSplitParseMin = 64 * 1024;

// The offset of a comma between two top-level elements of the array `body`,
// the first one past its middle; nothing when none is found or the body does
// not start like an array. A guess only: the halves it gives are parsed and
// checked before they are trusted.
std::optional<size_t> middle_element_boundary(std::string_view body) {
  const size_t n = body.size();
  size_t i = body.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos || body[i] != '[') return std::nullopt;
  size_t depth = 0;  // nesting inside the current element
  for (++i; i < n; ++i) {
    const char c = body[i];
    if (c == '"') {
      for (++i; i < n && body[i] != '"'; ++i) {
        if (body[i] == '\\') ++i;
      }
      if (i >= n) return std::nullopt;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (c == ',' && depth == 0 && i >= n / 2) {
      return i;
    }
  }
  return std::nullopt;
}

Result<std::vector<WireRecord>> parse_whole_batch(std::string_view body) {
  auto parsed = Json::parse(body);
  if (!parsed) return parsed.status();
  JsonArray* elements = parsed->as_array();
  if (elements == nullptr) return Result<std::vector<WireRecord>>::error("顶层必须是数组");
  std::vector<WireRecord> records;
  records.reserve(elements->size());
  for (size_t i = 0; i < elements->size(); ++i) {
    auto record = read_record((*elements)[i], i);
    if (!record) return record.status();
    records.push_back(std::move(record).value());
  }
  return records;
}

}  // namespace

Result<std::vector<WireRecord>> parse_wire_batch(std::string_view body) {
  // A large body is cut at a top-level comma into "[a...]" and "[...z]",
  // parsed on two threads. When both halves are arrays with at least one
  // element, the whole body is exactly their elements in order; any other
  // outcome is parsed again whole, which gives the one exact message.
  if (body.size() >= kSplitParseMin) {
    if (std::optional<size_t> cut = middle_element_boundary(body)) {
      std::string first(body.substr(0, *cut));
      first.push_back(']');
      std::string second = "[";
      second.append(body.substr(*cut + 1));
      std::optional<Result<std::vector<WireRecord>>> a, b;
      run_beside(true, [&] { b = parse_whole_batch(second); }, [&] { a = parse_whole_batch(first); });
      if (a->is_ok() && b->is_ok() && !(*a)->empty() && !(*b)->empty()) {
        std::vector<WireRecord> records = std::move(*a).value();
        records.reserve(records.size() + (*b)->size());
        for (WireRecord& r : **b) records.push_back(std::move(r));
        return records;
      }
    }
  }
  return parse_whole_batch(body);
}

void stamp_tenant(std::vector<WireRecord>& records, std::optional<uint64_t> tenant) {
  for (WireRecord& r : records) r.fields.tenant_id = tenant;
}

std::vector<WalRecord> into_wal_records(std::vector<WireRecord>&& records) {
  std::vector<WalRecord> out;
  out.reserve(records.size());
  for (WireRecord& r : records) out.push_back(std::move(r).into_wal_record());
  records.clear();
  return out;
}

Result<std::vector<WalRecord>> wire_wal_records_for_tenant(std::string_view body, std::optional<uint64_t> tenant) {
  auto records = parse_wire_batch(body);
  if (!records) return records.status();
  stamp_tenant(*records, tenant);
  return into_wal_records(std::move(records).value());
}

}  // namespace zr
