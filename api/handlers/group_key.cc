// Group-by fields and group key texts; see group_key.h.
#include "api/handlers/group_key.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "console/sessions_page.h"

namespace zr {
namespace {

// Appends the normalised piece unless it is empty or already listed.
void add_field(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::string_view piece) {
  // Duplicates are judged after normalisation, so two spellings that normalise to the same name
  // keep only the first one.
  std::string name = normalize_group_key(piece);
  if (name.empty() || !seen.insert(name).second) return;
  out.push_back(std::move(name));
}

}  // namespace

std::vector<std::string> group_by_fields_optional(const Json& body) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // A body that is not an object, or that has none of the three members, yields an empty list.
  const Json* v = body.is_object() ? body.get_first_non_null({"groupBy", "group_by", "by"}) : nullptr;
  if (v == nullptr) return out;
  if (const std::string* s = v->as_string()) {
    std::string_view rest = *s;
    // Splits at every comma; substr with npos takes the remainder. For "a,,b," the pieces are "a",
    // "", "b", "" and only a and b are kept.
    while (true) {
      const size_t comma = rest.find(',');
      add_field(out, seen, rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (const JsonArray* items = v->as_array()) {
    for (const Json& item : *items) {
      // Array elements that are not strings are skipped without error.
      if (const std::string* s = item.as_string()) add_field(out, seen, *s);
    }
  }
  return out;
}

// Starts as an attribute lookup, and switches to a built-in kind only when the name exactly equals
// one of the seven names in the table.
GroupField::GroupField(std::string name) : name_(std::move(name)), kind_(Kind::kAttr) {
  static constexpr std::pair<std::string_view, Kind> kKinds[] = {
      {"model", Kind::kModel},     {"tool_name", Kind::kToolName}, {"agent_name", Kind::kAgentName},
      {"status", Kind::kStatus},   {"span_id", Kind::kSpanId},     {"trace_id", Kind::kTraceId},
      {"session_id", Kind::kSessionId},
  };
  for (const auto& [n, k] : kKinds) {
    if (name_ == n) kind_ = k;
  }
}

// Writes exactly one JSON value. An absent optional field becomes null, so every field contributes
// a value text.
void GroupField::append_value(std::string& out, const FoldedSpan& span) const {
  const SpanFields& f = span.fields;
  JsonWriter w(out);  // one value
  switch (kind_) {
    case Kind::kModel:
      w.opt_str(f.model);
      return;
    case Kind::kToolName:
      w.opt_str(f.tool_name);
      return;
    case Kind::kAgentName:
      w.opt_str(f.agent_name);
      return;
    case Kind::kStatus:
      w.opt_u64(f.status ? OptU64(*f.status) : std::nullopt);
      return;
    case Kind::kSpanId:
      w.u64(span.span_id);
      return;
    case Kind::kTraceId:
      w.u64(span.trace_id);
      return;
    case Kind::kSessionId:
      w.opt_u64(f.session_id);
      return;
    case Kind::kAttr: {
      auto it = f.attrs.find(name_);
      // Attribute values are already stored as compact JSON, so they are written raw. A missing
      // attribute is written as the literal null.
      w.raw(it == f.attrs.end() ? std::string_view("null") : std::string_view(it->second));
      return;
    }
  }
}

void GroupField::append_value(std::string& out, const RollupRowView& row) const {
  JsonWriter w(out);  // one value
  switch (kind_) {
    case Kind::kModel:
      w.opt_str(row.model);
      return;
    case Kind::kToolName:
      w.opt_str(row.tool_name);
      return;
    case Kind::kAgentName:
      w.opt_str(row.agent_name);
      return;
    case Kind::kStatus:
      w.opt_u64(row.status ? OptU64(*row.status) : std::nullopt);
      return;
    case Kind::kSpanId:
      w.u64(row.span_id);
      return;
    case Kind::kTraceId:
      w.u64(row.trace_id);
      return;
    case Kind::kSessionId:
      w.opt_u64(row.session_id);
      return;
    case Kind::kAttr: {
      // Mirrors the span overload so that a rollup row and its span produce identical key bytes.
      const RollupRowView::OptView value = row.attr(name_);
      w.raw(value ? *value : std::string_view("null"));
      return;
    }
  }
}

std::vector<GroupField> resolve_group_fields(const std::vector<std::string>& names) {
  std::vector<GroupField> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.emplace_back(n);
  return out;
}

std::string span_group_value_json(const FoldedSpan& span, std::string_view field) {
  std::string out;
  GroupField(std::string(field)).append_value(out, span);
  return out;
}

namespace {

// Reserves a 4-byte length slot, appends the value, then fills the slot with the value's byte
// count in native byte order. For example, "gpt" (5 bytes with quotes) followed by null (4 bytes)
// gives 4+5+4+4 = 17 bytes.
template <typename Span>
void append_group_key_of(std::string& out, const std::vector<GroupField>& fields, const Span& span) {
  for (const GroupField& field : fields) {
    const size_t at = out.size();
    out.append(4, '\0');
    field.append_value(out, span);
    // The length can only be known once the value has been appended, which is why the slot is
    // patched afterwards.
    const uint32_t n = static_cast<uint32_t>(out.size() - at - 4);
    std::memcpy(out.data() + at, &n, 4);
  }
}

}  // namespace

void append_group_key(std::string& out, const std::vector<GroupField>& fields, const FoldedSpan& span) {
  append_group_key_of(out, fields, span);
}

void append_group_key(std::string& out, const std::vector<GroupField>& fields, const RollupRowView& row) {
  append_group_key_of(out, fields, row);
}

std::vector<std::string> split_group_key(std::string_view joined) {
  std::vector<std::string> out;
  // Reads the prefixes with the same native byte order used when writing. A leftover tail shorter
  // than 4 bytes is ignored, and a length larger than what remains is clamped, so a truncated key
  // yields a short final value instead of reading past the end.
  while (joined.size() >= 4) {
    uint32_t n = 0;
    std::memcpy(&n, joined.data(), 4);
    joined.remove_prefix(4);
    n = static_cast<uint32_t>(std::min<size_t>(n, joined.size()));
    out.emplace_back(joined.substr(0, n));
    joined.remove_prefix(n);
  }
  return out;
}

void write_group_key_json(JsonWriter& w, const std::vector<GroupField>& fields,
                          const std::vector<std::string>& values) {
  w.begin_object();
  // Pairs names with values up to the shorter of the two lists, so any extra values or fields are
  // dropped.
  for (size_t i = 0; i < fields.size() && i < values.size(); ++i) w.raw(fields[i].name(), values[i]);
  w.end_object();
}

void append_group_key_json(std::string& out, const std::vector<GroupField>& fields,
                           const std::vector<std::string>& values) {
  JsonWriter w(out);
  write_group_key_json(w, fields, values);
}

void write_group_by_json(JsonWriter& w, const std::vector<GroupField>& fields) {
  // Field names are written in resolution order, matching the order of the key objects.
  w.begin_array("groupBy");
  for (const GroupField& f : fields) w.str(f.name());
  w.end_array();
}

}  // namespace zr
