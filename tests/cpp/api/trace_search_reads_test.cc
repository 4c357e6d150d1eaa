// The engine reads behind the trace search routes: rollup-first condition
// reads and their fallback to indexed reads, text reads, attribute reads and
// whole-trace fetches, each over the memtable and several segments and
// scoped to the request tenant.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "engine/coordinator.h"
#include "api/handlers/trace_search_reads.h"
#include "tests/cpp/engine/engine_test_util.h"

namespace zr {
namespace {

using testing_util::record;
using testing_util::TempDir;

// Runs the search reads against a real durable WriteCoordinator in a temporary directory and
// compares the sets of (trace, span) keys returned, along with the read-plan stats. populate
// writes three batches: two are flushed into segments and the third stays in the memtable. Each
// batch pairs a tenant-5 span with a twin for tenant 6 or for no tenant. open resets and reopens
// the engine and then runs recover. Calling it again lets tests check that reads survive a reopen,
// and combined with break_rollup_pages it forces the fallback paths.
class TraceSearchReadsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // The old engine is released before a new one opens the same directory.
  void open() {
    engine_.reset();
    auto opened = WriteCoordinator::open_durable_inner(dir_.str(), std::chrono::seconds(5));
    ASSERT_TRUE(opened.is_ok()) << opened.message();
    engine_ = opened.value();
    // ReadsSurviveReopen depends on recovery bringing back the third batch, which was never
    // flushed.
    ASSERT_TRUE(engine_->recover().is_ok());
  }

  // The timestamp is 1000 + trace * 10 + span, so span (2, 1) is at 1021 and span (3, 1) at 1031.
  // The time range case depends on these values. The external trace id is ext-<trace>, which the
  // traceId case looks up.
  static WalRecord span_record(uint64_t trace, uint64_t span, OptU64 tenant, const char* model, const char* input,
                               AttrMap attrs = {}) {
    WalRecord r = record(trace, span, 1000 + static_cast<int64_t>(trace * 10 + span));
    r.fields.tenant_id = tenant;
    r.fields.model = model;
    r.fields.input_text = input;
    r.fields.external_trace_id = "ext-" + std::to_string(trace);
    r.fields.attrs = std::move(attrs);
    return r;
  }

  // Each flushed batch becomes its own segment, so the reads must merge two segments with the
  // memtable.
  void ingest(std::vector<WalRecord> batch, bool flush) {
    ASSERT_TRUE(engine_->ingest(std::move(batch)).is_ok());
    if (flush) {
      ASSERT_TRUE(engine_->flush_memtable().is_ok());
    }
  }

  // Tenant 5 has spans in two segments and the memtable; tenant 6 and no
  // tenant hold look-alikes that must never show up for tenant 5.
  void populate() {
    ingest({span_record(1, 1, 5, "gpt", "北京 weather", {{"project_id", "\"p1\""}, {"custom", "\"c\""}}),
            span_record(1, 2, 6, "gpt", "北京 weather", {{"project_id", "\"p1\""}, {"custom", "\"c\""}})},
           true);
    ingest({span_record(2, 1, 5, "gpt", "Shanghai rain", {{"project_id", "\"p1\""}}),
            span_record(2, 2, std::nullopt, "gpt", "北京 rain", {{"project_id", "\"p1\""}})},
           true);
    ingest({span_record(3, 1, 5, "claude", "北京 snow", {{"custom", "\"c\""}, {"loop_id", "7"}}),
            span_record(3, 2, 6, "claude", "北京 snow", {{"loop_id", "7"}})},
           false);
  }

  // A failed read is recorded against the body and returns an empty read, so the key comparisons
  // that follow simply fail.
  TraceSearchRead search(std::string_view body, OptU64 tenant) {
    auto read = trace_search_spans(*engine_, body, tenant);
    EXPECT_TRUE(read.is_ok()) << read.message();
    return read.is_ok() ? read.value() : TraceSearchRead{};
  }

  // Spans are reduced to a set of keys, so the order of results never affects a comparison.
  static std::set<std::pair<uint64_t, uint64_t>> keys(const std::vector<FoldedSpan>& spans) {
    std::set<std::pair<uint64_t, uint64_t>> out;
    for (const FoldedSpan& s : spans) out.emplace(s.trace_id, s.span_id);
    return out;
  }

  // Truncates the loaded rollup file so that reading any of its pages fails.
  void break_rollup_pages() {
    // A tenant no page holds: the page directory answers without a read, so
    // the file is loaded but no page is cached.
    search("{}", 999);
    // Only a disk-backed rollup has page files that truncation can break.
    ASSERT_TRUE(engine_->read_models().with_rollup_index([](TraceAggregateRollupIndex& r) { return r.disk_backed(); }));
    // Every page of every rollup part is cut off.
    for (const auto& e : std::filesystem::directory_iterator(engine_->paths().dir + "/rollup")) {
      const std::string name = e.path().filename().string();
      // Cutting each part file to 64 bytes leaves no page readable.
      if (name.starts_with("part-") && name.ends_with(".dat")) std::filesystem::resize_file(e.path(), 64);
    }
  }

  TempDir dir_;
  // Shared by every helper and reset by open.
  std::shared_ptr<WriteCoordinator> engine_;
};

using Keys = std::set<std::pair<uint64_t, uint64_t>>;

// Condition reads without text are served from the rollup, with source trajectory_rollup and no
// texts in the spans. Tenant 5 sees three spans and tenant 6 sees two, while no tenant sees all
// six, including the untenanted one. Top-level projectId and loop_id act as attribute conditions,
// and custom still filters even though it is not indexed. traceId matches external ids, and
// conditions may be nested in filter.
TEST_F(TraceSearchReadsTest, ConditionReadUsesRollupAndTenant) {
  populate();
  struct Case {
    const char* body;
    OptU64 tenant;
    Keys want;
  } cases[] = {
      {"{}", 5, {{1, 1}, {2, 1}, {3, 1}}},
      {"{}", 6, {{1, 2}, {3, 2}}},
      {R"({"model":"gpt"})", 5, {{1, 1}, {2, 1}}},
      {R"({"projectId":"p1"})", 5, {{1, 1}, {2, 1}}},
      {R"({"attrs":{"custom":"c"}})", 5, {{1, 1}, {3, 1}}},  // not an indexed key
      {R"({"loop_id":7})", 5, {{3, 1}}},
      {R"({"traceId":"ext-2"})", 5, {{2, 1}}},
      {R"({"filter":{"spanId":1,"model":"claude"}})", 5, {{3, 1}}},
      {R"({"time_from":1021,"time_to":1031})", 5, {{2, 1}, {3, 1}}},
      {R"({"model":"none"})", 5, {}},
      {"{}", std::nullopt, {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {3, 2}}},
  };
  for (const Case& c : cases) {
    TraceSearchRead r = search(c.body, c.tenant);
    EXPECT_EQ(keys(r.spans), c.want) << c.body;
    EXPECT_EQ(r.stats.source, OptStr("trajectory_rollup")) << c.body;
    EXPECT_EQ(r.stats.matched_spans, c.want.size()) << c.body;
    // The rollup holds no texts, so every span returned here must lack input text.
    for (const FoldedSpan& s : r.spans) EXPECT_FALSE(s.fields.input_text) << "the rollup holds no texts";
  }
}

// A second flush moves the memtable batch into a segment before the reopen. The rollup is then
// loaded from disk and its pages cut. The model read must fall back to the filter index with no
// source, two candidates, and input text read in full.
TEST_F(TraceSearchReadsTest, UnreadableRollupFallsBackToIndexedRead) {
  populate();
  ASSERT_TRUE(engine_->flush_memtable().is_ok());
  open();
  break_rollup_pages();
  TraceSearchRead r = search(R"({"model":"gpt"})", 5);
  EXPECT_EQ(keys(r.spans), (Keys{{1, 1}, {2, 1}}));
  EXPECT_EQ(r.stats.source, std::nullopt);
  EXPECT_TRUE(r.stats.used_filter_index);
  EXPECT_EQ(r.stats.candidate_span_keys, OptU64(2));
  ASSERT_EQ(r.spans.size(), 2u);
  EXPECT_EQ(r.spans[0].fields.input_text, OptStr("北京 weather"));
  // The indexed read counts what it read, before the span check.
  r = search(R"({"attrs":{"custom":"c"}})", 5);
  EXPECT_EQ(keys(r.spans), (Keys{{1, 1}, {3, 1}}));
  // Tenant 5 has three candidates, and all three are counted as matched, but only the two with
  // custom survive.
  EXPECT_EQ(r.stats.candidate_span_keys, OptU64(3));
  EXPECT_EQ(r.stats.matched_spans, 3u);
  // custom is not indexed, so it is reported as unsupported and checked span by span.
  EXPECT_EQ(r.stats.unsupported_attr_keys, std::vector<std::string>{"custom"});

  // Trace 42 has no spans, so the map holds only traces 1 and 3. With the rollup unreadable, the
  // fetch scans and names trace_rollup_unavailable as the reason.
  auto fetch = read_model_spans_by_trace_ids_with_plan(*engine_, std::vector<uint64_t>{1, 3, 42}, 5);
  ASSERT_TRUE(fetch.is_ok());
  ASSERT_EQ(fetch->traces.size(), 2u);
  EXPECT_EQ(keys(fetch->traces[1]), (Keys{{1, 1}}));
  EXPECT_EQ(keys(fetch->traces[3]), (Keys{{3, 1}}));
  EXPECT_EQ(fetch->stats.source, OptStr("scan"));
  EXPECT_EQ(fetch->stats.trace_fetch_source, OptStr("scan"));
  EXPECT_EQ(fetch->stats.trace_fetch_fallback_reason, OptStr("trace_rollup_unavailable"));
  EXPECT_EQ(fetch->stats.matched_spans, 2u);
  EXPECT_EQ(fetch->stats.candidate_span_keys, OptU64(2));
  EXPECT_EQ(fetch->stats.trace_fetch_span_count, OptU64(2));
  EXPECT_FALSE(fetch->stats.used_filter_index);

  ReadPlanStats merged;
  // Merging must carry the fetch's source, span count and fallback reason into another plan.
  merge_trace_fetch_plan(merged, fetch->stats);
  EXPECT_EQ(merged.trace_fetch_source, OptStr("scan"));
  EXPECT_EQ(merged.trace_fetch_span_count, OptU64(2));
  EXPECT_EQ(merged.trace_fetch_fallback_reason, OptStr("trace_rollup_unavailable"));
}

// Text reads with a tenant go through the filter index. Without a tenant they use bm25 and report
// no_indexed_filter. The match is case-sensitive, so "Rain" finds nothing.
TEST_F(TraceSearchReadsTest, TextReadChecksSubstringAndTenant) {
  populate();
  struct Case {
    const char* body;
    OptU64 tenant;
    Keys want;
    const char* source;
  } cases[] = {
      {R"({"text":"北京"})", 5, {{1, 1}, {3, 1}}, "filter_index"},
      {R"({"q":"rain"})", 5, {{2, 1}}, "filter_index"},
      {R"({"text":"Rain"})", 5, {}, "filter_index"},
      {R"({"text":"北京","model":"claude"})", 6, {{3, 2}}, "filter_index"},
      {R"({"text":"北京","attrs":{"custom":"c"}})", 5, {{1, 1}, {3, 1}}, "filter_index"},
      {R"({"text":"北京"})", std::nullopt, {{1, 1}, {1, 2}, {2, 2}, {3, 1}, {3, 2}}, "bm25"},
      {R"({"text":"北京","limit":1})", std::nullopt, {}, "bm25"},  // size checked below
  };
  for (const Case& c : cases) {
    TraceSearchRead r = search(c.body, c.tenant);
    // With limit 1, which span is kept is not fixed, so only the count is checked.
    if (std::string_view(c.body).find("limit") != std::string_view::npos) {
      EXPECT_EQ(r.spans.size(), 1u);
    } else {
      EXPECT_EQ(keys(r.spans), c.want) << c.body;
    }
    EXPECT_EQ(r.stats.source, OptStr(c.source)) << c.body;
    EXPECT_EQ(r.stats.matched_spans, r.spans.size()) << c.body;
    EXPECT_EQ(r.stats.fallback_reason,
              c.tenant ? std::nullopt : OptStr("no_indexed_filter")) << c.body;
  }
  // The text read with custom also reports the key as unsupported, and its spans carry their input
  // text.
  TraceSearchRead r = search(R"({"text":"北京","attrs":{"custom":"c"}})", 5);
  EXPECT_EQ(r.stats.unsupported_attr_keys, std::vector<std::string>{"custom"});
  ASSERT_FALSE(r.spans.empty());
  EXPECT_TRUE(r.spans[0].fields.input_text);
}

// The attribute read uses the rollup and respects the tenant. Without a tenant, project_id "p1"
// finds all four spans of traces 1 and 2. A tenant-6 fetch of traces 2 and 3 returns only trace 3,
// because trace 2 has no tenant-6 span. An empty id list gives an empty map.
TEST_F(TraceSearchReadsTest, AttributeReadsAndTraceFetches) {
  populate();
  auto read = indexed_spans_for_attrs(*engine_, {{"loop_id", "7"}}, 5);
  ASSERT_TRUE(read.is_ok());
  EXPECT_EQ(keys(read->spans), (Keys{{3, 1}}));
  EXPECT_EQ(read->stats.source, OptStr("trajectory_rollup"));
  EXPECT_EQ(read->stats.matched_spans, 1u);
  read = indexed_spans_for_attrs(*engine_, {{"project_id", "\"p1\""}}, std::nullopt);
  ASSERT_TRUE(read.is_ok());
  EXPECT_EQ(keys(read->spans), (Keys{{1, 1}, {1, 2}, {2, 1}, {2, 2}}));

  auto fetch = read_model_spans_by_trace_ids_with_plan(*engine_, std::vector<uint64_t>{2, 3}, 6);
  ASSERT_TRUE(fetch.is_ok());
  ASSERT_EQ(fetch->traces.size(), 1u);
  EXPECT_EQ(keys(fetch->traces[3]), (Keys{{3, 2}}));
  EXPECT_EQ(fetch->stats.source, OptStr("trajectory_rollup"));
  EXPECT_EQ(fetch->stats.trace_fetch_source, OptStr("trajectory_rollup"));
  EXPECT_EQ(fetch->stats.matched_spans, 1u);
  EXPECT_EQ(fetch->stats.trace_fetch_fallback_reason, std::nullopt);
  fetch = read_model_spans_by_trace_ids_with_plan(*engine_, std::vector<uint64_t>{}, 5);
  ASSERT_TRUE(fetch.is_ok());
  EXPECT_TRUE(fetch->traces.empty());

  // A text condition in a read-model read is checked on fully read spans.
  auto model_read = trace_read_model_spans(*engine_, R"({"text":"snow"})", 5);
  ASSERT_TRUE(model_read.is_ok());
  EXPECT_EQ(keys(model_read->spans), (Keys{{3, 1}}));
  model_read = trace_read_model_spans(*engine_, R"({"model":"gpt"})", 6);
  ASSERT_TRUE(model_read.is_ok());
  EXPECT_EQ(keys(model_read->spans), (Keys{{1, 2}}));
  EXPECT_EQ(model_read->stats.source, OptStr("trajectory_rollup"));
  // A malformed body must fail the read-model read.
  EXPECT_FALSE(trace_read_model_spans(*engine_, "{", 5).is_ok());
}

// After the reopen, both the rollup read and the text read must still see the memtable batch and
// the flushed segments.
TEST_F(TraceSearchReadsTest, ReadsSurviveReopen) {
  populate();
  open();
  EXPECT_EQ(keys(search(R"({"model":"gpt"})", 5).spans), (Keys{{1, 1}, {2, 1}}));
  EXPECT_EQ(keys(search(R"({"text":"北京"})", 5).spans), (Keys{{1, 1}, {3, 1}}));
}

}  // namespace
}  // namespace zr
