// Router: every row of the route table, the path and query conventions, the
// handlers' statuses passed through unchanged, tenant forwarding, missing handlers, the
// built-in health rows and the error envelope.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/engine_json_api.h"
#include "json/json.h"

namespace zr {
namespace {

// Echoes what the router handed over; answers 400 so that a row whose
// status the router changed would be visible.
RouteResponse echo(EngineJsonApi&, const RouteRequest& r) {
  // Writes the route id as a number, the params joined by commas, then the query, body and tenant,
  // or "none" when no tenant arrives.
  std::string out = "id=" + std::to_string(static_cast<int>(r.route)) + " params=";
  for (size_t i = 0; i < r.param_count; ++i) out.append(i ? "," : "").append(r.params[i]);
  out.append(" query=").append(r.query).append(" body=").append(r.body).append(" tenant=");
  out += r.tenant ? std::to_string(*r.tenant) : std::string("none");
  // A 400 rather than 200, so a row whose status the router rewrote would show up.
  return RouteResponse{400, out};
}

HandlerTable echo_table() {
  HandlerTable t{};
  // Every slot gets `echo`, so a 404 from this table can come only from the router failing to
  // match.
  t.fill(&echo);
  return t;
}

// Builds the same text as `echo` from a case's expectations.
std::string expected_echo(RouteId id, const std::vector<std::string>& params, const std::string& query,
                          const std::string& body, const std::string& tenant) {
  std::string out = "id=" + std::to_string(static_cast<int>(id)) + " params=";
  for (size_t i = 0; i < params.size(); ++i) out += (i ? "," : "") + params[i];
  return out + " query=" + query + " body=" + body + " tenant=" + tenant;
}

struct RouteCase {
  const char* method;
  const char* path;
  RouteId id;
  std::vector<std::string> params;
  // Empty for rows that do not pass the query on, even when the path carries one.
  std::string query;  // what the handler receives
};

TEST(RouterTest, EveryRouteOfTheTable) {
  // The cases cover a query dropped on body routes, a query split at its first '?' only, doubled
  // and trailing slashes, a missing leading slash, GET /v1/traces/diff matching the trace row
  // because diff is a POST row, and params kept undecoded with their spaces.
  const RouteCase cases[] = {
      {"POST", "/v1/ingest", RouteId::kIngestWire, {}, ""},
      {"POST", "/v1/ingest?x=1", RouteId::kIngestWire, {}, ""},
      {"POST", "/v1/traces", RouteId::kIngestOtlp, {}, ""},
      {"POST", "/v1/search", RouteId::kSearch, {}, ""},
      {"POST", "/v1/embeddings", RouteId::kEmbeddings, {}, ""},
      {"POST", "/v1/trace-search", RouteId::kTraceSearch, {}, ""},
      {"POST", "/v1/traces/diff", RouteId::kTraceDiff, {}, ""},
      {"POST", "/v1/trace-trajectories", RouteId::kTraceTrajectories, {}, ""},
      {"POST", "/v1/trajectory-groups", RouteId::kTrajectoryGroups, {}, ""},
      {"POST", "/v1/trace-aggregate", RouteId::kTraceAggregate, {}, ""},
      {"POST", "/v1/storage-stats", RouteId::kStorageStats, {}, ""},
      {"POST", "/v1/annotations", RouteId::kCreateAnnotation, {}, ""},
      {"POST", "/v1/dataset-links", RouteId::kCreateDatasetLink, {}, ""},
      {"POST", "/v1/dataset-associations", RouteId::kCreateDatasetAssociation, {}, ""},
      {"POST", "/v1/retention-plan", RouteId::kRetentionPlan, {}, ""},
      {"POST", "/v1/retention/plan", RouteId::kRetentionPlan, {}, ""},
      {"POST", "/v1/retention/apply", RouteId::kRetentionApply, {}, ""},
      {"POST", "/v1/retention-audits", RouteId::kRetentionAuditsBody, {}, ""},
      {"POST", "/v1/retention/audits", RouteId::kRetentionAuditsBody, {}, ""},
      {"POST", "/v1/retention-policies", RouteId::kCreateRetentionPolicy, {}, ""},
      {"POST", "/v1/retention/policies", RouteId::kCreateRetentionPolicy, {}, ""},
      {"POST", "/v1/retention/run-due", RouteId::kRunDueRetentionPolicies, {}, ""},
      {"POST", "/v1/retention-policies/run-due", RouteId::kRunDueRetentionPolicies, {}, ""},
      {"POST", "/v1/retention/policies/run-due", RouteId::kRunDueRetentionPolicies, {}, ""},
      {"GET", "/v1/healthz", RouteId::kHealth, {}, ""},
      {"GET", "/v1/readyz?x=1", RouteId::kHealth, {}, ""},
      {"GET", "/v1/metrics", RouteId::kMetrics, {}, ""},
      {"GET", "/v1/traces?limit=5", RouteId::kTraces, {}, ""},
      {"GET", "/v1/sessions?limit=2&cursor=x", RouteId::kSessionsPage, {}, "limit=2&cursor=x"},
      {"GET", "/v1/loops?a=1?b=2", RouteId::kLoopsPage, {}, "a=1?b=2"},
      {"GET", "/v1/annotations?traceId=1", RouteId::kAnnotations, {}, "traceId=1"},
      {"GET", "/v1/dataset-links?q", RouteId::kDatasetAssociations, {}, "q"},
      {"GET", "/v1/dataset-associations", RouteId::kDatasetAssociations, {}, ""},
      {"GET", "/v1/retention-audits?limit=1", RouteId::kRetentionAuditsQuery, {}, "limit=1"},
      {"GET", "/v1/retention/audits", RouteId::kRetentionAuditsQuery, {}, ""},
      {"GET", "/v1/retention-policies?x=%20", RouteId::kRetentionPoliciesQuery, {}, "x=%20"},
      {"GET", "/v1/retention/policies", RouteId::kRetentionPoliciesQuery, {}, ""},
      {"GET", "/v1/traces/abc", RouteId::kTrace, {"abc"}, ""},
      {"GET", "//v1//traces/abc/", RouteId::kTrace, {"abc"}, ""},
      {"GET", "v1/traces/abc?limit=1", RouteId::kTrace, {"abc"}, ""},
      {"GET", "/v1/traces/diff", RouteId::kTrace, {"diff"}, ""},
      {"GET", "/v1/traces/a%2Fb", RouteId::kTrace, {"a%2Fb"}, ""},
      {"GET", "/v1/traces/ 7 /steps", RouteId::kSteps, {" 7 "}, ""},
      {"GET", "/v1/traces/t%20x/spans/s1", RouteId::kSpanDetail, {"t%20x", "s1"}, ""},
      {"GET", "/v1/sessions/s-1/turns", RouteId::kTurns, {"s-1"}, ""},
      {"GET", "/v1/loops/l1?cursor=2", RouteId::kLoopDetail, {"l1"}, "cursor=2"},
      {"GET", "/v1/tasks/t1/traces?limit=1", RouteId::kTaskTraces, {"t1"}, "limit=1"},
      {"POST", "/v1/annotations/7/status", RouteId::kUpdateAnnotationStatus, {"7"}, ""},
      {"PATCH", "/v1/annotations/7", RouteId::kPatchAnnotation, {"7"}, ""},
      {"PATCH", "/v1/annotations/7/", RouteId::kPatchAnnotation, {"7"}, ""},
      {"DELETE", "/v1/annotations/x?y=1", RouteId::kDeleteAnnotation, {"x"}, ""},
  };
  // No engine is given; `echo` never reaches one.
  EngineJsonApi api(nullptr, echo_table());
  std::set<RouteId> reached;
  for (const auto& c : cases) {
    const RouteResponse r = api.route_with_tenant(c.method, c.path, "B", 3);
    // The tenant 3 reaches the handler only on rows marked `takes_tenant`; the others see "none".
    const std::string tenant = route_info(c.id).takes_tenant ? "3" : "none";
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path;  // a failure never becomes a success
    EXPECT_EQ(r.body, expected_echo(c.id, c.params, c.query, "B", tenant)) << c.method << " " << c.path;
    reached.insert(c.id);
  }
  // The cases reach as many distinct ids as there are routes, so none is left untested.
  EXPECT_EQ(reached.size(), kRouteCount);  // every row is reachable
  // The rows without tenant.
  EXPECT_FALSE(route_info(RouteId::kHealth).takes_tenant);
  EXPECT_FALSE(route_info(RouteId::kMetrics).takes_tenant);
}

// The table is the one list of routes: each row is reached by its own
// method and pattern (parameters filled in), every RouteId has a row, no
// (method, pattern) is listed twice, and aliases of one RouteId agree on
// the handler name and the flags.
TEST(RouterTest, TableListsEveryRouteOnce) {
  std::set<RouteId> ids;
  std::set<std::pair<std::string, std::string>> seen;
  for (const RouteRow& row : route_table()) {
    std::string path(row.pattern);
    // Each "{}" becomes "p"; the search restarts from the beginning, which is fine because "p"
    // cannot form a new "{}".
    for (size_t at = path.find("{}"); at != std::string::npos; at = path.find("{}")) path.replace(at, 2, "p");
    path += "?q=1";  // the match holds views into it
    const std::optional<RouteMatch> m = match_route(row.method, path);
    ASSERT_TRUE(m.has_value()) << row.method << " " << row.pattern;
    EXPECT_EQ(m->id, row.id) << row.method << " " << row.pattern;
    // Only rows marked `pass_query` hand "q=1" to the handler; the others strip it.
    EXPECT_EQ(m->query, std::string_view(row.info.pass_query ? "q=1" : "")) << row.pattern;
    // `emplace` returns false on a repeated (method, pattern), failing the check.
    EXPECT_TRUE(seen.emplace(std::string(row.method), std::string(row.pattern)).second) << row.pattern;
    // `route_info` keeps one entry per id, so every alias row must carry the same name and flags
    // as that entry.
    const RouteInfo& info = route_info(row.id);
    EXPECT_EQ(info.name, row.info.name) << row.pattern;
    EXPECT_EQ(info.pass_query, row.info.pass_query) << row.pattern;
    EXPECT_EQ(info.takes_tenant, row.info.takes_tenant) << row.pattern;
    ids.insert(row.id);
  }
  EXPECT_EQ(ids.size(), kRouteCount);
}

TEST(RouterTest, MissesAnswerNotFound) {
  const std::pair<const char*, const char*> misses[] = {
      {"GET", "/v1/traces/"},        // trailing slash on an exact route
      {"get", "/v1/traces"},         // methods are case-sensitive
      {"PUT", "/v1/traces"},
      {"HEAD", "/v1/healthz"},
      {"DELETE", "/v1/annotations"},
      {"PUT", "/v1/annotations/7"},
      {"GET", "/v1/annotations/7"},
      {"POST", "/v1/traces/abc"},
      {"POST", "/v1/retention/apply/"},
      {"POST", "/v1/retention-apply"},  // no hyphenated apply spelling
      {"POST", "/v1/retention-run-due"},
      {"POST", "/v1/healthz"},
      {"GET", "/v1/ingest"},
      {"GET", "/v2/traces/abc"},
      {"GET", "/v1/traces/a/spans"},
      {"GET", "/v1/traces/a/b/c/d/e/f"},
      {"GET", "/v1/sessions/s1"},
      {"GET", "/V1/traces/abc"},
      {"GET", ""},
      {"GET", "/"},
      {"", "/v1/healthz"},
  };
  EngineJsonApi api(nullptr, echo_table());
  for (const auto& [method, path] : misses) {
    // Although every slot holds `echo`, each miss must come back as exactly 404 with the not-found
    // envelope.
    EXPECT_EQ(api.route_with_tenant(method, path, "", std::nullopt), (RouteResponse{404, R"({"error":"not found"})"}))
        << method << " " << path;
  }
}

TEST(RouterTest, RowsWithoutHandlerAnswerLikeAMiss) {
  HandlerTable t = echo_table();
  // Clears only the trace row; the steps row, a different id, keeps `echo`.
  t[static_cast<size_t>(RouteId::kTrace)] = nullptr;
  EngineJsonApi api(nullptr, t);
  EXPECT_EQ(api.route_with_tenant("GET", "/v1/traces/abc", "", std::nullopt).status, 404);
  EXPECT_EQ(api.route_with_tenant("GET", "/v1/traces/abc/steps", "", std::nullopt).status, 400);
  // Putting a handler back into the slot makes the row reachable again.
  api.set_handler(RouteId::kTrace, &echo);
  EXPECT_EQ(api.route_with_tenant("GET", "/v1/traces/abc", "", std::nullopt).status, 400);
}

TEST(RouterTest, BodyOnlyRowsKeepAFailedReadsStatus) {
  // The router answers 200 for these rows, but never for a read that failed:
  // an error body must not go out as a success.
  HandlerTable t{};
  // Every handler fails with 500, including those of the list routes below.
  t.fill([](EngineJsonApi&, const RouteRequest&) { return error_response(500, "segment 1 unreadable"); });
  EngineJsonApi api(nullptr, t);
  // Trace, session, loop and task-trace lists: each failed read must come back with the handler's
  // own status and body.
  for (const char* path : {"/v1/traces", "/v1/sessions", "/v1/loops", "/v1/tasks/x/traces"}) {
    EXPECT_EQ(api.route_with_tenant("GET", path, "", std::nullopt),
              (RouteResponse{500, R"({"error":"segment 1 unreadable"})"}))
        << path;
  }
}

TEST(RouterTest, HealthIsBuiltInAndTablesArePerInstance) {
  // Without a table the instance takes the built-in handlers: health answers even with no engine,
  // and the trace slot there is empty.
  EngineJsonApi before(nullptr);
  // A tenant on a health request is ignored.
  EXPECT_EQ(before.route_with_tenant("GET", "/v1/healthz", "", 1), (RouteResponse{200, R"({"ok":true})"}));
  EXPECT_EQ(before.route_with_tenant("GET", "/v1/readyz", "", std::nullopt), (RouteResponse{200, R"({"ok":true})"}));
  EXPECT_EQ(before.route_with_tenant("GET", "/v1/traces/abc", "", std::nullopt).status, 404);
  EXPECT_EQ(EngineJsonApi::builtin_handlers()[static_cast<size_t>(RouteId::kTrace)], nullptr);

  // A handler set on one instance is that instance's alone.
  EngineJsonApi after(nullptr);
  // This changes only `after`'s table; `before`, a fresh instance and the built-in table still
  // answer 404.
  after.set_handler(RouteId::kTrace, &echo);
  EXPECT_EQ(after.route_with_tenant("GET", "/v1/traces/abc", "", std::nullopt).status, 400);
  EXPECT_EQ(before.route_with_tenant("GET", "/v1/traces/abc", "", std::nullopt).status, 404);
  EXPECT_EQ(EngineJsonApi(nullptr).route_with_tenant("GET", "/v1/traces/abc", "", std::nullopt).status, 404);
}

// Whatever a message holds, the envelope parses and its "error" reads as the
// message with double quotes turned into apostrophes. The first four are the
// reader's messages for the bodies ["\q"], [\x01], ["\u12"] and ['a'].
TEST(RouterTest, ErrorEnvelopeIsAlwaysJson) {
  // Messages with backslashes, double quotes, a NUL, DEL, other control bytes and non-ASCII text.
  const std::string messages[] = {
      "非法转义 \\Some('q')",
      "意外字符 '\\u{1}'",
      "\\u 后非十六进制",
      "意外字符 '\\''",
      "期望 '\"'，得到 Some('\\\\')",
      std::string("nul\0byte", 8),
      "\x7f\x1f\r\n\"\\/",
      "非法数字 1-2e+",
  };
  for (const std::string& m : messages) {
    auto parsed = Json::parse(error_envelope(m));
    // On failure this prints the envelope and the parser's message.
    ASSERT_TRUE(parsed.is_ok()) << error_envelope(m) << ": " << parsed.message();
    std::string expected = m;
    // The envelope turns each double quote into an apostrophe; every other character must survive
    // the round trip.
    for (char& c : expected) c = c == '"' ? '\'' : c;
    ASSERT_NE(parsed->get("error"), nullptr);
    EXPECT_EQ(*parsed->get("error")->as_string(), expected);
  }
}

TEST(RouterTest, ErrorEnvelope) {
  EXPECT_EQ(error_envelope("not found"), R"({"error":"not found"})");
  // The one double quote inside the message becomes an apostrophe.
  EXPECT_EQ(error_envelope(R"(期望 '"'，得到 None)"), R"({"error":"期望 '''，得到 None"})");
  // Backslashes and controls are escaped as the JSON writer escapes them.
  EXPECT_EQ(error_envelope("a\\b\nc"), R"({"error":"a\\b\nc"})");
  EXPECT_EQ(error_envelope("\x01\x08\t"), R"({"error":"\u0001\u0008\t"})");
  // The invalid byte 0xFF becomes U+FFFD, whose UTF-8 is EF BF BD.
  EXPECT_EQ(error_envelope("a\xff"), "{\"error\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(error_response(400, "空输入"), (RouteResponse{400, R"({"error":"空输入"})"}));
  EXPECT_EQ(not_found_response(), (RouteResponse{404, R"({"error":"not found"})"}));
}

}  // namespace
}  // namespace zr
