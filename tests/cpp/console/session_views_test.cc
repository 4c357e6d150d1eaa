// Session lists: all sessions, tenant isolation, the rollup path and its
// fallback, and attribute conditions.
#include <gtest/gtest.h>

#include "console/session_views.h"
#include "tests/cpp/console/console_test_util.h"

namespace zr {
namespace {

using console_test::Ev;
using console_test::fold_records;

// Collects session ids in row order, so each comparison below checks the order of the list as well
// as which sessions are in it.
std::vector<uint64_t> ids(const std::vector<ConsoleSession>& rows) {
  std::vector<uint64_t> out;
  for (const auto& r : rows) out.push_back(r.session_id);
  return out;
}

// Spans of tenants 5 and 6 and of no tenant; session 3 mixes tenants.
std::vector<FoldedSpan> mixed_spans() {
  // Per-tenant totals used below: tenant 5 has session 1 (10 + 1 = 11 input tokens), span (3,2) of
  // session 3 (7) and session 4 (2, bare p1); tenant 6 has session 2 (100) and span (3,3) (9); the
  // tenantless span (3,1) carries 1000, so session 3 over all tenants is 1000 + 7 + 9 = 1016.
  return fold_records({
      Ev::start(1, 1).session(1).tenant(5).in(10).attr("project_id", "\"p1\""),
      Ev::start(1, 2).session(1).tenant(5).in(1).attr("mode", "\"fast\""),
      Ev::start(2, 1).session(2).tenant(6).in(100).attr("project_id", "\"p1\""),
      Ev::start(3, 1).session(3).in(1000).attr("project_id", "\"p1\""),
      Ev::start(3, 2).session(3).tenant(5).in(7).agent("t5-agent"),
      Ev::start(3, 3).session(3).tenant(6).in(9).agent("a-t6-agent"),
      Ev::start(4, 1).session(4).tenant(5).in(2).attr("project_id", "p1"),
  });
}

// A span source that (wrongly) ignores the tenant, to show that the lists
// never rely on the reader for isolation.
ConsoleSessionSources careless_sources(const std::vector<FoldedSpan>& spans, int* tenant_reads = nullptr) {
  ConsoleSessionSources s;
  // Both readers capture the spans vector by reference, so the vector must outlive the returned
  // sources; each test keeps it as a local const.
  s.read_all_spans = [&spans] { return spans; };
  // Ignores the requested tenant id and returns every span; the optional counter records each
  // call, so a test can tell whether the per-tenant reader was used at all.
  s.read_tenant_spans = [&spans, tenant_reads](uint64_t) {
    if (tenant_reads) ++*tenant_reads;
    return spans;
  };
  return s;
}

TEST(SessionViews, TenantSeesOnlyItsOwnSpans) {
  const auto spans = mixed_spans();
  SharedSessionIndex index;
  // A fresh index is passed here, but the expected rows exclude the other tenant's spans and the
  // tenantless span even though the reader returned them all.
  auto rows = console_sessions_for_tenant(index, careless_sources(spans), 5).value();
  EXPECT_EQ(ids(rows), (std::vector<uint64_t>{4, 3, 1}));
  const ConsoleSession& s3 = rows[1];
  EXPECT_EQ(s3.input_tokens, 7u);  // neither tenant 6's nor the tenantless span
  EXPECT_EQ(s3.turn_count, 1u);
  EXPECT_EQ(s3.title, "t5-agent");
  // Session 1 sums both of its tenant-5 spans: 10 + 1 = 11.
  EXPECT_EQ(rows[2].input_tokens, 11u);

  // The same index serves a second tenant; tenant 6 sees only its own span (3,3), so session 3
  // shows 9 input tokens.
  rows = console_sessions_for_tenant(index, careless_sources(spans), 6).value();
  EXPECT_EQ(ids(rows), (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(rows[0].input_tokens, 9u);

  // A tenant with no spans gets an empty list, not an error.
  EXPECT_TRUE(console_sessions_for_tenant(index, careless_sources(spans), 77).value().empty());
}

TEST(SessionViews, NoTenantListsEverySessionFromTheIndex) {
  const auto spans = mixed_spans();
  SharedSessionIndex index;
  int tenant_reads = 0;
  auto sources = careless_sources(spans, &tenant_reads);
  bool rollup_asked = false;
  // This rollup declines by returning an empty optional, and the flag shows whether it was
  // consulted at all.
  sources.rollup_sessions = [&](const SessionQuery&) {
    rollup_asked = true;
    return std::optional<std::vector<ConsoleSession>>{};
  };
  // With no tenant, the list comes from the shared index, which starts stale and is filled from
  // read_all_spans; session 3 sums every span: 1000 + 7 + 9 = 1016.
  auto rows = console_sessions_for_tenant(index, sources, std::nullopt).value();
  EXPECT_EQ(ids(rows), (std::vector<uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ(rows[1].input_tokens, 1016u);
  EXPECT_EQ(rows[1].title, "t5-agent");  // span (3,2) precedes (3,3)
  // The all-sessions path skips the rollup and the per-tenant reader, and the rebuild leaves the
  // index current.
  EXPECT_FALSE(rollup_asked);
  EXPECT_EQ(tenant_reads, 0);
  EXPECT_FALSE(index.stale());
}

TEST(SessionViews, RollupAnswerIsUsedAndFallbackOtherwise) {
  const auto spans = mixed_spans();
  SharedSessionIndex index;
  int tenant_reads = 0;
  auto sources = careless_sources(spans, &tenant_reads);
  std::vector<SessionQuery> asked;
  ConsoleSession from_rollup;
  from_rollup.session_id = 99;
  from_rollup.title = "rolled";
  bool rollup_answers = true;
  // Logs every query it receives and, while rollup_answers is true, answers with the single
  // made-up session 99; otherwise it declines with nullopt.
  sources.rollup_sessions = [&](const SessionQuery& q) -> std::optional<std::vector<ConsoleSession>> {
    asked.push_back(q);
    if (!rollup_answers) return std::nullopt;
    return std::vector<ConsoleSession>{from_rollup};
  };

  // An answered rollup is returned as is, without reading any spans.
  auto rows = console_sessions_for_tenant(index, sources, 5).value();
  EXPECT_EQ(ids(rows), (std::vector<uint64_t>{99}));
  EXPECT_EQ(tenant_reads, 0);
  ASSERT_EQ(asked.size(), 1u);
  // The query carries tenant 5, the full time range from INT64_MIN to INT64_MAX, and no
  // conditions.
  EXPECT_EQ(asked[0], (SessionQuery{5, INT64_MIN, INT64_MAX, {}}));

  AttrMap conditions{{"project_id", "\"p1\""}};
  // Attribute conditions are passed on to the rollup inside the query rather than applied to the
  // rollup's rows.
  rows = console_sessions_for_tenant_and_attrs(index, sources, 5, conditions).value();
  EXPECT_EQ(ids(rows), (std::vector<uint64_t>{99}));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], (SessionQuery{5, INT64_MIN, INT64_MAX, conditions}));

  // Once the rollup declines, the list falls back to one read of the tenant's spans and gives the
  // same 4, 3, 1 as the isolation test.
  rollup_answers = false;
  rows = console_sessions_for_tenant(index, sources, 5).value();
  EXPECT_EQ(ids(rows), (std::vector<uint64_t>{4, 3, 1}));
  EXPECT_EQ(tenant_reads, 1);
}

TEST(SessionViews, FailedSpanReadFailsTheList) {
  SharedSessionIndex index;
  ConsoleSessionSources sources;
  // Both readers return the same status, so each failing call below must report exactly this
  // message.
  const Status lost = Status::error("segment 2 unreadable: data file checksum mismatch");
  sources.read_all_spans = [&]() -> Result<std::vector<FoldedSpan>> { return lost; };
  sources.read_tenant_spans = [&](uint64_t) -> Result<std::vector<FoldedSpan>> { return lost; };
  // Covers both the all-sessions path (no tenant) and the tenant path, with and without
  // conditions.
  for (OptU64 tenant : {OptU64{}, OptU64{5}}) {
    auto rows = console_sessions_for_tenant(index, sources, tenant);
    ASSERT_FALSE(rows.is_ok());
    EXPECT_EQ(rows.message(), lost.message());
    auto with_attrs = console_sessions_for_tenant_and_attrs(index, sources, tenant, {{"mode", "\"fast\""}});
    ASSERT_FALSE(with_attrs.is_ok());
    EXPECT_EQ(with_attrs.message(), lost.message());
  }
  // The failed reads leave nothing cached, so the index is still stale.
  EXPECT_TRUE(index.stale());
}

TEST(SessionViews, AttributeConditions) {
  const auto spans = mixed_spans();
  SharedSessionIndex index;
  const auto sources = careless_sources(spans);
  struct Case {
    const char* name;
    OptU64 tenant;
    AttrMap conditions;
    std::vector<uint64_t> want;
  };
  // Against mixed_spans: only session 1 has the quoted p1 under tenant 5, session 4 has it bare,
  // session 2 is tenant 6's, and without a tenant session 3 matches through its tenantless span.
  const std::vector<Case> cases = {
      // Byte-equal JSON text: the bare p1 of session 4 is not "p1".
      {"json string", 5, {{"project_id", "\"p1\""}}, {1}},
      {"bare text", 5, {{"project_id", "p1"}}, {4}},
      {"other tenant", 6, {{"project_id", "\"p1\""}}, {2}},
      {"no tenant", std::nullopt, {{"project_id", "\"p1\""}}, {3, 2, 1}},
      // Both conditions must hold on one span; session 1 has them on two.
      {"split over spans", 5, {{"project_id", "\"p1\""}, {"mode", "\"fast\""}}, {}},
      {"unknown key", 5, {{"skill", "\"x\""}}, {}},
      {"no conditions", 5, {}, {4, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same index serves every case, so an earlier case cannot change a later answer.
    EXPECT_EQ(ids(console_sessions_for_tenant_and_attrs(index, sources, c.tenant, c.conditions).value()), c.want);
  }
  // A matching session is summed over all of the tenant's spans in it.
  auto rows = console_sessions_for_tenant_and_attrs(index, sources, 5, {{"mode", "\"fast\""}}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input_tokens, 11u);
  // And with no tenant, over every span of the session.
  rows = console_sessions_for_tenant_and_attrs(index, sources, std::nullopt, {{"project_id", "\"p1\""}}).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].input_tokens, 1016u);
}

TEST(SessionViews, SpansWithoutSessionContributeNothing) {
  // Span (1,1) has 3 input tokens but no session, and span (1,2) is in session 8 with no tokens.
  // So there is a single row, for session 8, with 0 tokens, and with no agent name its title is
  // the default "会话 8".
  const auto spans = fold_records({Ev::start(1, 1).tenant(5).in(3), Ev::start(1, 2).tenant(5).session(8)});
  auto rows = tenant_session_rows(spans, 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input_tokens, 0u);
  EXPECT_EQ(rows[0].title, "会话 8");
}

}  // namespace
}  // namespace zr
