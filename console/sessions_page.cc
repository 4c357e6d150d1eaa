// GET /v1/sessions: query parsing and page rendering; see sessions_page.h.
#include "console/sessions_page.h"

#include <algorithm>
#include <array>

#include "core/ids.h"
#include "api/request_helpers.h"
#include "json/json.h"
#include "json/json_write.h"
#include "util/text_util.h"

namespace zr {

namespace {

// The sixteen attribute keys the read models index.
constexpr std::array<std::string_view, 16> kReadModelAttrKeys = {
    "mode",        "skill",         "phase",          "loop_id",         "call_site",        "validator",
    "project_id",  "eval_status",   "stop_reason",    "review_status",   "path_memory_id",   "harness_version",
    "task_fingerprint", "intent_signature", "validation_status", "schema_fingerprint"};

// A linear search is used. It is enough for sixteen keys, and the match is exact on the already
// normalized key.
bool is_read_model_attr_key(std::string_view key) {
  return std::find(kReadModelAttrKeys.begin(), kReadModelAttrKeys.end(), key) != kReadModelAttrKeys.end();
}

}  // namespace

// The text is trimmed, ASCII-lowercased, and hyphens become underscores. The underscore-free form
// is then looked up in the canonical table. Example: "Loop-ID" becomes "loop_id", squashed
// "loopid", which returns "loop_id". Without a table hit the lowered form is returned, so "Mode"
// gives "mode".
std::string normalize_group_key(std::string_view text) {
  std::string out(trim_white_space(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  // Dropping underscores lets "loopId", "loop_id" and "loop__id" all reach the same table entry.
  std::string squashed;
  squashed.reserve(out.size());
  for (char c : out) {
    if (c != '_') squashed.push_back(c);
  }
  static constexpr std::pair<std::string_view, std::string_view> kCanonical[] = {
      {"loopid", "loop_id"},
      {"spanid", "span_id"},
      {"traceid", "trace_id"},
      {"callsite", "call_site"},
      {"toolname", "tool_name"},
      {"projectid", "project_id"},
      {"sessionid", "session_id"},
      {"agentname", "agent_name"},
      {"evalstatus", "eval_status"},
      {"reviewstatus", "review_status"},
      {"taskfingerprint", "task_fingerprint"},
      {"validationstatus", "validation_status"},
  };
  for (const auto& [from, to] : kCanonical) {
    if (squashed == from) return std::string(to);
  }
  return out;
}

// Text that is not valid JSON, or not an object, adds nothing. Keys outside the read-model list
// are dropped. Values are stored as compact JSON so they can be compared byte for byte with span
// attributes. A key given twice keeps the later value.
void collect_attr_query_json(std::string_view text, AttrMap& conditions) {
  Result<Json> parsed = Json::parse(text);
  if (!parsed.is_ok()) return;
  const JsonObject* members = parsed->as_object();
  if (members == nullptr) return;
  for (const auto& [name, value] : *members) {
    std::string key = normalize_group_key(name);
    if (is_read_model_attr_key(key)) conditions.insert_or_assign(std::move(key), value.to_compact_json());
  }
}

namespace {

// The decoded value is wrapped as a JSON string literal, so a plain query value compares like an
// attribute's JSON text.
std::string json_string_value(std::string_view decoded) {
  std::string out = "\"";
  append_json_escaped(out, decoded);
  out += '"';
  return out;
}

// The condition name of a plain query key, or "" for other keys.
std::string_view plain_condition_name(std::string_view key) {
  if (key == "mode" || key == "skill" || key == "call_site" || key == "project_id") return key;
  if (key == "callSite") return "call_site";
  if (key == "projectId") return "project_id";
  return {};
}

// The filter matches as a substring of the title or of the decimal session id. Example: filter
// "12" keeps session 4123.
bool row_matches_filter(const ConsoleSession& row, std::string_view filter) {
  if (filter.empty()) return true;
  if (row.title.find(filter) != std::string::npos) return true;
  return std::to_string(row.session_id).find(filter) != std::string::npos;
}

}  // namespace

SessionsPageQuery parse_sessions_page_query(std::string_view query) {
  SessionsPageQuery page;
  size_t pos = 0;
  // Using <= keeps the piece after the last '&' from being lost. Setting pos to amp + 1 ends the
  // loop once the last piece is read. Empty pieces from "&&" or a trailing '&' are skipped.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    // A key without '=' gets an empty value, which makes limit and cursor fall back to their
    // defaults.
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);

    if (key == "limit") {
      // A limit that does not parse becomes 50, 0 becomes 1, and larger values are capped at 500.
      // Example: limit=abc gives 50 and limit=900 gives 500.
      page.limit = 50;
      if (auto n = parse_u64_decimal(value)) page.limit = *n == 0 ? 1 : std::min<uint64_t>(*n, 500);
    } else if (key == "cursor") {
      // A cursor that does not parse restarts at the first row.
      page.cursor = parse_u64_decimal(value).value_or(0);
    } else if (key == "filter") {
      page.filter = url_decode(value);
    } else if (key == "attrs") {
      collect_attr_query_json(url_decode(value), page.conditions);
    } else if (std::string_view name = plain_condition_name(key); !name.empty()) {
      // Plain keys and attrs share one map, so whichever comes later in the query wins for the
      // same condition.
      page.conditions.insert_or_assign(std::string(name), json_string_value(url_decode(value)));
    }
  }
  return page;
}

std::string render_sessions_page(const std::vector<ConsoleSession>& rows, const SessionsPageQuery& page) {
  std::vector<const ConsoleSession*> kept;
  kept.reserve(rows.size());
  for (const ConsoleSession& row : rows) {
    if (row_matches_filter(row, page.filter)) kept.push_back(&row);
  }
  const uint64_t total = kept.size();
  // The cursor is clamped to the filtered total. End is chosen without computing begin + limit
  // first, which avoids overflow. Example: total 120, cursor 100, limit 50 compares 50 > 20, so
  // end is 120 and no nextCursor is written.
  const uint64_t begin = std::min(page.cursor, total);
  const uint64_t end = page.limit > total - begin ? total : begin + page.limit;

  std::string out;
  // The reservation assumes about 384 bytes per rendered row plus a small envelope. It only sizes
  // the buffer.
  out.reserve(32 + (end - begin) * 384);
  JsonWriter w(out);
  w.begin_object().begin_array("items");
  for (uint64_t i = begin; i < end; ++i) write_console_session_json(w, *kept[i]);
  w.end_array().opt_u64("nextCursor", end < total ? OptU64(end) : std::nullopt).u64("total", total).end_object();
  return out;
}

// Conditions are parsed before listing because the lister filters by them. The text filter and
// paging apply to the listed rows afterwards. A listing error is returned unchanged.
Result<std::string> sessions_page_json(std::string_view query, OptU64 tenant, const SessionLister& list_sessions) {
  const SessionsPageQuery page = parse_sessions_page_query(query);
  ASSIGN_OR_RETURN(const std::vector<ConsoleSession> rows, list_sessions(tenant, page.conditions));
  return render_sessions_page(rows, page);
}

}  // namespace zr
