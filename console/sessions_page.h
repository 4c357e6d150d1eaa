// The session list route, GET /v1/sessions: its query (paging, a text
// filter, attribute conditions) and its response, one page of session JSON
// objects. Listing the sessions is the engine's (it pins a snapshot and asks
// the session views); it is passed in, so the page itself is a pure
// function of the query, the tenant and the listed rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "core/span_fields.h"
#include "console/console_session.h"

namespace zr {

// Attribute and group names as clients spell them: trimmed, ASCII lower
// case, '-' as '_', and the camel-case spellings (loopId, projectId, ...)
// mapped to their snake-case names; other names come back normalised only.
std::string normalize_group_key(std::string_view text);

// The members of a JSON object text whose normalised names are read-model
// attribute keys, set into `conditions` as compact JSON. Invalid JSON or
// anything but an object adds nothing.
void collect_attr_query_json(std::string_view text, AttrMap& conditions);

struct SessionsPageQuery {
  uint64_t cursor = 0;
  uint64_t limit = 50;
  std::string filter;  // decoded; empty keeps every session
  AttrMap conditions;  // key → expected value as JSON text

  bool operator==(const SessionsPageQuery&) const = default;
};

// Reads the raw query: pieces split at '&', each at its first '=' (a piece
// without one has an empty value); keys compared raw, values decoded where
// used. "limit": 50, then an unsigned decimal capped at 500, 0 read as 1;
// "cursor": an unsigned decimal, else 0; "filter": the decoded text;
// "attrs": a JSON object whose members with a read-model attribute name
// (after name normalisation) become conditions holding the member's compact
// JSON; "mode", "skill", "call_site", "project_id" (and "callSite",
// "projectId" for the last two) become conditions holding the decoded value
// as a JSON string. Later pieces override earlier ones; other keys and
// invalid "attrs" JSON are ignored.
SessionsPageQuery parse_sessions_page_query(std::string_view query);

// Keeps the rows whose title or decimal session id contains `filter`
// (case-sensitive; an empty filter keeps all), then answers
// {"items":[…],"nextCursor":…,"total":…} with the rows at positions
// [cursor, min(total, cursor + limit)), "nextCursor" that end when rows
// remain after it and null otherwise, "total" the number of rows kept.
std::string render_sessions_page(const std::vector<ConsoleSession>& rows, const SessionsPageQuery& page);

// Lists the tenant's sessions, restricted by the conditions when there are
// any (console_sessions_for_tenant_and_attrs on a pinned snapshot), in
// session id descending order.
// Fails when the sessions cannot be read.
using SessionLister = std::function<Result<std::vector<ConsoleSession>>(OptU64 tenant, const AttrMap& conditions)>;

// The route body: parse, list, render; fails only when the listing does.
Result<std::string> sessions_page_json(std::string_view query, OptU64 tenant, const SessionLister& list_sessions);

}  // namespace zr
