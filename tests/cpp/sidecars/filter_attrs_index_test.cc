// The attribute filter index in memory: rows, postings, budgets and disabled
// keys, and exact candidates checked against a brute-force row scan.
#include <gtest/gtest.h>

#include <limits>

#include "sidecars/filter_attrs_index.h"
#include "tests/cpp/sidecars/sidecar_test_util.h"

namespace zr {
namespace {

using testing::random_corpus;
using testing::random_filter;
using testing::ref_candidates;
using testing::reference_fold;

// The fields default to empty, so a record carries only its key and time unless f is given.
WalRecord rec(uint64_t trace, uint64_t span, int64_t ts, SpanFields f = {}) {
  WalRecord r;
  r.trace_id = trace;
  r.span_id = span;
  r.ts = ts;
  r.fields = std::move(f);
  return r;
}

SpanFields with_model(std::string m) {
  SpanFields f;
  f.model = std::move(m);
  return f;
}

SpanFields with_agent(std::string a) {
  SpanFields f;
  f.agent_name = std::move(a);
  return f;
}

SpanFields with_tenant(uint64_t t) {
  SpanFields f;
  f.tenant_id = t;
  return f;
}

TEST(FilterAttrKeys, ExactlyTheSixteen) {
  const char* keys[] = {"mode",          "skill",         "phase",          "loop_id",
                        "call_site",     "validator",     "project_id",     "eval_status",
                        "stop_reason",   "review_status", "path_memory_id", "harness_version",
                        "task_fingerprint", "intent_signature", "validation_status", "schema_fingerprint"};
  // The match is exact and case-sensitive, with no trimming: "Mode" and "mode " are refused.
  for (const char* k : keys) EXPECT_TRUE(is_filter_attr_key(k)) << k;
  for (const char* k : {"Mode", "project", "projectId", "custom_key", "", "mode "}) {
    EXPECT_FALSE(is_filter_attr_key(k)) << k;
  }
}

TEST(FilterAttrsRow, ApplyFieldsKeepsUncarriedAndOnlyFilterAttrs) {
  FilterAttrs row;
  SpanFields a;
  a.model = "m1";
  a.agent_name = "ag";
  a.attrs = {{"mode", "\"x\""}, {"custom", "1"}};
  // Fields the second record does not carry keep their values from the first. An attribute that is
  // not one of the filter keys, such as custom, never appears in the row.
  row.apply_fields(a);
  SpanFields b;
  b.tool_name = "t";
  b.attrs = {{"mode", "\"y\""}, {"skill", "2"}};
  row.apply_fields(b);
  EXPECT_EQ(row.model, "m1");
  EXPECT_EQ(row.agent_name, "ag");
  EXPECT_EQ(row.tool_name, "t");
  EXPECT_EQ(row.attrs, (AttrMap{{"mode", "\"y\""}, {"skill", "2"}}));
}

TEST(FilterAttrsRow, PostingKeysInFixedOrder) {
  FilterAttrs row;
  row.external_trace_id = "ext";
  row.tenant_id = 9;
  row.status = 2;
  row.agent_name = "a";
  row.tool_name = "t";
  row.model = "m";
  row.attrs = {{"skill", "1"}, {"mode", "2"}};
  std::vector<PostingKey> want = {{"trace_id", "77"}, {"external_trace_id", "ext"}, {"tenant_id", "9"},
                                  {"status", "2"},    {"agent_name", "a"},          {"tool_name", "t"},
                                  {"model", "m"},     {"mode", "2"},                {"skill", "1"}};
  // The fixed fields come first, in this order. Attributes follow in key order, mode before skill,
  // however they were inserted.
  EXPECT_EQ(posting_keys_for_row(77, row), want);

  SearchFilter f;
  f.trace_id = 77;
  f.from = 1;
  f.to = 2;
  f.model = "m";
  f.attrs = {{"mode", "2"}};
  // The time window adds no posting; only the trace id, model and attribute keys are requested.
  EXPECT_EQ(requested_postings(f), (std::vector<PostingKey>{{"trace_id", "77"}, {"model", "m"}, {"mode", "2"}}));
}

TEST(FilterAttrsRow, EncodeDecodeRoundTripAndStrictness) {
  FilterAttrs row;
  row.external_trace_id = "外部";
  row.status = 0;
  row.model = "";
  row.first_ts = -5;
  row.last_ts = std::numeric_limits<int64_t>::max();
  row.tenant_id = 3;
  row.attrs = {{"mode", "\"m\""}, {"phase", "1"}};
  std::string bytes;
  row.encode(bytes);
  // The round trip covers an empty model, status 0, a negative first time and the largest int64.
  ASSERT_EQ(FilterAttrs::decode(bytes), row);

  // The decode takes exactly the encoded bytes: one byte more or one byte less is refused.
  EXPECT_FALSE(FilterAttrs::decode(bytes + "x")) << "trailing bytes";
  EXPECT_FALSE(FilterAttrs::decode(bytes.substr(0, bytes.size() - 1))) << "truncated";
  std::string bad_flag = bytes;
  // A 2 in the first byte is refused.
  bad_flag[0] = 2;
  EXPECT_FALSE(FilterAttrs::decode(bad_flag));
  std::string bad_utf8 = bytes;
  bad_utf8[9] = static_cast<char>(0xFF);  // first byte of "外部"
  EXPECT_FALSE(FilterAttrs::decode(bad_utf8));
}

// Candidates, single-span matches and hints against the brute-force scan,
// with default budgets, tight budgets and budgets that disable every key.
TEST(FilterAttrsIndex, CandidatesMatchBruteForceUnderAnyBudget) {
  struct Case {
    const char* name;
    uint64_t max_postings, max_len;
  } cases[] = {{"default", FilterAttrsIndex::kMaxPostings, FilterAttrsIndex::kMaxPostingLen},
               {"tight", 400, 30},
               {"nothing_fits", 0, 0}};
  const int traces = 40;
  const std::vector<WalRecord> corpus = random_corpus(7, traces, 600);
  const auto ref = reference_fold(corpus);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterAttrsIndex index = FilterAttrsIndex::with_budgets(c.max_postings, c.max_len);
    for (const WalRecord& r : corpus) ASSERT_TRUE(index.apply_record(r).is_ok());
    EXPECT_EQ(index.row_count(), ref.size());
    // The total never exceeds the budget, even after keys are disabled and their sets freed.
    EXPECT_LE(index.posting_count(), c.max_postings);
    if (c.max_postings < 1000) {
      EXPECT_GT(index.disabled_count(), 0u);
    }

    std::mt19937_64 rng(11);
    int non_empty = 0, answered = 0;
    for (int i = 0; i < 400; ++i) {
      SearchFilter f = random_filter(rng, traces);
      const std::vector<SpanKey> want = ref_candidates(ref, f, true);
      non_empty += !want.empty();
      ASSERT_EQ(index.candidate_span_keys(f), want) << "filter #" << i;
      // The count of filters the postings could answer is checked only at default budgets, where
      // most keys keep their sets.
      answered += testing::expect_posting_superset(index, f, ref_candidates(ref, f, false));
      for (const auto& [key, span] : ref) {
        bool in = std::binary_search(want.begin(), want.end(), key);
        ASSERT_EQ(index.span_matches(key.trace_id, key.span_id, f), in);
      }
      std::optional<uint64_t> hint = index.candidate_materialization_key_hint(f);
      EXPECT_EQ(hint.has_value(), !requested_postings(f).empty());
      if (hint) {
        EXPECT_GE(*hint, want.size());
      }
    }
    EXPECT_GT(non_empty, 100) << "the corpus must make most filters hit something";
    if (c.max_postings == FilterAttrsIndex::kMaxPostings) {
      EXPECT_GT(answered, 100) << "postings answer most filters";
    }
  }
}

TEST(FilterAttrsIndex, PostingsFollowFieldChanges) {
  FilterAttrsIndex index;
  ASSERT_TRUE(index.apply_record(rec(1, 1, 10, with_agent("old"))).is_ok());
  ASSERT_TRUE(index.apply_record(rec(1, 2, 10, with_agent("old"))).is_ok());
  ASSERT_TRUE(index.apply_record(rec(1, 1, 20, with_agent("new"))).is_ok());
  SearchFilter old_f, new_f;
  old_f.agent_name = "old";
  new_f.agent_name = "new";
  EXPECT_EQ(index.candidate_span_keys(old_f), (std::vector<SpanKey>{{1, 2}}));
  EXPECT_EQ(index.candidate_span_keys(new_f), (std::vector<SpanKey>{{1, 1}}));
  // trace 1 twice + old once + new once.
  EXPECT_EQ(index.posting_count(), 4u);
  // The old value's size is exact: its hint counts one span.
  EXPECT_EQ(index.candidate_materialization_key_hint(old_f), 1u);
  ASSERT_TRUE(index.apply_record(rec(1, 2, 30, with_agent("new"))).is_ok());
  EXPECT_EQ(index.candidate_materialization_key_hint(old_f), std::numeric_limits<uint64_t>::max())
      << "the emptied posting is gone, so the value is absent";
  EXPECT_TRUE(index.candidate_span_keys(old_f).empty());
}

TEST(FilterAttrsIndex, TimeWindowOnlyReturnsOverlappingRanges) {
  FilterAttrsIndex index;
  // The spans cover [0,10], [20,30] and [5,25], each set by its two record times.
  for (auto [span, a, b] : {std::tuple{1, 0, 10}, {2, 20, 30}, {3, 5, 25}}) {
    ASSERT_TRUE(index.apply_record(rec(9, span, a)).is_ok());
    ASSERT_TRUE(index.apply_record(rec(9, span, b)).is_ok());
  }
  struct Case {
    std::optional<int64_t> from, to;
    std::vector<SpanKey> want;
  } cases[] = {
      {11, 19, {{9, 3}}},
      {10, 20, {{9, 1}, {9, 2}, {9, 3}}},  // touching either end counts
      {31, std::nullopt, {}},
      {std::nullopt, -1, {}},
      {std::nullopt, 0, {{9, 1}}},
  };
  for (const Case& c : cases) {
    SearchFilter f;
    f.from = c.from;
    f.to = c.to;
    EXPECT_EQ(index.candidate_span_keys(f), c.want);
    // A window alone requests no posting, so there is no hint.
    EXPECT_EQ(index.candidate_materialization_key_hint(f), std::nullopt);
  }
}

TEST(FilterAttrsIndex, UnknownAttributeKeyYieldsNothing) {
  FilterAttrsIndex index;
  SpanFields f;
  f.attrs = {{"custom_key", "1"}, {"mode", "1"}};
  ASSERT_TRUE(index.apply_record(rec(1, 1, 0, f)).is_ok());
  SearchFilter q;
  q.attrs = {{"custom_key", "1"}};
  // An unknown attribute key is not ignored: it matches no span at all.
  EXPECT_TRUE(index.candidate_span_keys(q).empty());
  EXPECT_FALSE(index.span_matches(1, 1, q));
  q.attrs = {{"mode", "1"}};
  EXPECT_EQ(index.candidate_span_keys(q), (std::vector<SpanKey>{{1, 1}}));
}

TEST(FilterAttrsIndex, PostingLengthLimitDisablesKeyAndRowChecksStayExact) {
  FilterAttrsIndex index;
  const uint64_t limit = FilterAttrsIndex::kMaxPostingLen;
  for (uint64_t i = 0; i < limit; ++i) {
    // With limit = kMaxPostingLen, the model shared reaches exactly its per-key limit. The spans
    // are spread over traces of 1000 spans each.
    ASSERT_TRUE(index.apply_record(rec(1 + i / 1000, i, 0, with_model("shared"))).is_ok());
  }
  ASSERT_TRUE(index.apply_record(rec(1, 999999, 0, with_model("other"))).is_ok());
  const uint64_t before = index.posting_count();
  // Each span adds a trace posting and a model posting, and the span with model other adds two
  // more: 2 × limit + 2.
  EXPECT_EQ(before, 2 * limit + 2);
  EXPECT_EQ(index.disabled_count(), 0u);

  ASSERT_TRUE(index.apply_record(rec(500, 0, 0, with_model("shared"))).is_ok());  // the 200,001st
  EXPECT_EQ(index.disabled_count(), 1u);
  // The new span adds its trace posting (+1). Its model key passes the limit, so the whole shared
  // set of limit entries is freed (−limit) and the new entry is not stored.
  EXPECT_EQ(index.posting_count(), before + 1 - limit) << "one trace posting added, the model set dropped";

  SearchFilter f;
  f.model = "shared";
  EXPECT_EQ(index.candidate_span_keys(f).size(), limit + 1);
  // The candidates stay exact through row checks, but the disabled key gives the largest uint64 as
  // its hint.
  EXPECT_EQ(index.candidate_materialization_key_hint(f), std::numeric_limits<uint64_t>::max());
  f.trace_id = 500;
  EXPECT_EQ(index.candidate_span_keys(f), (std::vector<SpanKey>{{500, 0}}));
  f.trace_id.reset();
  EXPECT_TRUE(index.span_matches(1, 5, f));
  EXPECT_FALSE(index.span_matches(1, 999999, f));
  // A disabled key stays disabled as spans leave and rejoin it.
  ASSERT_TRUE(index.apply_record(rec(1, 0, 0, with_model("other"))).is_ok());
  ASSERT_TRUE(index.apply_record(rec(1, 0, 0, with_model("shared"))).is_ok());
  EXPECT_EQ(index.disabled_count(), 1u);
}

TEST(FilterAttrsIndex, TotalBudgetDisablesFurtherPostingsAndFreesTheirSets) {
  FilterAttrsIndex index = FilterAttrsIndex::with_budgets(10, 1000);
  // Five spans, each with a trace key and agent A, use exactly the total budget of 10.
  for (uint64_t t = 1; t <= 5; ++t) ASSERT_TRUE(index.apply_record(rec(t, 1, 0, with_agent("A"))).is_ok());
  EXPECT_EQ(index.posting_count(), 10u);
  EXPECT_EQ(index.disabled_count(), 0u);
  // Both postings of the sixth span hit the exhausted budget: the new trace
  // key is disabled with nothing to free, the agent key frees its 5 entries.
  ASSERT_TRUE(index.apply_record(rec(6, 1, 0, with_agent("A"))).is_ok());
  EXPECT_EQ(index.posting_count(), 5u);
  EXPECT_EQ(index.disabled_count(), 2u);
  // Freed room is used again by new keys.
  ASSERT_TRUE(index.apply_record(rec(7, 1, 0, with_agent("B"))).is_ok());
  // Span 7 adds trace 7 and agent B to the 5 left: 7.
  EXPECT_EQ(index.posting_count(), 7u);

  SearchFilter f;
  f.agent_name = "A";
  // A is disabled, so all six spans that carry A are found through row checks.
  EXPECT_EQ(index.candidate_span_keys(f).size(), 6u);
  f.trace_id = 6;
  EXPECT_EQ(index.candidate_span_keys(f), (std::vector<SpanKey>{{6, 1}}));
  EXPECT_TRUE(index.span_matches(6, 1, f));
}

TEST(FilterAttrsIndex, FilterMatchesAllOnlyForTenantOnlyFiltersCoveringEveryRow) {
  FilterAttrsIndex index;
  ASSERT_TRUE(index.apply_record(rec(1, 1, 5, with_tenant(4))).is_ok());
  ASSERT_TRUE(index.apply_record(rec(2, 1, 9, with_tenant(4))).is_ok());
  SearchFilter f;
  f.tenant_id = 4;
  EXPECT_TRUE(index.filter_matches_all(f));
  // The hint counts every row because the tenant key covers all of them.
  EXPECT_EQ(index.candidate_materialization_key_hint(f), 2u) << "a key covering every row counts all rows";

  SearchFilter with_from = f;
  with_from.from = 0;
  EXPECT_FALSE(index.filter_matches_all(with_from));
  SearchFilter other = f;
  other.tenant_id = 5;
  EXPECT_FALSE(index.filter_matches_all(other));
  // A window, another tenant or an empty filter each make the answer false.
  EXPECT_FALSE(index.filter_matches_all(SearchFilter{}));

  ASSERT_TRUE(index.apply_record(rec(3, 1, 0)).is_ok());  // a row without tenant
  EXPECT_FALSE(index.filter_matches_all(f));
  FilterAttrsIndex empty;
  // An empty index never matches all, even for a tenant-only filter.
  EXPECT_FALSE(empty.filter_matches_all(f));
}

TEST(FilterAttrsIndex, RebuildAppliesRecordsThenPatchesOfKnownSpans) {
  const std::vector<WalRecord> records = {rec(1, 1, 10, with_model("m1")), rec(1, 2, 20, with_model("m1")),
                                          rec(1, 1, 30, with_agent("a"))};
  const std::vector<SpanPatch> patches = {{SpanKey{1, 2}, with_model("m2")}, {SpanKey{8, 8}, with_model("m1")}};
  FilterAttrsIndex index;
  ASSERT_TRUE(index.apply_record(rec(5, 5, 0, with_model("m1"))).is_ok());  // replaced by the rebuild
  // The rebuild drops span (5,5) from before, applies the records, then applies each patch only to
  // a span those records created.
  index.rebuild(records, patches);

  EXPECT_EQ(index.row_count(), 2u) << "the patch of an unknown span adds no row";
  SearchFilter m1, m2;
  m1.model = "m1";
  m2.model = "m2";
  EXPECT_EQ(index.candidate_span_keys(m1), (std::vector<SpanKey>{{1, 1}}));
  EXPECT_EQ(index.candidate_span_keys(m2), (std::vector<SpanKey>{{1, 2}}));
  ASSERT_NE(index.find_row({1, 1}), nullptr);
  EXPECT_EQ(index.find_row({1, 1})->first_ts, 10);
  EXPECT_EQ(index.find_row({1, 1})->last_ts, 30);
  EXPECT_EQ(index.find_row({1, 1})->agent_name, "a");
  // The five postings are trace 1 for two spans, m1 for (1,1), m2 for (1,2) and agent a.
  EXPECT_EQ(index.posting_count(), 5u);  // trace x2, m1, m2, agent a
}

}  // namespace
}  // namespace zr
