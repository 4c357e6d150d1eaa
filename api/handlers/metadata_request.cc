// Request reading for the annotation and dataset-link routes; see
// metadata_request.h.
#include "api/handlers/metadata_request.h"

#include <algorithm>

#include "core/ids.h"
#include "json/json_write.h"

namespace zr {

// Order matters: collect_metadata_attr_map walks this table top to bottom with insert_or_assign,
// so when a body carries both project_id and projectId, the camelCase key (listed second) wins.
const AttrShortcut kAttrShortcuts[24] = {
    {"project_id", "project_id"},
    {"projectId", "project_id"},
    {"external_run_id", "external_run_id"},
    {"externalRunId", "external_run_id"},
    {"skill", "skill"},
    {"mode", "mode"},
    {"call_site", "call_site"},
    {"callSite", "call_site"},
    {"task_fingerprint", "task_fingerprint"},
    {"taskFingerprint", "task_fingerprint"},
    {"loop_id", "loop_id"},
    {"loopId", "loop_id"},
    {"harness_version", "harness_version"},
    {"harnessVersion", "harness_version"},
    {"validation_status", "validation_status"},
    {"validationStatus", "validation_status"},
    {"review_status", "review_status"},
    {"reviewStatus", "review_status"},
    {"eval_status", "eval_status"},
    {"evalStatus", "eval_status"},
    {"path_memory_id", "path_memory_id"},
    {"pathMemoryId", "path_memory_id"},
    {"phase", "phase"},
    {"validator", "validator"},
};

// This is a linear, exact, case-sensitive scan, so "ProjectId" or "project-id" gives nullopt.
std::optional<std::string_view> attr_shortcut_name(std::string_view key) {
  for (const AttrShortcut& s : kAttrShortcuts) {
    if (s.key == key) return s.stored;
  }
  return std::nullopt;
}

StringMap collect_metadata_attr_map(const Json& body) {
  StringMap attrs;
  if (!body.is_object()) return attrs;
  for (const AttrShortcut& s : kAttrShortcuts) {
    // Null members are skipped like missing ones. A string "fast" is stored as its compact JSON
    // text, quotes included, and a number 3 as 3.
    if (const Json* v = body.get_non_null(s.key)) attrs.insert_or_assign(std::string(s.stored), v->to_compact_json());
  }
  // This runs after the shortcuts, so {"mode":"a","attrs":{"mode":"b"}} stores mode as "b". An
  // "attrs" that is not an object is ignored.
  if (const Json* given = body.get("attrs"); given != nullptr && given->is_object()) {
    for (const auto& [key, value] : *given->as_object()) attrs.insert_or_assign(key, value.to_compact_json());
  }
  return attrs;
}

std::optional<IdWithExternal> json_id_with_external(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::string* s = value->as_string()) return IdWithExternal{id_from_text(*s), *s};
  // A number counts only when its text parses as an unsigned decimal, and it is never passed to
  // id_from_text. Its own text becomes the external id.
  if (auto text = value->number_text()) {
    if (auto id = parse_u64_decimal(*text)) return IdWithExternal{*id, std::string(*text)};
  }
  return std::nullopt;
}

std::optional<uint32_t> json_score(const Json* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<std::string_view> text;
  if (const std::string* s = value->as_string()) {
    text = *s;
  } else {
    text = value->number_text();
  }
  if (!text) return std::nullopt;
  auto n = parse_u64_decimal(*text);
  if (!n) return std::nullopt;
  // Quoted and bare numbers share one parse, so "7" and 7 both give 7, and 5000000000 gives
  // 4294967295.
  return static_cast<uint32_t>(std::min<uint64_t>(*n, UINT32_MAX));
}

std::optional<std::string> json_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Nothing is converted: a number or boolean yields nullopt.
  if (const std::string* s = value->as_string()) return *s;
  return std::nullopt;
}

std::optional<uint64_t> parse_annotation_path_id(std::string_view text) { return parse_u64_decimal(text); }

bool apply_shared_list_pair(std::string_view key, std::string_view value, CursorLimit& page, StringMap& conditions) {
  if (key == "limit") {
    // The limit is reset first, so an unparsable value falls back to the default instead of
    // keeping an earlier limit. "0" becomes 1, and anything above kMaxPageLimit is capped.
    page.limit = kDefaultPageLimit;
    if (auto n = parse_u64_decimal(value)) page.limit = std::max<uint64_t>(1, std::min(*n, kMaxPageLimit));
    return true;
  }
  if (key == "cursor" || key == "offset") {
    // "cursor" and "offset" set the same field, and the later pair wins. A bad value restarts at
    // 0.
    page.cursor = parse_u64_decimal(value).value_or(0);
    return true;
  }
  if (key == "attrs") {
    auto parsed = Json::parse(value);
    // Malformed or non-object JSON adds nothing, yet the key still counts as handled.
    if (parsed.is_ok() && parsed->is_object()) {
      for (const auto& [k, v] : *parsed->as_object()) conditions.insert_or_assign(k, v.to_compact_json());
    }
    return true;
  }
  if (auto stored = attr_shortcut_name(key)) {
    // The value is wrapped as a JSON string to match what collect_metadata_attr_map stores for a
    // string member: mode=fast becomes "fast" with its quotes.
    std::string quoted = "\"";
    append_json_escaped(quoted, value);
    quoted.push_back('"');
    conditions.insert_or_assign(std::string(*stored), std::move(quoted));
    return true;
  }
  return false;
}

}  // namespace zr
