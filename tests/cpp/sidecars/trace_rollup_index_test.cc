// The trace rollup in memory: row folding, queries and trace-id lookups
// against a brute-force fold, tenants, session totals and their cache.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "sidecars/trace_rollup_index.h"
#include "tests/cpp/sidecars/sidecar_test_util.h"

namespace zr {
namespace {

using testing::RefSpan;

// Number of distinct trace ids. The corpus, the random filters and random_query all use it, so
// queried trace ids fall in 1000..1024.
constexpr int kTraces = 25;

// Builds one WAL record for a span. The event type defaults to from_input(3), and the span fields
// are moved into the record.
WalRecord rec(uint64_t trace, uint64_t span, int64_t ts, EventType type = EventType::from_input(3),
              SpanFields f = {}) {
  WalRecord r;
  r.trace_id = trace;
  r.span_id = span;
  r.ts = ts;
  r.event_type = type;
  r.fields = std::move(f);
  return r;
}

// The spans a rollup query must return, by brute force over the reference.
std::vector<SpanKey> ref_query(const std::map<SpanKey, RefSpan>& ref, const SpanQuery& q, const SearchFilter& f) {
  // Walks the reference map in SpanKey order. The rollup's result must come back in that same
  // order, because the test compares the two key vectors as sequences.
  std::vector<SpanKey> out;
  for (const auto& [key, s] : ref) {
    // Each unset optional skips its check, so an empty SpanQuery keeps every span.
    if (q.trace_id && *q.trace_id != key.trace_id) continue;
    if (q.tenant_id && s.fields.tenant_id != q.tenant_id) continue;
    // Inclusive overlap test against the window. For a span 100..200, a window of 0..99 drops it
    // and 0..100 keeps it.
    if (s.last_ts < q.start || q.end < s.first_ts) continue;
    if (testing::ref_matches(f, key, s, false)) out.push_back(key);
  }
  return out;
}

SpanQuery random_query(std::mt19937_64& rng) {
  // Each constraint is set independently. There is a 1 in 5 chance of a trace id and a 1 in 3
  // chance each of a tenant in 1..3, a start and an end, with times in -2000..7999. Start may land
  // after end.
  SpanQuery q;
  if (rng() % 5 == 0) q.trace_id = 1000 + rng() % kTraces;
  if (rng() % 3 == 0) q.tenant_id = 1 + rng() % 3;
  if (rng() % 3 == 0) q.start = static_cast<int64_t>(rng() % 10000) - 2000;
  if (rng() % 3 == 0) q.end = static_cast<int64_t>(rng() % 10000) - 2000;
  return q;
}

// What a folded span from the rollup must carry: the reference's fields
// without log lines, texts and auxiliary members.
void expect_span_equals_reference(const FoldedSpan& span, const RefSpan& ref) {
  // Starts from the reference's full fields and strips what the rollup row does not keep, then
  // compares the whole struct at once.
  SpanFields want = ref.fields;
  want.logs.clear();
  want.input_text.reset();
  want.output_text.reset();
  want.aux_code.reset();
  want.aux_text.reset();
  EXPECT_EQ(span.fields, want);
  EXPECT_EQ(span.event_count, ref.events);
  EXPECT_EQ(span.has_start, ref.has_start);
  EXPECT_EQ(span.has_end, ref.has_end);
}

// Every test gets a fresh 500-record corpus over kTraces traces from seed 31. It gets the
// reference fold of those records and an index fed every record in corpus order, so both sides see
// identical input.
class RollupIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corpus_ = testing::random_corpus(31, kTraces, 500);
    ref_ = testing::reference_fold(corpus_);
    // EXPECT rather than ASSERT, so one rejected record still lets the fold and later checks run.
    for (const WalRecord& r : corpus_) EXPECT_TRUE(index_.apply_record(r).is_ok());
  }
  std::vector<WalRecord> corpus_;
  std::map<SpanKey, RefSpan> ref_;
  TraceAggregateRollupIndex index_;
};

// The end arrives before the start, so the row must order timestamps itself. first_ts and last_ts
// become 100 and 200 whatever the arrival order, and per-key attrs merge with the later record
// winning "b".
TEST(RollupRow, EndBeforeStartAndFieldMerge) {
  TraceAggregateRollupIndex index;
  SpanFields first;
  first.model = "m";
  first.attrs = {{"a", "1"}, {"b", "2"}};
  EXPECT_TRUE(index.apply_record(rec(1, 1, 200, EventType::end(), first)).is_ok());
  SpanFields second;
  second.agent_name = "ag";
  second.attrs = {{"b", "3"}, {"c", "4"}};
  EXPECT_TRUE(index.apply_record(rec(1, 1, 100, EventType::start(), second)).is_ok());
  const TraceAggregateRollupRow* row = index.find_memory_row({1, 1});
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->first_ts, 100);
  EXPECT_EQ(row->last_ts, 200);
  EXPECT_EQ(row->event_count, 2u);
  EXPECT_TRUE(row->has_start);
  EXPECT_TRUE(row->has_end);
  EXPECT_EQ(row->model, "m") << "a record without model keeps the earlier one";
  EXPECT_EQ(row->agent_name, "ag");
  EXPECT_EQ(row->attrs, (AttrMap{{"a", "1"}, {"b", "3"}, {"c", "4"}}));

  // A record that is neither start nor end leaves both flags false on a new span.
  EXPECT_TRUE(index.apply_record(rec(1, 2, 5, EventType::from_input(4))).is_ok());
  EXPECT_FALSE(index.find_memory_row({1, 2})->has_start);
  EXPECT_FALSE(index.find_memory_row({1, 2})->has_end);
}

// Negative first_ts, a non-ASCII model and both flags false exercise signed, multibyte and boolean
// encoding. Decoding as version 5 must rebuild the row exactly and consume every byte.
TEST(RollupRow, EncodingRoundTripsAndOlderVersionsDecode) {
  TraceAggregateRollupRow row;
  row.trace_id = 5;
  row.span_id = 6;
  row.tenant_id = 3;
  row.duration_ns = 10;
  row.model = "模型";
  row.first_ts = -1;
  row.last_ts = 9;
  row.event_count = 4;
  row.attrs = {{"project_id", "\"p\""}};
  row.has_start = false;
  row.has_end = false;
  std::string v5;
  row.encode(v5);
  size_t used = 0;
  ASSERT_EQ(TraceAggregateRollupRow::decode(v5, 5, &used), row);
  EXPECT_EQ(used, v5.size());

  // Without names and cache counts, each newer version appends two bytes.
  struct Case {
    uint32_t version;
    size_t cut;
  } cases[] = {{4, 2}, {3, 4}, {2, 6}};
  for (const Case& c : cases) {
    std::string old = v5.substr(0, v5.size() - c.cut);
    std::optional<TraceAggregateRollupRow> got = TraceAggregateRollupRow::decode(old, c.version, &used);
    ASSERT_TRUE(got) << c.version;
    EXPECT_EQ(used, old.size());
    // Older versions carry no flags, so decode infers them. Here has_start is true and has_end
    // follows from the duration being present.
    EXPECT_TRUE(got->has_start);
    EXPECT_TRUE(got->has_end) << "a stored duration means the span ended";
    // With the duration cleared and re-encoded, cutting the two flag bytes and decoding as version
    // 4 gives has_end false but still has_start true.
    got->duration_ns.reset();
    std::string again;
    got->encode(again);
    EXPECT_TRUE(TraceAggregateRollupRow::decode(again.substr(0, again.size() - 2), 4, &used)->has_start);
    EXPECT_FALSE(TraceAggregateRollupRow::decode(again.substr(0, again.size() - 2), 4, &used)->has_end);
  }
  // An unknown newer version, a one-byte-short buffer and a final byte set to 2 each make decode
  // return nothing.
  EXPECT_FALSE(TraceAggregateRollupRow::decode(v5, 6, &used));
  EXPECT_FALSE(TraceAggregateRollupRow::decode(v5.substr(0, v5.size() - 1), 5, &used));
  std::string bad_flag = v5;
  bad_flag.back() = 2;
  EXPECT_FALSE(TraceAggregateRollupRow::decode(bad_flag, 5, &used));
}

// 300 random query and filter pairs from seed 3. Each pair must match the brute-force keys, their
// folded contents and the read-plan stats, which show a purely in-memory read with no pages,
// segments, memtable rows or fallback.
TEST_F(RollupIndexTest, QueryMatchesBruteForce) {
  std::mt19937_64 rng(3);
  int non_empty = 0;
  for (int i = 0; i < 300; ++i) {
    const SpanQuery q = random_query(rng);
    const SearchFilter f = testing::random_filter(rng, kTraces);
    const std::vector<SpanKey> want = ref_query(ref_, q, f);
    non_empty += !want.empty();
    Result<RollupSpans> got = index_.query(q, f);
    ASSERT_TRUE(got.is_ok());
    std::vector<SpanKey> keys;
    for (const FoldedSpan& s : got->spans) keys.push_back(s.key());
    ASSERT_EQ(keys, want) << "query #" << i;
    for (const FoldedSpan& s : got->spans) expect_span_equals_reference(s, ref_.at(s.key()));
    const ReadPlanStats& st = got->stats;
    EXPECT_EQ(st.source, "aggregate_rollup");
    EXPECT_EQ(st.candidate_span_keys, want.size());
    EXPECT_EQ(st.matched_spans, want.size());
    // The filter index counts as used exactly when the filter narrows.
    EXPECT_EQ(st.used_filter_index, f.narrows());
    EXPECT_EQ(st.rollup_pages_read, 0u);
    EXPECT_EQ(st.rollup_pages_total, 0u);
    EXPECT_EQ(st.scanned_segments + st.decoded_segment_rows + st.memtable_rows, 0u);
    EXPECT_FALSE(st.fallback_reason);
  }
  // Guards against a vacuous pass: at least 60 of the 300 queries must expect some span.
  EXPECT_GT(non_empty, 60);
}

// Tenant 2 scoping alone must return a non-empty result, every span in it tenant 2, and the same
// count as the reference.
TEST_F(RollupIndexTest, TenantScopedQueryNeverSeesOtherTenants) {
  SpanQuery q;
  q.tenant_id = 2;
  Result<RollupSpans> got = index_.query(q, SearchFilter{});
  ASSERT_TRUE(got.is_ok());
  ASSERT_FALSE(got->spans.empty());
  for (const FoldedSpan& s : got->spans) EXPECT_EQ(s.fields.tenant_id, 2u);
  EXPECT_EQ(got->spans.size(), ref_query(ref_, q, SearchFilter{}).size());
  // A query for one tenant whose filter names another finds nothing.
  SearchFilter other;
  other.tenant_id = 3;
  EXPECT_TRUE(index_.query(q, other)->spans.empty());
}

// Two records fold one span covering 100..200. The cases probe one past each end, each end
// exactly, and a point window inside.
TEST(RollupIndex, WindowEdges) {
  TraceAggregateRollupIndex index;
  EXPECT_TRUE(index.apply_record(rec(1, 1, 100)).is_ok());
  EXPECT_TRUE(index.apply_record(rec(1, 1, 200)).is_ok());
  struct Case {
    int64_t start, end;
    size_t spans;
  } cases[] = {{0, 99, 0}, {0, 100, 1}, {200, 300, 1}, {201, 300, 0}, {150, 150, 1}};
  for (const Case& c : cases) {
    SpanQuery q;
    q.start = c.start;
    q.end = c.end;
    EXPECT_EQ(index.query(q, SearchFilter{})->spans.size(), c.spans) << c.start << ".." << c.end;
  }
}

// The id list holds a duplicate 1003 and an id with no spans. Each span must appear once, under
// its own trace, in span-id order, with and without a tenant of 1.
TEST_F(RollupIndexTest, QueryTraceIdsGroupsByTraceAndRespectsTenant) {
  std::vector<uint64_t> ids = {1003, 1001, 1003, 99999};
  for (std::optional<uint64_t> tenant : {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
    Result<RollupTraceSpans> got = index_.query_trace_ids(ids, tenant);
    ASSERT_TRUE(got.is_ok());
    std::map<uint64_t, std::vector<uint64_t>> want;
    uint64_t total = 0;
    for (const auto& [key, s] : ref_) {
      if ((key.trace_id == 1001 || key.trace_id == 1003) && (!tenant || s.fields.tenant_id == tenant)) {
        want[key.trace_id].push_back(key.span_id);
        ++total;
      }
    }
    std::map<uint64_t, std::vector<uint64_t>> have;
    for (const auto& [trace, spans] : got->traces) {
      for (const FoldedSpan& s : spans) {
        EXPECT_EQ(s.trace_id, trace);
        have[trace].push_back(s.span_id);
      }
    }
    EXPECT_EQ(have, want);
    EXPECT_EQ(got->stats.matched_spans, total);
    // A lookup by trace ids never reports using the filter index.
    EXPECT_FALSE(got->stats.used_filter_index);
  }
  // An empty id list succeeds with no traces.
  Result<RollupTraceSpans> none = index_.query_trace_ids({}, std::nullopt);
  ASSERT_TRUE(none.is_ok());
  EXPECT_TRUE(none->traces.empty());
}

// Session totals by brute force over the reference spans.
std::vector<RollupSession> ref_sessions(const std::map<SpanKey, RefSpan>& ref, const RollupSessionQuery& sq) {
  // Only spans that pass the query and filter count. A session is chosen if any one of those spans
  // carries every attr_filter pair, and its totals then sum all of its matching spans, not just
  // those.
  std::vector<SpanKey> keys = ref_query(ref, sq.query, sq.filter);
  std::set<uint64_t> wanted;
  for (SpanKey k : keys) {
    const SpanFields& f = ref.at(k).fields;
    if (!f.session_id) continue;
    bool all = true;
    for (const auto& [ak, av] : sq.attr_filter) {
      auto it = f.attrs.find(ak);
      all = all && it != f.attrs.end() && it->second == av;
    }
    if (all) wanted.insert(*f.session_id);
  }
  std::map<uint64_t, RollupSession> by_id;
  std::map<uint64_t, std::set<uint64_t>> traces;
  for (SpanKey k : keys) {
    const RefSpan& span = ref.at(k);
    const SpanFields& f = span.fields;
    if (!f.session_id || !wanted.count(*f.session_id)) continue;
    RollupSession& s = by_id[*f.session_id];
    // The first trace is that of the session's lowest SpanKey, since keys arrive in map order.
    if (traces[*f.session_id].empty()) s.first_trace_id = k.trace_id;
    traces[*f.session_id].insert(k.trace_id);
    s.session_id = *f.session_id;
    s.input_tokens += f.input_tokens.value_or(0);
    s.output_tokens += f.output_tokens.value_or(0);
    // A span counts as an LLM span if it has a model or any of the four token counts.
    if (f.model || f.input_tokens || f.output_tokens || f.cache_read_tokens || f.cache_write_tokens) {
      ++s.total_llm_spans;
    }
    // Cache totals stay unset until some span reports one, so a reported 0 differs from no report.
    if (f.cache_read_tokens) {
      s.cache_read_tokens = s.cache_read_tokens.value_or(0) + *f.cache_read_tokens;
      ++s.cache_read_reported_spans;
    }
    if (f.cache_write_tokens) {
      s.cache_write_tokens = s.cache_write_tokens.value_or(0) + *f.cache_write_tokens;
      ++s.cache_write_reported_spans;
    }
    s.error |= f.status && *f.status != 0;
    // One started but unended span marks the whole session running.
    s.running |= span.has_start && !span.has_end;
    if (!s.external_session_id) s.external_session_id = f.external_session_id;
    // The first non-empty agent name becomes the title. An empty name leaves it open for later
    // spans and then for the fallback.
    if (s.title.empty() && f.agent_name) s.title = *f.agent_name;
  }
  std::vector<RollupSession> out;
  // Reverse iteration over the id-keyed map yields descending session ids.
  for (auto it = by_id.rbegin(); it != by_id.rend(); ++it) {
    // Turns are distinct traces, so two spans in one trace count once.
    it->second.turn_count = traces[it->first].size();
    if (it->second.title.empty()) it->second.title = "会话 " + std::to_string(it->first);
    out.push_back(it->second);
  }
  return out;
}

// Four queries: unrestricted; tenant 1 in both query and filter; an attr filter; and a start bound
// plus an agent filter. Each must have a non-empty expected answer.
TEST_F(RollupIndexTest, SessionTotalsMatchBruteForce) {
  std::vector<RollupSessionQuery> queries(4);
  queries[1].query.tenant_id = 1;
  queries[1].filter.tenant_id = 1;
  queries[2].attr_filter = {{"mode", "\"a\""}};
  queries[3].query.start = 0;
  queries[3].filter.agent_name = "coder";
  for (const RollupSessionQuery& sq : queries) {
    std::optional<std::vector<RollupSession>> got = index_.query_sessions(sq);
    ASSERT_TRUE(got);
    const std::vector<RollupSession> want = ref_sessions(ref_, sq);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(*got, want);
  }
  // Session ids descending.
  std::vector<RollupSession> all = *index_.query_sessions(queries[0]);
  // Strictly descending, so no session appears twice.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i - 1].session_id, all[i].session_id);
}

// Span 1 belongs to session 42 and span 2 has no session. The sessionless span's tokens and name
// must not reach session 42's totals or title.
TEST(RollupSessions, TitlesSessionlessSpansAndCacheInvalidation) {
  TraceAggregateRollupIndex index;
  SpanFields s42;
  s42.session_id = 42;
  s42.input_tokens = 5;
  EXPECT_TRUE(index.apply_record(rec(1, 1, 0, EventType::start(), s42)).is_ok());
  SpanFields none;
  none.agent_name = "lonely";
  none.input_tokens = 100;
  EXPECT_TRUE(index.apply_record(rec(1, 2, 0, EventType::start(), none)).is_ok());

  const RollupSessionQuery sq;
  std::vector<RollupSession> first = *index.query_sessions(sq);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "会话 42");
  EXPECT_EQ(first[0].input_tokens, 5u) << "the sessionless span adds nothing";
  EXPECT_TRUE(first[0].running);
  EXPECT_FALSE(first[0].cache_read_tokens);
  // A repeat query with no new records returns the same result.
  EXPECT_EQ(*index.query_sessions(sq), first) << "cached";

  SpanFields end;
  end.agent_name = "";
  end.cache_read_tokens = 0;
  // The end record closes span 1 with an empty agent name and a reported cache read of 0. The next
  // query must reflect it rather than reuse the earlier answer.
  EXPECT_TRUE(index.apply_record(rec(1, 1, 5, EventType::end(), end)).is_ok());
  std::vector<RollupSession> second = *index.query_sessions(sq);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].running) << "a new record empties the cache";
  EXPECT_EQ(second[0].cache_read_tokens, 0u) << "a reported zero is shown";
  EXPECT_EQ(second[0].title, "会话 42") << "an empty agent name is no title";
  EXPECT_EQ(second[0].turn_count, 1u);
}

// Span 9/9 is applied first and must be gone after rebuild, so rebuild replaces all rows. A patch
// for 2/2, a span no record names, creates no row.
TEST(RollupIndex, RebuildAppliesPatchesToKnownSpansOnly) {
  TraceAggregateRollupIndex index;
  EXPECT_TRUE(index.apply_record(rec(9, 9, 0)).is_ok());
  SpanFields model;
  model.model = "m";
  const std::vector<WalRecord> records = {rec(1, 1, 10), rec(1, 1, 20, EventType::end())};
  const std::vector<SpanPatch> patches = {{SpanKey{1, 1}, model}, {SpanKey{2, 2}, model}};
  index.rebuild(records, patches);
  EXPECT_EQ(index.memory_row_count(), 1u);
  const TraceAggregateRollupRow* row = index.find_memory_row({1, 1});
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->model, "m");
  EXPECT_EQ(row->event_count, 2u) << "a patch is not an event";
  EXPECT_TRUE(row->has_end);
}

}  // namespace
}  // namespace zr
