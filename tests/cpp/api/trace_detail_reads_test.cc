// The engine-side reads of the detail views on a real data directory: log
// events across segments and the memtable (order, duplicates, key blooms,
// the full-scan fallback, pinned readers, reopen), span point reads, whole
// traces, session lists and timelines, each scoped to its tenant.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/handlers/console_reads.h"
#include "api/handlers/console_sessions.h"
#include "tests/cpp/engine/trace_detail_test_util.h"

namespace zr {
namespace {

using trace_detail_testing::event;
using trace_detail_testing::open_engine;

// Builds on the shared EngineTest: ingest with true flushes the batch into a new segment, and with
// false leaves it in the memtable.
class TraceDetailReadsTest : public trace_detail_testing::EngineTest {
 protected:
  void reopen() {
    // The old engine is destroyed before the same directory is opened again, so the new one can
    // open the directory after the old one is gone.
    engine_.reset();
    engine_ = open_engine(dir_.str());
    ASSERT_TRUE(engine_);
  }

  SnapshotPtr snap() { return engine_->pin_snapshot().value(); }

  // Defaults to trace 1 with no tenant filter; each call pins a fresh snapshot, so it sees
  // everything ingested so far.
  std::pair<SpanLogEventMap, ReadPlanStats> events(const std::vector<SpanKey>& keys, uint64_t trace = 1,
                                                   OptU64 tenant = std::nullopt) {
    return log_events_for_trace_keys_with_stats(*engine_, *snap(), trace, keys, tenant).value();
  }

  // Each span's first messages, in listed order: "span:message".
  static std::vector<std::string> lines(const SpanLogEventMap& map) {
    // Flattens in map key order, then list order. at(0) needs every listed event to have a
    // message, which holds because events without log lines are never returned.
    std::vector<std::string> out;
    for (const auto& [key, list] : map) {
      for (const SpanLogEvent& e : list) out.push_back(std::to_string(key.span_id) + ":" + e.messages.at(0));
    }
    return out;
  }
};

TEST_F(TraceDetailReadsTest, LogEventsMergeSegmentsAndMemtableInDisplayOrder) {
  ingest({event(1, 1, 300, 1, 1, {"seg1 start"}), event(1, 2, 50, 1, 1, {"other span"})}, true);
  ingest({event(1, 1, 100, 2, 3, {"seg2 patch"}), event(1, 1, 100, 1, 3, {"same time, lower seq"})}, true);
  ingest({event(2, 1, 10, 1, 1, {"another trace"})}, true);  // a third segment, without trace 1
  // The arguments of event are trace, span, ts, seq, event type, log lines and an optional tenant.
  ingest({event(1, 1, 200, 3, 2, {"mem end"}),
          event(1, 1, 999, 1, 1, {"duplicate of seg1 start"}),  // same event id: the segment's wins
          event(1, 1, 150, 4, 4)},                             // no log lines: not an event to show
         false);

  // Events are ordered by ts, then seq. Both ts-100 rows come seq 1 first, then mem end at 200,
  // then seg1 start at 300. The ts-999 duplicate and the line-less ts-150 row are absent.
  auto [map, plan] = events({{1, 1}});
  EXPECT_EQ(lines(map), (std::vector<std::string>{"1:same time, lower seq", "1:seg2 patch", "1:mem end",
                                                  "1:seg1 start"}));
  const std::vector<SpanLogEvent>& list = map.at({1, 1});
  EXPECT_EQ(list.back().ts, 300);  // the segment's copy of the duplicated event
  EXPECT_EQ(list[2].event_type, 2);
  // The event id does not depend on ts: rebuilding with ts 0 gives the id of the ts-100, seq-1
  // row.
  EXPECT_EQ(list[0].event_id, event(1, 1, 0, 1, 3).event_id());
  EXPECT_EQ(plan.source, std::optional<std::string>("log_event_point_lookup"));
  EXPECT_EQ(plan.candidate_span_keys, std::optional<uint64_t>(1));
  // Only the two segments holding trace 1 are read; the memtable rows are counted separately.
  EXPECT_EQ(plan.scanned_segments, 2u);  // the key bloom rules out the third segment
  EXPECT_GE(plan.memtable_rows, 3u);

  auto [both, both_plan] = events({{1, 2}, {1, 1}, {1, 2}, {2, 1}});  // repeats and a foreign key
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at({1, 2}).at(0).messages, std::vector<std::string>{"other span"});
  EXPECT_FALSE(both.contains({2, 1}));
  // Three candidates: the repeated {1,2} counts once, and the foreign {2,1} is counted but matches
  // nothing, since the read is for trace 1.
  EXPECT_EQ(both_plan.candidate_span_keys, std::optional<uint64_t>(3));

  // An empty key list or an unknown span yields an empty map, not an error.
  EXPECT_TRUE(events({}).first.empty());
  EXPECT_TRUE(events({{1, 77}}).first.empty());
}

TEST_F(TraceDetailReadsTest, PinnedReaderKeepsItsViewAcrossAFlush) {
  ingest({event(1, 1, 10, 1, 1, {"before"})}, false);
  // The snapshot is pinned while "before" is still only in the memtable; the next ingest flushes
  // it into a segment.
  SnapshotPtr pinned = snap();
  ingest({event(1, 1, 20, 2, 2, {"after"})}, true);  // flushes both rows into a segment

  auto [old_view, old_plan] = log_events_for_trace_keys_with_stats(*engine_, *pinned, 1, {{{1, 1}}}, std::nullopt).value();
  EXPECT_EQ(lines(old_view), (std::vector<std::string>{"1:before"}));
  // The pinned view reads no segment yet still finds "before", so the pinned snapshot keeps
  // serving the row it saw in the memtable even after the flush.
  EXPECT_EQ(old_plan.scanned_segments, 0u);
  auto [new_view, new_plan] = events({{1, 1}});
  EXPECT_EQ(lines(new_view), (std::vector<std::string>{"1:before", "1:after"}));
  EXPECT_EQ(new_plan.scanned_segments, 1u);

  std::optional<ConsoleSpan> old_span = console_span_for_tenant(*engine_, *pinned, 1, 1, std::nullopt).value();
  ASSERT_TRUE(old_span);
  // Pinned before the type-2 event arrived, the old snapshot still folds the span as running,
  // while a fresh one sees it completed.
  EXPECT_STREQ(old_span->lifecycle(), "running");
  std::optional<ConsoleSpan> new_span = console_span_for_tenant(*engine_, *snap(), 1, 1, std::nullopt).value();
  ASSERT_TRUE(new_span);
  EXPECT_STREQ(new_span->lifecycle(), "completed");
}

TEST_F(TraceDetailReadsTest, TooManyKeysForAPointReadScanTheSegment) {
  // 4200 keys, like the 4100 used below, exceed what a point read serves, so the plan switches to
  // scanning the segment.
  const uint64_t n = 4200;
  std::vector<WalRecord> batch;
  std::vector<SpanKey> keys;
  for (uint64_t s = 1; s <= n; ++s) {
    // Only every thousandth span gets a log line, so exactly four events come back.
    batch.push_back(event(5, s, static_cast<int64_t>(s), 1, 1, s % 1000 == 0 ? std::vector<std::string>{"log"}
                                                                              : std::vector<std::string>{}));
    keys.push_back({5, s});
  }
  ingest(std::move(batch), true);
  auto [map, plan] = events(keys, 5);
  EXPECT_EQ(plan.source, std::optional<std::string>("segment_store_hash_no_raw_point_lookup"));
  EXPECT_EQ(lines(map), (std::vector<std::string>{"1000:log", "2000:log", "3000:log", "4000:log"}));

  // Two keys fall back to the point lookup; span 2001 has no line and adds nothing.
  auto [few, few_plan] = events({{5, 2000}, {5, 2001}}, 5);
  EXPECT_EQ(few_plan.source, std::optional<std::string>("log_event_point_lookup"));
  EXPECT_EQ(lines(few), (std::vector<std::string>{"2000:log"}));
}

TEST_F(TraceDetailReadsTest, DeletedRowsAreSkippedByPointReadsAndFullScans) {
  ingest({event(1, 1, 10, 1, 1, {"kept"}), event(1, 1, 20, 2, 3, {"deleted"}), event(1, 2, 30, 1, 1, {"other"})},
         true);
  ManifestPtr before = engine_->current()->manifest();
  // The test needs exactly one segment, so begin() is the segment holding all three rows.
  ASSERT_EQ(before->segments.size(), 1u);
  const uint64_t seg = before->segments.begin()->first;
  auto records = trace_detail_testing::stored_segment_records(*engine_, seg);
  ASSERT_TRUE(records.is_ok());
  std::optional<uint64_t> ordinal;
  // Finds the deleted row's ordinal by scanning the stored records; a deletion mark is addressed
  // by ordinal within the segment.
  for (size_t i = 0; i < records->size(); ++i) {
    if ((*records)[i].fields.logs == std::vector<std::string>{"deleted"}) ordinal = i;
  }
  ASSERT_TRUE(ordinal);

  // Mark the row deleted in a new manifest version, as a retention delete
  // would, and read through a snapshot of it.
  Manifest next = engine_->current()->cow_next();
  SegmentEntry& entry = next.segments.at(seg);
  // The deletion vector is held as const, so a new one with the row marked at this version
  // replaces it; delete_seq is bumped alongside.
  entry.deletions = std::make_shared<const DeletionVec>(entry.deletions->with_deleted(*ordinal, next.version));
  entry.delete_seq += 1;
  engine_->current()->commit(std::move(next));
  // Pinned after the commit, so both reads below see the row as deleted.
  SnapshotPtr s = engine_->current()->pin_snapshot();

  auto [point, point_plan] = log_events_for_trace_keys_with_stats(*engine_, *s, 1, {{{1, 1}}}, std::nullopt).value();
  EXPECT_EQ(point_plan.source, std::optional<std::string>("log_event_point_lookup"));
  EXPECT_EQ(lines(point), (std::vector<std::string>{"1:kept"}));

  std::vector<SpanKey> many;  // more keys than a point read serves
  for (uint64_t span = 1; span <= 4100; ++span) many.push_back({1, span});
  auto [full, full_plan] = log_events_for_trace_keys_with_stats(*engine_, *s, 1, many, std::nullopt).value();
  EXPECT_EQ(full_plan.source, std::optional<std::string>("segment_store_hash_no_raw_point_lookup"));
  // The scan returns every key in the trace that has lines, span 2's included, and still skips the
  // deleted row.
  EXPECT_EQ(lines(full), (std::vector<std::string>{"1:kept", "2:other"}));
}

TEST_F(TraceDetailReadsTest, EverythingSurvivesReopen) {
  ingest({event(1, 1, 10, 1, 1, {"in a segment"})}, true);
  ingest({event(1, 1, 20, 2, 2, {"only in the log"})}, false);
  // After reopen, the flushed row comes back from its segment and the unflushed one from the log;
  // the two events fold into one span that is both started and ended.
  reopen();
  auto [map, plan] = events({{1, 1}});
  EXPECT_EQ(lines(map), (std::vector<std::string>{"1:in a segment", "1:only in the log"}));
  std::vector<ConsoleSpan> spans = console_trace_spans_for_tenant(*engine_, *snap(), 1, std::nullopt).value();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_TRUE(spans[0].started && spans[0].ended);
}

TEST_F(TraceDetailReadsTest, TenantsNeverSeeEachOther) {
  WalRecord mine = event(1, 1, 10, 1, 1, {"tenant 5 line"}, 5);
  mine.fields.session_id = 40;
  mine.fields.model = "gpt";
  WalRecord theirs = event(1, 2, 11, 1, 1, {"tenant 6 line"}, 6);
  theirs.fields.session_id = 40;
  WalRecord nobody = event(1, 3, 12, 1, 1, {"no tenant line"});
  nobody.fields.session_id = 40;
  ingest({mine}, true);
  ingest({theirs, nobody}, false);
  // The same span key written by another tenant (folded before tenant 5's
  // events, so the span stays tenant 5's) must not lend it lines.
  ingest({event(1, 1, 13, 0, 3, {"tenant 6 on tenant 5's key"}, 6), event(1, 1, 14, 2, 2, {}, 5)}, false);

  SnapshotPtr s = snap();
  auto [five, five_plan] = log_events_for_trace_keys_with_stats(*engine_, *s, 1, {{{1, 1}, {1, 2}, {1, 3}}}, 5).value();
  EXPECT_EQ(lines(five), (std::vector<std::string>{"1:tenant 5 line"}));
  auto [all, all_plan] = log_events_for_trace_keys_with_stats(*engine_, *s, 1, {{{1, 1}, {1, 2}, {1, 3}}},
                                                             std::nullopt).value();
  EXPECT_EQ(all.size(), 3u);

  std::vector<ConsoleSpan> spans5 = console_trace_spans_for_tenant(*engine_, *s, 1, 5).value();
  ASSERT_EQ(spans5.size(), 1u);
  EXPECT_EQ(spans5[0].span_id, 1u);
  // A tenant with no rows gets an empty list, not an error; unfiltered, all three spans appear.
  EXPECT_TRUE(console_trace_spans_for_tenant(*engine_, *s, 1, 7).value().empty());
  EXPECT_EQ(console_trace_spans_for_tenant(*engine_, *s, 1, std::nullopt).value().size(), 3u);

  EXPECT_TRUE(console_span_for_tenant(*engine_, *s, 1, 1, 5).value());
  EXPECT_FALSE(console_span_for_tenant(*engine_, *s, 1, 2, 5).value());
  // The tenant-less span is hidden from tenant 5 but visible with no filter.
  EXPECT_FALSE(console_span_for_tenant(*engine_, *s, 1, 3, 5).value());
  EXPECT_TRUE(console_span_for_tenant(*engine_, *s, 1, 3, std::nullopt).value());
  auto [missing, missing_plan] = console_span_for_tenant_with_stats(*engine_, *s, 1, 99, std::nullopt).value();
  EXPECT_FALSE(missing);
  // A missing span gives nullopt, and the plan still reports the point lookup it used.
  EXPECT_EQ(missing_plan.source, std::optional<std::string>("span_point_lookup"));

  std::vector<ConsoleSession> rows5 = console_sessions_for_tenant(*engine_, *s, 5).value();
  ASSERT_EQ(rows5.size(), 1u);
  EXPECT_EQ(rows5[0].session_id, 40u);
  // Only tenant 5's span has a model, and it is the single LLM span of session 40, both for tenant
  // 5 and for everyone.
  EXPECT_EQ(rows5[0].total_llm_spans, 1u);
  EXPECT_EQ(rows5[0].turn_count, 1u);
  EXPECT_TRUE(console_sessions_for_tenant(*engine_, *s, 8).value().empty());
  std::vector<ConsoleSession> everyone = console_sessions(*engine_, *s).value();
  ASSERT_EQ(everyone.size(), 1u);
  EXPECT_EQ(everyone[0].total_llm_spans, 1u);

  SpanQuery q5;
  q5.tenant_id = 5;
  SessionTimeline t5 = load_session_timeline_query(*engine_, *s, 40, q5).value();
  ASSERT_EQ(t5.turns.size(), 1u);
  EXPECT_EQ(t5.turns[0].span_count, 1u);
  // Filtered by tenant, the turn counts one span; unfiltered, the same turn counts all three.
  SessionTimeline t_all = load_session_timeline_query(*engine_, *s, 40, SpanQuery{}).value();
  ASSERT_EQ(t_all.turns.size(), 1u);
  EXPECT_EQ(t_all.turns[0].span_count, 3u);
}

TEST_F(TraceDetailReadsTest, SessionListsUnderAttributeConditions) {
  auto span = [](uint64_t trace, uint64_t span, uint64_t session, std::string project, OptU64 tenant) {
    // ts is trace*10+span, so every row has a distinct time. An empty project leaves the attr
    // unset, and the quotes are stored because attr values are JSON text.
    WalRecord r = event(trace, span, static_cast<int64_t>(trace * 10 + span), 1, 1, {}, tenant);
    r.fields.session_id = session;
    if (!project.empty()) r.fields.attrs["project_id"] = "\"" + project + "\"";
    return r;
  };
  ingest({span(1, 1, 7, "p1", 5), span(1, 2, 7, "", 5), span(2, 1, 9, "p2", 5)}, true);
  ingest({span(3, 1, 11, "p1", 6), span(4, 1, 9, "", 5)}, false);

  SnapshotPtr s = snap();
  auto ids = [](const std::vector<ConsoleSession>& rows) {
    std::vector<uint64_t> out;
    for (const ConsoleSession& r : rows) out.push_back(r.session_id);
    return out;
  };
  // Tenant 5 has sessions 9 (traces 2 and 4) and 7 (trace 1); tenant 6's session 11 is excluded,
  // and the expected order lists higher ids first.
  EXPECT_EQ(ids(console_sessions_for_tenant(*engine_, *s, 5).value()), (std::vector<uint64_t>{9, 7}));
  // The filter value is written in its stored JSON form, quotes included.
  std::vector<ConsoleSession> p1 = console_sessions_for_tenant_and_attrs(*engine_, *s, 5, {{"project_id", "\"p1\""}}).value();
  ASSERT_EQ(ids(p1), (std::vector<uint64_t>{7}));
  EXPECT_EQ(p1[0].turn_count, 1u);
  std::vector<ConsoleSession> p2 = console_sessions_for_tenant_and_attrs(*engine_, *s, 5, {{"project_id", "\"p2\""}}).value();
  ASSERT_EQ(ids(p2), (std::vector<uint64_t>{9}));
  EXPECT_EQ(p2[0].turn_count, 2u);  // totals cover every span of the session, matched or not
  // Only trace 2 matches p2, yet the turns include trace 4.
  EXPECT_EQ(p2[0].first_trace_id, 2u);
  // The same attr under tenant 6 finds only session 11, never tenant 5's session 7.
  EXPECT_EQ(ids(console_sessions_for_tenant_and_attrs(*engine_, *s, 6, {{"project_id", "\"p1\""}}).value()),
            (std::vector<uint64_t>{11}));
  EXPECT_TRUE(console_sessions_for_tenant_and_attrs(*engine_, *s, 5, {{"project_id", "\"p3\""}}).value().empty());
  EXPECT_EQ(ids(console_sessions(*engine_, *s).value()), (std::vector<uint64_t>{11, 9, 7}));
}

TEST_F(TraceDetailReadsTest, FullTraceSpansComeRootsFirst) {
  WalRecord root = event(3, 9, 1);
  WalRecord child = event(3, 2, 2);
  child.fields.parent_span_id = 9;
  WalRecord grandchild = event(3, 1, 3);
  grandchild.fields.parent_span_id = 2;
  ingest({grandchild, root}, true);
  // The spans are split between a segment and the memtable, with the grandchild ingested first and
  // trace 4 alongside.
  ingest({child, event(4, 1, 4)}, false);
  auto spans = full_trace_spans(*engine_, 3, std::nullopt);
  ASSERT_TRUE(spans.is_ok());
  std::vector<uint64_t> order;
  for (const FoldedSpan& s : spans.value()) order.push_back(s.span_id);
  // Expected root 9, then child 2, then grandchild 1, following the parent links.
  EXPECT_EQ(order, (std::vector<uint64_t>{9, 2, 1}));
  // The rows carry no tenant, so a tenant-5 read finds nothing, yet still succeeds.
  auto other_tenant = full_trace_spans(*engine_, 3, 5);
  ASSERT_TRUE(other_tenant.is_ok());
  EXPECT_TRUE(other_tenant.value().empty());
}

}  // namespace
}  // namespace zr
