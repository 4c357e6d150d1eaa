// Group keys of the aggregate and storage-statistics views: the group-by
// fields a request names and the value text a span has for each of them.
// A group key is the list of a span's value texts, in field order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fold.h"
#include "json/json.h"
#include "json/json_writer.h"
#include "sidecars/trace_rollup_view.h"

namespace zr {

// The first present non-null member among "groupBy", "group_by" and "by" of
// a body object: a string split at ','; an array's string elements (others
// skipped); any other value nothing. Each piece is normalised
// (normalize_group_key); empty pieces and repeats are dropped, the rest kept
// in order of first appearance. Empty for a body that is not an object.
std::vector<std::string> group_by_fields_optional(const Json& body);

// One group-by field, resolved once per request.
class GroupField {
 public:
  explicit GroupField(std::string name);

  const std::string& name() const { return name_; }
  // Appends the span's value text: "model", "tool_name", "agent_name" the
  // quoted escaped text or null; "status" the number or null; "span_id",
  // "trace_id" the decimal id; "session_id" the decimal id or null; any other
  // name the span attribute of that name as stored (compact JSON) or null.
  void append_value(std::string& out, const FoldedSpan& span) const;
  // The same for a rollup row, which gives the value text its span would.
  void append_value(std::string& out, const RollupRowView& row) const;

 private:
  enum class Kind : uint8_t { kModel, kToolName, kAgentName, kStatus, kSpanId, kTraceId, kSessionId, kAttr };
  std::string name_;
  Kind kind_;
};

std::vector<GroupField> resolve_group_fields(const std::vector<std::string>& names);

// The value text of one field for one span.
std::string span_group_value_json(const FoldedSpan& span, std::string_view field);

// A group key as one string for hashing: each value text preceded by its
// length (4 bytes), so two keys are equal exactly when their value lists
// are, whatever bytes the values hold.
void append_group_key(std::string& out, const std::vector<GroupField>& fields, const FoldedSpan& span);
void append_group_key(std::string& out, const std::vector<GroupField>& fields, const RollupRowView& row);
// The value texts of a key written by append_group_key.
std::vector<std::string> split_group_key(std::string_view joined);

// The "key" object of a bucket: {"field":value,...} in field order, each
// name quoted and escaped and each value text unchanged; {} without fields.
void write_group_key_json(JsonWriter& w, const std::vector<GroupField>& fields,
                          const std::vector<std::string>& values);
void append_group_key_json(std::string& out, const std::vector<GroupField>& fields,
                           const std::vector<std::string>& values);

// The "groupBy" member: the names, each quoted and escaped, as an array.
void write_group_by_json(JsonWriter& w, const std::vector<GroupField>& fields);

}  // namespace zr
