// GET /v1/sessions: query parsing, filtering, paging and the response text.
#include <gtest/gtest.h>

#include "console/sessions_page.h"

namespace zr {
namespace {

// Builds a minimal row; session_title replaces an empty title with the default form seen in the
// body below ("会话 2"), and first_trace_id equals the id.
ConsoleSession row(uint64_t id, std::string title = "") {
  ConsoleSession s;
  s.session_id = id;
  s.title = session_title(id, title);
  s.turn_count = 1;
  s.first_trace_id = id;
  return s;
}

TEST(SessionsPageQuery, PagingValues) {
  struct Case {
    const char* query;
    uint64_t cursor, limit;
  };
  // The limit defaults to 50 and is clamped to 1..500; an unparsable value resets to the default,
  // and a later piece still counts even when it fails to parse. A leading '+' is accepted, a
  // negative cursor is ignored, pieces without '=' and empty pieces are skipped, and offset is not
  // read.
  const Case cases[] = {
      {"", 0, 50},
      {"limit=0", 0, 1},
      {"limit=9999", 0, 500},
      {"limit=abc", 0, 50},
      {"limit=5&limit=abc", 0, 50},  // a later piece overrides
      {"limit=+7&cursor=3", 3, 7},
      {"cursor=-1", 0, 50},
      {"offset=12", 0, 50},  // not a synonym here
      {"cursor=5&cursor=x", 0, 50},
      {"limit", 0, 50},
      {"&&limit=2&", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const SessionsPageQuery q = parse_sessions_page_query(c.query);
    EXPECT_EQ(q.cursor, c.cursor);
    EXPECT_EQ(q.limit, c.limit);
  }
}

TEST(SessionsPageQuery, FilterAndConditions) {
  struct Case {
    const char* query;
    AttrMap want;
  };
  // Only the listed names are accepted, in camelCase or snake_case, and stored under the
  // snake_case key; values become JSON strings, with '+' decoded to a space and %22 escaped. For a
  // key given twice the last value wins. An attrs JSON object is kept only for the listed keys,
  // with its values stored as compact JSON text, and an invalid or non-object attrs adds nothing.
  const Case cases[] = {
      {"mode=fast&skill=a+b", {{"mode", "\"fast\""}, {"skill", "\"a b\""}}},
      {"projectId=p%221&callSite=x", {{"project_id", "\"p\\\"1\""}, {"call_site", "\"x\""}}},
      {"project_id=a&projectId=b", {{"project_id", "\"b\""}}},
      {"Mode=x&phase=y&loop_id=z", {}},  // keys are raw; only the six listed names
      {"attrs=%7B%22projectId%22%3A%22x%22%2C%22Loop-Id%22%3A3%2C%22other%22%3A1%2C%22mode%22%3A%7B%22a%22%3A+1%7D%7D",
       {{"project_id", "\"x\""}, {"loop_id", "3"}, {"mode", "{\"a\":1}"}}},
      {"attrs=%7Bnot+json", {}},
      {"attrs=%5B1%5D", {}},
      {"attrs=%7B%22mode%22%3A%22a%22%7D&mode=b", {{"mode", "\"b\""}}},
      {"mode=", {{"mode", "\"\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_sessions_page_query(c.query).conditions, c.want);
  }
  // The filter is percent-decoded as UTF-8, and '+' becomes a space.
  EXPECT_EQ(parse_sessions_page_query("filter=%E4%BC%9A%E8%AF%9D+4").filter, "会话 4");
}

TEST(SessionsPage, FilterMatchesTitleOrId) {
  // The filter "42" matches the id text 1422 and the title "plan 42x" but not session 7; total
  // counts the filtered rows, 2, not all 3.
  const std::vector<ConsoleSession> rows = {row(1422), row(900, "plan 42x"), row(7, "other")};
  SessionsPageQuery page;
  page.filter = "42";
  const std::string body = render_sessions_page(rows, page);
  EXPECT_TRUE(body.ends_with(",\"nextCursor\":null,\"total\":2}")) << body;
  EXPECT_NE(body.find("\"sessionId\":\"1422\""), std::string::npos);
  EXPECT_NE(body.find("\"sessionId\":\"900\""), std::string::npos);
  EXPECT_EQ(body.find("\"sessionId\":\"7\""), std::string::npos);
  page.filter = "Plan";  // case-sensitive
  EXPECT_EQ(render_sessions_page(rows, page), "{\"items\":[],\"nextCursor\":null,\"total\":0}");
}

TEST(SessionsPage, Paging) {
  const std::vector<ConsoleSession> rows = {row(9), row(8), row(7)};
  // Renders the three-row list at the given cursor and limit.
  auto ids_of = [&](uint64_t cursor, uint64_t limit) {
    SessionsPageQuery page;
    page.cursor = cursor;
    page.limit = limit;
    return render_sessions_page(rows, page);
  };
  const std::string s9 = console_session_json(rows[0]);
  const std::string s8 = console_session_json(rows[1]);
  const std::string s7 = console_session_json(rows[2]);
  // The cursor is an offset into the rows. nextCursor is cursor plus the number of items while
  // rows remain, and null otherwise; total is always the full count, 3. UINT64_MAX as cursor or
  // limit gives an empty page or the rest of the list without overflowing.
  EXPECT_EQ(ids_of(0, 1), "{\"items\":[" + s9 + "],\"nextCursor\":1,\"total\":3}");
  EXPECT_EQ(ids_of(1, 5), "{\"items\":[" + s8 + "," + s7 + "],\"nextCursor\":null,\"total\":3}");
  EXPECT_EQ(ids_of(2, 1), "{\"items\":[" + s7 + "],\"nextCursor\":null,\"total\":3}");
  EXPECT_EQ(ids_of(3, 1), "{\"items\":[],\"nextCursor\":null,\"total\":3}");
  EXPECT_EQ(ids_of(UINT64_MAX, UINT64_MAX), "{\"items\":[],\"nextCursor\":null,\"total\":3}");
  EXPECT_EQ(ids_of(1, UINT64_MAX), "{\"items\":[" + s8 + "," + s7 + "],\"nextCursor\":null,\"total\":3}");
}

TEST(SessionsPage, RouteBodyListsForTenantAndConditions) {
  OptU64 seen_tenant;
  AttrMap seen_conditions;
  // Records the tenant and conditions it is called with and returns two rows, newest first.
  SessionLister lister = [&](OptU64 tenant, const AttrMap& conditions) {
    seen_tenant = tenant;
    seen_conditions = conditions;
    return std::vector<ConsoleSession>{row(2), row(1)};
  };
  // limit=0 is clamped to 1, so only session 2 is listed and nextCursor is 1; projectId reaches
  // the lister as project_id with a quoted value.
  const std::string body = sessions_page_json("limit=0&projectId=p1", 5, lister).value();
  EXPECT_EQ(seen_tenant, 5u);
  EXPECT_EQ(seen_conditions, (AttrMap{{"project_id", "\"p1\""}}));
  EXPECT_EQ(body,
            "{\"items\":[{\"sessionId\":\"2\",\"externalSessionId\":null,\"title\":\"会话 2\",\"turnCount\":1,"
            "\"totalCost\":0.000,\"inputTokens\":0,\"outputTokens\":0,\"totalCacheReadTokens\":null,"
            "\"totalCacheWriteTokens\":null,\"cacheReadReportedSpans\":0,\"cacheWriteReportedSpans\":0,"
            "\"totalLlmSpans\":0,\"status\":\"ok\",\"startedAt\":2,\"firstTraceId\":\"2\"}],"
            "\"nextCursor\":1,\"total\":2}");

  // An empty query with no tenant passes nullopt and no conditions to the lister.
  ASSERT_TRUE(sessions_page_json("", std::nullopt, lister).is_ok());
  EXPECT_EQ(seen_tenant, std::nullopt);
  EXPECT_TRUE(seen_conditions.empty());

  // A listing that cannot read its sessions fails the page: no empty page.
  SessionLister failing = [](OptU64, const AttrMap&) -> Result<std::vector<ConsoleSession>> {
    return Status::error("segment 1 unreadable: data file checksum mismatch");
  };
  // The lister's failure comes back unchanged, message included, rather than as an empty page.
  auto failed = sessions_page_json("", std::nullopt, failing);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(failed.message(), "segment 1 unreadable: data file checksum mismatch");
}

}  // namespace
}  // namespace zr
