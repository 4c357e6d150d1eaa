// trace_rollup.dat: pages and their grouping, file-backed queries against
// the in-memory answers, rows updated after a load, the page cache, older
// format versions, damaged files and pages that fail their checksums.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "util/file_util.h"
#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/trace_rollup_disk.h"
#include "sidecars/trace_rollup_index.h"
#include "sidecars/trace_rollup_writer.h"
#include "tests/cpp/sidecars/sidecar_test_util.h"
#include "util/crc32.h"

namespace zr {
namespace {

using testing::EnvGuard;
using testing::posix_fs;
using testing::TempDir;

// These are the two identity values every save and load here passes. Loading with either one
// changed is refused as a file of another manifest.
constexpr uint64_t kA = 3, kB = 77;
// This is the trace count of the random corpus, whose trace ids run from 1000 to 1024.
// random_query and random_filter draw from the same range, so their trace conditions can hit.
constexpr int kTraces = 25;

// On a failed read the expectation records it and an empty string is returned, so the byte
// comparisons that follow still run and fail visibly.
std::string slurp(const std::string& path) {
  Result<std::string> r = read_file(path);
  EXPECT_TRUE(r.is_ok()) << r.message();
  return r.is_ok() ? r.value() : std::string();
}

// An ASSERT inside a void helper returns only from the helper; the calling test carries on.
void spit(const std::string& path, const std::string& bytes) { ASSERT_TRUE(write_file_atomic(path, bytes).is_ok()); }

// Every record built here is a start event with seq left at its default, so repeated records for
// one span differ only in timestamp and fields.
WalRecord rec(uint64_t trace, uint64_t span, int64_t ts, SpanFields f = {}) {
  WalRecord r;
  r.trace_id = trace;
  r.span_id = span;
  r.ts = ts;
  r.event_type = EventType::start();
  r.fields = std::move(f);
  return r;
}

// The project travels as the project_id attribute, written with its quotes as in the corpus
// attribute values; an absent tenant or project leaves that field unset.
SpanFields tenant_project(std::optional<uint64_t> tenant, std::optional<std::string> project) {
  SpanFields f;
  f.tenant_id = tenant;
  if (project) f.attrs["project_id"] = *project;
  return f;
}

std::vector<SpanKey> keys_of(const std::vector<FoldedSpan>& spans) {
  std::vector<SpanKey> out;
  for (const FoldedSpan& s : spans) out.push_back(s.key());
  return out;
}

// A random span query over the corpus and a random filter agreeing with it
// on the trace and the tenant.
std::pair<SpanQuery, SearchFilter> random_query(std::mt19937_64& rng) {
  // Where both the query and the filter name a trace or a tenant, the filter is made to agree. A
  // file-backed index answers such contradictions with an error rather than an empty result.
  SpanQuery q;
  if (rng() % 5 == 0) q.trace_id = 1000 + rng() % kTraces;
  if (rng() % 3 == 0) q.tenant_id = 1 + rng() % 3;
  if (rng() % 3 == 0) q.start = static_cast<int64_t>(rng() % 10000) - 2000;
  SearchFilter f = testing::random_filter(rng, kTraces);
  if (q.trace_id && f.trace_id) f.trace_id = q.trace_id;
  if (q.tenant_id && f.tenant_id) f.tenant_id = q.tenant_id;
  return {std::move(q), std::move(f)};
}

// Each test gets a fresh temporary directory, with path_ naming trace_rollup.dat inside it.
class RollupFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("trace_rollup.dat"); }
  // Seed 41 and 700 spans over kTraces traces give the same corpus on every call, so separate
  // calls build equal indexes.
  TraceAggregateRollupIndex corpus_index() {
    TraceAggregateRollupIndex index;
    for (const WalRecord& r : testing::random_corpus(41, kTraces, 700)) EXPECT_TRUE(index.apply_record(r).is_ok());
    return index;
  }
  // On a failed load the failure is recorded and an empty in-memory index returned, so later
  // expectations report the problem instead of crashing.
  TraceAggregateRollupIndex loaded() {
    Result<TraceAggregateRollupIndex> index = TraceAggregateRollupIndex::load_cache(posix_fs(), path_, kA, kB);
    EXPECT_TRUE(index);
    return index ? std::move(*index) : TraceAggregateRollupIndex();
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(RollupFileTest, FileBackedQueriesAnswerLikeMemory) {
  TraceAggregateRollupIndex mem = corpus_index();
  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("trace_rollup.tmp")));
  TraceAggregateRollupIndex disk = loaded();
  ASSERT_TRUE(disk.disk_backed());
  EXPECT_EQ(disk.file_row_count(), mem.memory_row_count());
  const uint64_t pages = disk.disk()->pages().size();
  // Rows are paged by tenant and project. The corpus's tenants 1 to 3, their absence and the
  // project values therefore split the rows into many pages.
  EXPECT_GT(pages, 5u) << "tenants and projects split the rows";

  std::mt19937_64 rng(17);
  uint64_t pruned = 0;
  for (int i = 0; i < 300; ++i) {
    auto [q, f] = random_query(rng);
    Result<RollupSpans> want = mem.query(q, f);
    Result<RollupSpans> got = disk.query(q, f);
    ASSERT_TRUE(got.is_ok());
    ASSERT_EQ(keys_of(got->spans), keys_of(want->spans)) << "query #" << i;
    for (size_t k = 0; k < got->spans.size(); ++k) {
      EXPECT_EQ(got->spans[k].fields, want->spans[k].fields);
      EXPECT_EQ(got->spans[k].event_count, want->spans[k].event_count);
    }
    // Each answer reports the file's full page count and the pages it actually read; the gap,
    // summed over all queries, must end up positive.
    EXPECT_EQ(got->stats.rollup_pages_total, pages);
    EXPECT_LE(*got->stats.rollup_pages_read, pages);
    pruned += pages - *got->stats.rollup_pages_read;

    // Reading only named rows: the matching keys among random others.
    std::vector<SpanKey> candidates = keys_of(want->spans);
    // Extra keys use span ids 0 to 39, while corpus span ids run from 1 to 1000000, so they rarely
    // name a stored span. The named-row query must still return exactly the matching spans.
    for (int extra = 0; extra < 5; ++extra) candidates.push_back({1000 + rng() % kTraces, rng() % 40});
    // Candidate lists are handed over ascending and without duplicates, the same form posting
    // candidates take.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    Result<RollupSpans> named = disk.query(q, f, &candidates);
    ASSERT_TRUE(named.is_ok());
    ASSERT_EQ(keys_of(named->spans), keys_of(want->spans)) << "named rows, query #" << i;
    for (size_t k = 0; k < named->spans.size(); ++k) EXPECT_EQ(named->spans[k].fields, want->spans[k].fields);
  }
  EXPECT_GT(pruned, 0u) << "tenant, trace and time conditions skip pages";

  for (std::optional<uint64_t> tenant : {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
    const std::vector<uint64_t> ids = {1002, 1005, 1011};
    Result<RollupTraceSpans> want = mem.query_trace_ids(ids, tenant);
    Result<RollupTraceSpans> got = disk.query_trace_ids(ids, tenant);
    ASSERT_TRUE(got.is_ok());
    ASSERT_EQ(got->traces.size(), want->traces.size());
    // A trace missing from the file's answer reads as an empty list here and fails the comparison.
    for (const auto& [trace, spans] : want->traces) EXPECT_EQ(keys_of(got->traces[trace]), keys_of(spans));
  }
  EXPECT_EQ(*disk.query_sessions(RollupSessionQuery{}), *mem.query_sessions(RollupSessionQuery{}));
}

// What a row visit saw of one row: the members the aggregate counts.
struct Seen {
  // Sorting uses the key alone, while equality compares every aggregated member, so rows that
  // agree on keys but not on values still differ.
  SpanKey key;
  OptU64 session, tenant, duration, input, output, cache_read, cache_write;
  std::optional<uint8_t> status;
  OptStr model, tool, agent, ext_trace, project;
  bool operator==(const Seen&) const = default;
  bool operator<(const Seen& o) const { return key < o.key; }
};

Seen seen_of(const FoldedSpan& s) {
  const SpanFields& f = s.fields;
  auto it = f.attrs.find("project_id");
  return Seen{s.key(), f.session_id, f.tenant_id, f.duration_ns, f.input_tokens, f.output_tokens,
              f.cache_read_tokens, f.cache_write_tokens, f.status, f.model, f.tool_name, f.agent_name,
              f.external_trace_id, it == f.attrs.end() ? OptStr() : OptStr(it->second)};
}

// Optional text views become owned optional strings, so a Seen built from a view compares directly
// with one built from a FoldedSpan.
Seen seen_of(const RollupRowView& v) {
  auto str = [](const RollupRowView::OptView& t) { return t ? OptStr(std::string(*t)) : OptStr(); };
  return Seen{v.key(), v.session_id, v.tenant_id, v.duration_ns, v.input_tokens, v.output_tokens,
              v.cache_read_tokens, v.cache_write_tokens, v.status, str(v.model), str(v.tool_name),
              str(v.agent_name), str(v.external_trace_id), str(v.attr("project_id"))};
}

// The rows a visit hands over, sorted by key, and its read plan.
std::pair<std::vector<Seen>, ReadPlanStats> visited(TraceAggregateRollupIndex& index, const SpanQuery& q,
                                                    const SearchFilter& f,
                                                    const std::vector<SpanKey>* candidates = nullptr) {
  std::vector<Seen> rows;
  // Rows are collected one per callback and sorted by key afterwards. This keeps the comparison
  // independent of the order the visit hands them over.
  Result<ReadPlanStats> stats = index.visit(q, f, candidates, [&](const RollupRowView& v) { rows.push_back(seen_of(v)); });
  EXPECT_TRUE(stats.is_ok()) << stats.message();
  std::sort(rows.begin(), rows.end());
  // A failed visit yields default statistics after the expectation above has recorded the failure.
  return {std::move(rows), stats.is_ok() ? *stats : ReadPlanStats{}};
}

TEST_F(RollupFileTest, RowVisitsSeeWhatQueriesReturn) {
  TraceAggregateRollupIndex mem = corpus_index();
  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  TraceAggregateRollupIndex disk = loaded();
  // Rows updated after the load override their file rows; a new span too.
  for (TraceAggregateRollupIndex* index : {&mem, &disk}) {
    SpanFields f;
    f.model = "changed";
    f.duration_ns = 5;
    ASSERT_TRUE(index->apply_record(rec(1003, 2, 50, f)).is_ok());
    ASSERT_TRUE(index->apply_record(rec(1003, 999, 50, tenant_project(2, "\"new\""))).is_ok());
  }
  std::mt19937_64 rng(29);
  uint64_t rows_seen = 0;
  for (int i = 0; i < 200; ++i) {
    auto [q, f] = random_query(rng);
    for (TraceAggregateRollupIndex* index : {&mem, &disk}) {
      Result<RollupSpans> want = index->query(q, f);
      ASSERT_TRUE(want.is_ok());
      std::vector<Seen> want_rows;
      for (const FoldedSpan& s : want->spans) want_rows.push_back(seen_of(s));
      auto [rows, stats] = visited(*index, q, f);
      // The visit's rows are sorted by key, so this equality also requires query to return its
      // spans in key order.
      ASSERT_EQ(rows, want_rows) << "query #" << i << (index == &disk ? " on the file" : " in memory");
      // The visit must plan the same reads as the query: the same candidates, matches, pages read
      // and total, and the same use of the filter index.
      EXPECT_EQ(stats.candidate_span_keys, want->stats.candidate_span_keys);
      EXPECT_EQ(stats.matched_spans, want->stats.matched_spans);
      EXPECT_EQ(stats.rollup_pages_read, want->stats.rollup_pages_read);
      EXPECT_EQ(stats.rollup_pages_total, want->stats.rollup_pages_total);
      EXPECT_EQ(stats.used_filter_index, want->stats.used_filter_index);
      rows_seen += rows.size();

      std::vector<SpanKey> candidates = keys_of(want->spans);
      candidates.push_back({1000 + rng() % kTraces, rng() % 40});
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      ASSERT_EQ(visited(*index, q, f, &candidates).first, want_rows) << "named rows, query #" << i;
    }
  }
  // This guards against a filter mix that selects nothing, which would let the comparisons above
  // pass trivially.
  EXPECT_GT(rows_seen, 1000u) << "the queries select rows, not only nothing";
}

TEST_F(RollupFileTest, RowVisitFailsWhereTheFullDecodeFails) {
  // The writer stores texts as given; a kept row whose text is not UTF-8
  // fails the visit as it fails the query, and a row the query does not
  // keep is not looked at by either.
  TraceAggregateRollupRow bad;
  bad.trace_id = 1;
  bad.span_id = 1;
  bad.tenant_id = 7;
  // The byte 0xFF never occurs in UTF-8, so this model text cannot be decoded as text.
  bad.model = std::string("g\xFFpt");
  bad.first_ts = bad.last_ts = 10;
  TraceAggregateRollupRow good = bad;
  good.span_id = 2;
  good.model = "gpt";
  good.tenant_id = 7;
  // Both rows go straight to the file writer with the invalid text unchanged; sharing tenant 7 and
  // no project, they land in one page.
  ASSERT_TRUE(DiskTraceRollup::write_atomic(posix_fs(), path_, kA, kB, {bad, good}).is_ok());
  TraceAggregateRollupIndex disk = loaded();
  auto ignore = [](const RollupRowView&) {};
  SearchFilter all, only_good;
  only_good.model = "gpt";
  // With no filter both rows are kept, so decoding the bad one fails the whole query. The model
  // filter below drops that row instead.
  EXPECT_FALSE(disk.query(SpanQuery{}, all).is_ok());
  EXPECT_FALSE(disk.visit(SpanQuery{}, all, nullptr, ignore).is_ok());
  ASSERT_TRUE(disk.query(SpanQuery{}, only_good).is_ok());
  EXPECT_EQ(visited(disk, SpanQuery{}, only_good).first.size(), 1u);
  // A text that fails to decode is an error of the answer, not a checksum failure, so the index
  // records no damage.
  EXPECT_EQ(disk.damage(), nullptr) << "a row that does not decode is not damage";
}

TEST_F(RollupFileTest, RowUpdatedAfterLoadIsReturnedOnceWithNewValues) {
  TraceAggregateRollupIndex mem;
  SpanFields f;
  f.model = "before";
  f.tenant_id = 1;
  EXPECT_TRUE(mem.apply_record(rec(1, 1, 10, f)).is_ok());
  EXPECT_TRUE(mem.apply_record(rec(1, 2, 10, f)).is_ok());
  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  TraceAggregateRollupIndex disk = loaded();
  SpanFields g;
  g.model = "after";
  // The update carries a model but no tenant, so the tenant checked below must come from the file
  // row copied into memory.
  EXPECT_TRUE(disk.apply_record(rec(1, 1, 30, g)).is_ok());

  Result<RollupSpans> all = disk.query(SpanQuery{}, SearchFilter{});
  ASSERT_TRUE(all.is_ok());
  ASSERT_EQ(keys_of(all->spans), (std::vector<SpanKey>{{1, 1}, {1, 2}}));
  EXPECT_EQ(all->spans[0].fields.model, "after");
  EXPECT_EQ(all->spans[0].event_count, 2u) << "the file's row was copied, then folded";
  EXPECT_EQ(all->spans[0].fields.tenant_id, 1u);
  SearchFilter stale;
  stale.model = "before";
  // The file still holds model before for (1, 1), but the memory row shadows it, so only (1, 2)
  // matches the old model.
  EXPECT_EQ(keys_of(disk.query(SpanQuery{}, stale)->spans), (std::vector<SpanKey>{{1, 2}}));
  const std::vector<SpanKey> both = {{1, 1}, {1, 2}};
  EXPECT_EQ(keys_of(disk.query(SpanQuery{}, stale, &both)->spans), (std::vector<SpanKey>{{1, 2}}))
      << "the memory row overrides the file row read by key";
  // Trace 1 still has two spans: the updated span is not counted once from the file and again from
  // memory.
  EXPECT_EQ(disk.query_trace_ids(std::vector<uint64_t>{1}, std::nullopt)->traces[1].size(), 2u);

  // Saving under a new identity and loading it back merges the memory row into the file: two rows,
  // the updated one carrying model after.
  ASSERT_TRUE(disk.save_cache(posix_fs(), path_, kA, kB + 1).is_ok());
  Result<TraceAggregateRollupIndex> again = TraceAggregateRollupIndex::load_cache(posix_fs(), path_, kA, kB + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->file_row_count(), 2u);
  EXPECT_EQ(again->query(SpanQuery{}, SearchFilter{})->spans[0].fields.model, "after");
}

TEST_F(RollupFileTest, PagesHoldAtMost4096RowsOfOneTenantAndProject) {
  struct Case {
    int rows;
    std::vector<uint32_t> pages;
  } cases[] = {{4096, {4096}}, {4097, {4096, 1}}};
  for (const Case& c : cases) {
    TraceAggregateRollupIndex mem;
    for (int i = 0; i < c.rows; ++i) {
      // Every row shares tenant 7 and project p, and span ids 0 to rows - 1 keep the keys
      // distinct, so only the row limit can split pages.
      EXPECT_TRUE(mem.apply_record(rec(1 + i % 50, i, i, tenant_project(7, "\"p\""))).is_ok());
    }
    ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
    TraceAggregateRollupIndex disk = loaded();
    std::vector<uint32_t> counts;
    for (const RollupPageRef& p : disk.disk()->pages()) counts.push_back(p.row_count);
    EXPECT_EQ(counts, c.pages) << c.rows;
  }

  TraceAggregateRollupIndex mem;
  // Nine spans are inserted out of order, one per tenant and project pair, and each pair gets its
  // own single-row page.
  const std::optional<uint64_t> tenants[] = {9, std::nullopt, 7};
  const std::optional<std::string> projects[] = {"\"b\"", std::nullopt, "\"a\""};
  uint64_t span = 0;
  for (auto tenant : tenants) {
    for (const auto& project : projects) {
      EXPECT_TRUE(mem.apply_record(rec(5, ++span, 0, tenant_project(tenant, project))).is_ok());
    }
  }
  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  TraceAggregateRollupIndex disk = loaded();
  std::vector<std::pair<std::optional<uint64_t>, std::optional<std::string>>> order;
  for (const RollupPageRef& p : disk.disk()->pages()) {
    EXPECT_EQ(p.row_count, 1u);
    order.emplace_back(p.tenant_id, p.project_id);
  }
  using P = std::pair<std::optional<uint64_t>, std::optional<std::string>>;
  // File order puts an absent value before any present one and otherwise sorts ascending, tenant
  // first, then project.
  const std::vector<P> want = {P{std::nullopt, std::nullopt}, P{std::nullopt, "\"a\""}, P{std::nullopt, "\"b\""},
                               P{7, std::nullopt},            P{7, "\"a\""},            P{7, "\"b\""},
                               P{9, std::nullopt},            P{9, "\"a\""},            P{9, "\"b\""}};
  EXPECT_EQ(order, want);
  // Each page's rows really carry the page's tenant and project.
  for (size_t i = 0; i < disk.disk()->pages().size(); ++i) {
    // Only the first row of each page is checked, since every page here holds one row.
    RollupPage page = disk.disk()->load_page(i);
    ASSERT_TRUE(page);
    const TraceAggregateRollupRow& row = page->front();
    EXPECT_EQ(row.tenant_id, order[i].first);
    auto it = row.attrs.find("project_id");
    EXPECT_EQ(it == row.attrs.end() ? std::nullopt : std::optional<std::string>(it->second), order[i].second);
  }
  // A project filter reads only the pages of that project.
  SearchFilter f;
  f.attrs["project_id"] = "\"a\"";
  SpanQuery q;
  q.tenant_id = 7;
  Result<RollupSpans> got = disk.query(q, f);
  ASSERT_TRUE(got.is_ok());
  EXPECT_EQ(got->spans.size(), 1u);
  // Of the nine pages, only the one for tenant 7 and project a is read.
  EXPECT_EQ(got->stats.rollup_pages_read, 1u);
}

// The writer a merge feeds takes rows only in file order (tenant, project,
// trace, span, absent values first) and then writes the file write_rows
// writes for the same rows in any order.
TEST_F(RollupFileTest, FileWriterTakesRowsInFileOrderOnly) {
  // Each row is folded from one start record at time trace * 10 + span, so rows differ by key,
  // tenant and project.
  auto row = [](std::optional<uint64_t> tenant, std::optional<std::string> project, uint64_t trace, uint64_t span) {
    TraceAggregateRollupRow r;
    r.trace_id = trace;
    r.span_id = span;
    r.apply_record(rec(trace, span, static_cast<int64_t>(trace * 10 + span), tenant_project(tenant, project)));
    return r;
  };
  const std::vector<TraceAggregateRollupRow> ordered = {
      row(std::nullopt, std::nullopt, 9, 1), row(std::nullopt, "\"a\"", 1, 1), row(std::nullopt, "\"a\"", 1, 2),
      row(std::nullopt, "\"a\"", 2, 1),    row(4, std::nullopt, 1, 1),        row(4, "\"b\"", 1, 1)};
  // write_atomic gets the rows reversed and must put them in file order itself; its bytes are then
  // the reference for the writer fed in order.
  ASSERT_TRUE(DiskTraceRollup::write_atomic(posix_fs(), path_, kA, kB, {ordered.rbegin(), ordered.rend()}).is_ok());
  const std::string in_place = dir_.file("fed.dat");
  {
    Result<std::unique_ptr<RollupFileWriter>> w = RollupFileWriter::create(posix_fs(), in_place);
    ASSERT_TRUE(w.is_ok()) << w.message();
    for (const TraceAggregateRollupRow& r : ordered) ASSERT_TRUE(w.value()->add(r).is_ok());
    EXPECT_EQ(w.value()->rows(), ordered.size());
    ASSERT_TRUE(w.value()->finish(kA, kB).is_ok());
  }
  EXPECT_EQ(slurp(in_place), slurp(path_));

  // Each pair breaks file order at its second row. The breaks are a repeated key, a lower key
  // within one group, a project or tenant falling back to absent, or a lower project or tenant.
  const struct {
    const char* name;
    TraceAggregateRollupRow first, second;
  } out_of_order[] = {
      {"the same span twice", row(4, "\"b\"", 1, 1), row(4, "\"b\"", 1, 1)},
      {"a lower span of the same project", row(4, "\"b\"", 1, 2), row(4, "\"b\"", 1, 1)},
      {"a lower trace of the same project", row(4, "\"b\"", 2, 1), row(4, "\"b\"", 1, 9)},
      {"no project after a project", row(4, "\"b\"", 1, 1), row(4, std::nullopt, 2, 1)},
      {"a lower project", row(4, "\"b\"", 1, 1), row(4, "\"a\"", 2, 1)},
      {"a lower tenant", row(5, std::nullopt, 1, 1), row(4, std::nullopt, 2, 1)},
      {"no tenant after a tenant", row(4, std::nullopt, 1, 1), row(std::nullopt, std::nullopt, 2, 1)},
  };
  const std::string rejected = dir_.file("rejected.dat");
  for (const auto& c : out_of_order) {
    {
      Result<std::unique_ptr<RollupFileWriter>> w = RollupFileWriter::create(posix_fs(), rejected);
      ASSERT_TRUE(w.is_ok());
      ASSERT_TRUE(w.value()->add(c.first).is_ok()) << c.name;
      EXPECT_EQ(w.value()->add(c.second).message(), "trace rollup rows are not in file order") << c.name;
    }
    // After a refused add and a drop without finish, neither the target file nor its temporary
    // file may remain.
    EXPECT_FALSE(std::filesystem::exists(rejected)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(with_extension(rejected, "tmp"))) << c.name << ": a dropped writer cleans up";
  }
}

// A reader that passes over every page once (a merge) leaves the page cache
// as it was.
TEST_F(RollupFileTest, PagesReadPastTheCacheStayOutOfIt) {
  ASSERT_TRUE(corpus_index().save_cache(posix_fs(), path_, kA, kB).is_ok());
  TraceAggregateRollupIndex disk = loaded();
  DiskTraceRollup& file = *disk.disk();
  ASSERT_GT(file.pages().size(), 1u);
  for (size_t i = 0; i < file.pages().size(); ++i) {
    // read_page decodes a page without entering it into the cache, unlike load_page.
    RollupPage uncached = file.read_page(i);
    ASSERT_TRUE(uncached);
    EXPECT_EQ(uncached->size(), file.pages()[i].row_count);
  }
  EXPECT_EQ(file.cached_pages(), 0u);
  EXPECT_EQ(file.cached_bytes(), 0u);
  ASSERT_TRUE(file.load_page(0));
  EXPECT_EQ(file.cached_pages(), 1u);
  // Page 1 read past the cache and page 1 loaded through it must hold the same number of rows.
  EXPECT_EQ(file.read_page(1)->size(), file.load_page(1)->size());
}

TEST_F(RollupFileTest, ConflictingTenantsAndEmptyWindows) {
  TraceAggregateRollupIndex mem;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(mem.apply_record(rec(1, i, 1000 + i, tenant_project(7, std::nullopt))).is_ok());
  }
  SpanQuery q;
  // The query asks for tenant 7 and the filter for tenant 9, so no row can meet both.
  q.tenant_id = 7;
  SearchFilter f;
  f.tenant_id = 9;
  ASSERT_TRUE(mem.query(q, f).is_ok()) << "without a file the answer is simply empty";
  EXPECT_TRUE(mem.query(q, f)->spans.empty());

  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  TraceAggregateRollupIndex disk = loaded();
  EXPECT_FALSE(disk.query(q, f).is_ok()) << "the file gives no answer rather than an empty one";
  EXPECT_FALSE(disk.query_sessions(RollupSessionQuery{q, f, {}}));
  SpanQuery tq;
  tq.trace_id = 1;
  SearchFilter tf;
  tf.trace_id = 2;
  EXPECT_FALSE(disk.query(tq, tf).is_ok());

  SpanQuery early;
  // All ten spans lie between 1000 and 1009, so an end of 999 excludes them, and the only page is
  // skipped without being read.
  early.end = 999;
  Result<RollupSpans> none = disk.query(early, SearchFilter{});
  ASSERT_TRUE(none.is_ok());
  EXPECT_TRUE(none->spans.empty());
  EXPECT_EQ(none->stats.rollup_pages_read, 0u);
  EXPECT_EQ(none->stats.rollup_pages_total, 1u);
  SpanQuery touching;
  // A start of 1009 keeps just span 9, whose single timestamp equals the bound, so the bound is
  // inclusive.
  touching.start = 1009;
  EXPECT_EQ(disk.query(touching, SearchFilter{})->spans.size(), 1u);
}

// Time bounds from the query and from the filter are two conditions on the
// span's range: a span reaching back before `to` and on past `from` meets
// both even when from > to, in memory and from the file alike.
TEST_F(RollupFileTest, CrossedWindowStillFindsStraddlingSpans) {
  TraceAggregateRollupIndex mem;
  // Span (1, 1) runs from 1000 to 1009 through two records; span (1, 2) sits alone at 1005.
  EXPECT_TRUE(mem.apply_record(rec(1, 1, 1000)).is_ok());
  EXPECT_TRUE(mem.apply_record(rec(1, 1, 1009)).is_ok());
  EXPECT_TRUE(mem.apply_record(rec(1, 2, 1005)).is_ok());
  SpanQuery q;
  q.start = 1006;
  SearchFilter f;
  f.to = 1003;
  // Span (1, 1) has last 1009 >= 1006 and first 1000 <= 1003, so it meets both bounds. Span (1, 2)
  // at 1005 ends before the start of 1006.
  EXPECT_EQ(keys_of(mem.query(q, f)->spans), (std::vector<SpanKey>{{1, 1}}));
  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  TraceAggregateRollupIndex disk = loaded();
  Result<RollupSpans> got = disk.query(q, f);
  ASSERT_TRUE(got.is_ok());
  EXPECT_EQ(keys_of(got->spans), (std::vector<SpanKey>{{1, 1}}));
  EXPECT_EQ(got->stats.rollup_pages_read, 1u);
}

TEST_F(RollupFileTest, PageCacheBudgetFromEnvironment) {
  ASSERT_TRUE(corpus_index().save_cache(posix_fs(), path_, kA, kB).is_ok());
  {
    // A zero budget caches nothing, so three full scans decode every page three times.
    EnvGuard env("ZR_ROLLUP_PAGE_CACHE_BYTES", "0");
    TraceAggregateRollupIndex disk = loaded();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(disk.disk()->all_rows());
    EXPECT_EQ(disk.disk()->page_decodes(), 3 * disk.disk()->pages().size());
    EXPECT_EQ(disk.disk()->cached_pages(), 0u);
  }
  // Once the guard has restored the environment, the default budget holds every page of this
  // corpus, so repeated scans decode each page once.
  TraceAggregateRollupIndex disk = loaded();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(disk.disk()->all_rows());
  EXPECT_EQ(disk.disk()->page_decodes(), disk.disk()->pages().size());

  // A budget of about two pages keeps the most recently used ones.
  const auto& pages = disk.disk()->pages();
  uint64_t biggest = 0;
  for (const RollupPageRef& p : pages) biggest = std::max(biggest, p.length);
  // Twice the largest page length holds about two pages at a time.
  const std::string budget = std::to_string(2 * biggest);
  EnvGuard env("ZR_ROLLUP_PAGE_CACHE_BYTES", budget.c_str());
  TraceAggregateRollupIndex small = loaded();
  for (size_t i = 0; i < pages.size(); ++i) {
    ASSERT_TRUE(small.disk()->load_page(i));
    // Loading every page in turn never lets the cache exceed its budget, so older pages are
    // evicted as newer ones come in.
    EXPECT_LE(small.disk()->cached_bytes(), 2 * biggest);
  }
  const uint64_t decodes = small.disk()->page_decodes();
  ASSERT_TRUE(small.disk()->load_page(pages.size() - 1));
  EXPECT_EQ(small.disk()->page_decodes(), decodes) << "the last page used is still cached";
  // Page 0 was loaded first and has since been evicted, so loading it again costs one more decode.
  ASSERT_TRUE(small.disk()->load_page(0));
  EXPECT_EQ(small.disk()->page_decodes(), decodes + 1) << "the first one was evicted";
}

TEST_F(RollupFileTest, EmptyIndexSavesTheHeaderAlone) {
  ASSERT_TRUE(TraceAggregateRollupIndex().save_cache(posix_fs(), path_, kA, kB).is_ok());
  const std::string bytes = slurp(path_);
  // An empty index still writes the full 72-byte header. It holds version byte 6 at offset 4, the
  // directory checksum at 64 and, at 68, a CRC over bytes 0 to 67.
  ASSERT_EQ(bytes.size(), 72u);
  EXPECT_EQ(bytes.substr(0, 4), "ORRZ");
  EXPECT_EQ(bytes[4], 6);
  EXPECT_EQ(bytes.substr(64, 4), std::string(4, '\0')) << "the checksum of an empty directory";
  const uint32_t header_crc = crc32(bytes.substr(0, 68));
  EXPECT_EQ(bytes.substr(68, 4), std::string(reinterpret_cast<const char*>(&header_crc), 4));
  TraceAggregateRollupIndex disk = loaded();
  EXPECT_TRUE(disk.disk_backed());
  EXPECT_EQ(disk.disk()->pages().size(), 0u);
  EXPECT_TRUE(disk.query(SpanQuery{}, SearchFilter{})->spans.empty());
}

// Files of the layouts before checksums (versions 2 to 5) count as absent:
// nothing in them could tell a flipped bit.
TEST_F(RollupFileTest, FilesWithoutChecksumsAreNotOpened) {
  using namespace sidecar;
  // Two rows of trace 1 are built for a hand-made file in the version 4 layout.
  std::vector<TraceAggregateRollupRow> rows(2);
  rows[0].trace_id = 1;
  rows[0].span_id = 1;
  rows[0].duration_ns = 50;
  rows[1].trace_id = 1;
  rows[1].span_id = 2;
  std::string page;
  for (TraceAggregateRollupRow& r : rows) {
    r.first_ts = r.last_ts = 10;
    r.event_count = 1;
    std::string enc;
    r.encode(enc);
    page += enc.substr(0, enc.size() - 2);
  }
  std::string dir;
  put_opt_u64(dir, std::nullopt);
  put_opt_text(dir, std::nullopt);
  put_u64(dir, 1);
  put_u64(dir, 1);
  put_i64(dir, 10);
  put_i64(dir, 10);
  // The directory entry places the page at byte 64, right after the header, followed by the page's
  // length.
  put_u64(dir, 64);
  put_u64(dir, page.size());
  put_u32(dir, 2);
  // The header is 4 + 4 + 7 * 8 = 64 bytes: magic, version 4, kA, kB, then counts and offsets
  // placing the page at 64 and the directory right after it.
  std::string file;
  put_u32(file, 0x5A52524F);
  put_u32(file, 4);
  put_u64(file, kA);
  put_u64(file, kB);
  put_u64(file, 2);
  put_u64(file, 1);
  put_u64(file, 64);
  put_u64(file, 64 + page.size());
  put_u64(file, dir.size());
  spit(path_, file + page + dir);

  // Byte 4 holds the version. Versions 2 to 5 predate checksums and 7 is newer than the layout
  // written, so all are refused even with kA and kB matching.
  for (char version : {2, 3, 4, 5, 7}) {
    file[4] = version;
    spit(path_, file + page + dir);
    EXPECT_FALSE(TraceAggregateRollupIndex::load_cache(posix_fs(), path_, kA, kB)) << int{version};
  }
}

TEST_F(RollupFileTest, DamagedOrForeignFilesAreNotOpened) {
  ASSERT_TRUE(corpus_index().save_cache(posix_fs(), path_, kA, kB).is_ok());
  const std::string good = slurp(path_);
  // Each case changes one length, field or bit of a good file, and every one must make load_cache
  // refuse the file.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"one byte longer", [](std::string& s) { s.push_back('\0'); }},
      {"one byte shorter", [](std::string& s) { s.pop_back(); }},
      {"shorter than a header", [](std::string& s) { s.resize(71); }},
      {"magic", [](std::string& s) { s[1] ^= 1; }},
      {"version 1", [](std::string& s) { s[4] = 1; }},
      {"pages offset", [](std::string& s) { s[40] = 73; }},
      {"page count", [](std::string& s) { s[32] = static_cast<char>(s[32] + 1); }},
      {"row count of the last page", [](std::string& s) { std::memset(&s[s.size() - 8], 0, 4); }},
      {"one bit of the header", [](std::string& s) { s[25] ^= 0x01; }},
      {"one bit of the header's checksum", [](std::string& s) { s[70] ^= 0x01; }},
      {"one bit of a page's trace range", [](std::string& s) { s[s.size() - 50] ^= 0x10; }},
      {"one bit of a page's checksum", [](std::string& s) { s[s.size() - 2] ^= 0x10; }},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    c.damage(bad);
    spit(path_, bad);
    EXPECT_FALSE(TraceAggregateRollupIndex::load_cache(posix_fs(), path_, kA, kB)) << c.name;
  }
  // A checksum that does not match is reported with where it lies; a file of
  // another manifest is not damage.
  const struct {
    size_t flip_at;
    const char* what;
  } described[] = {{9, "header"}, {good.size() - 20, "page directory"}};
  for (const auto& d : described) {
    std::string bad = good;
    bad[d.flip_at] ^= 0x01;
    spit(path_, bad);
    Result<TraceAggregateRollupIndex> rejected = TraceAggregateRollupIndex::load_cache(posix_fs(), path_, kA, kB);
    EXPECT_EQ(rejected.code(), StatusCode::kDataLoss);
    EXPECT_EQ(rejected.message(), path_ + ": " + d.what + " does not match its checksum");
  }
  spit(path_, good);
  // A file of another identity is reported as an internal error, not as data loss.
  Result<TraceAggregateRollupIndex> foreign = TraceAggregateRollupIndex::load_cache(posix_fs(), path_, kA + 1, kB);
  EXPECT_EQ(foreign.code(), StatusCode::kInternal);
  EXPECT_EQ(foreign.message(), path_ + ": describes another manifest");
  EXPECT_FALSE(TraceAggregateRollupIndex::load_cache(posix_fs(), path_, kA + 1, kB));
  EXPECT_FALSE(TraceAggregateRollupIndex::load_cache(posix_fs(), path_, kA, kB + 1));
  EXPECT_TRUE(TraceAggregateRollupIndex::load_cache(posix_fs(), path_, kA, kB));
}

// Counts read from the file are checked against the bytes that hold them
// before anything is reserved for them; the checksums are sealed again, so
// only the count rejects the file, with a reason naming it.
TEST_F(RollupFileTest, ImpossibleCountsAreRejectedWithAReason) {
  ASSERT_TRUE(corpus_index().save_cache(posix_fs(), path_, kA, kB).is_ok());
  const std::string good = slurp(path_);
  // Offset 48 of the header holds where the page directory starts; the directory CRC is recomputed
  // from there to the end.
  const uint64_t dir_off = load_u64(good.data() + 48);
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    const char* reason;
  } cases[] = {
      // The header's total agrees, so nothing but the page's length can
      // stop decoding it from reserving four billion rows.
      {"a page's row count far beyond its bytes",
       [](std::string& s) {
         // The last page's row count becomes UINT32_MAX and the header's total at offset 24 rises
         // by the same amount. The totals therefore still agree, and only the page's byte length
         // can expose the count.
         const uint32_t was = load_u32(&s[s.size() - 8]);
         store_u32(&s[s.size() - 8], UINT32_MAX);
         store_u64(&s[24], load_u64(&s[24]) - was + UINT32_MAX);
       },
       "claims 4294967295 rows"},
      {"a page's row count of zero", [](std::string& s) { store_u32(&s[s.size() - 8], 0); }, "claims 0 rows"},
      {"a header row count unlike the pages'", [](std::string& s) { store_u64(&s[24], load_u64(&s[24]) + 1); },
       "do not add up"},
      {"a page count far beyond the directory", [](std::string& s) { store_u64(&s[32], UINT64_MAX); },
       "does not decode"},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    c.change(bad);
    // The directory CRC at 64 is resealed first because the header CRC at 68 covers bytes 0 to 67,
    // which include it.
    store_u32(&bad[64], crc32(std::string_view(bad).substr(dir_off)));
    store_u32(&bad[68], crc32(std::string_view(bad).substr(0, 68)));
    spit(path_, bad);
    Result<std::unique_ptr<DiskTraceRollup>> opened = DiskTraceRollup::open(posix_fs(), path_, kA, kB);
    ASSERT_FALSE(opened.is_ok()) << c.name;
    // Every reason begins with the file's path followed by a colon.
    EXPECT_EQ(opened.message().rfind(path_ + ": ", 0), 0u) << opened.message();
    EXPECT_NE(opened.message().find(c.reason), std::string::npos) << c.name << ": " << opened.message();
  }
  spit(path_, good);
  EXPECT_TRUE(DiskTraceRollup::open(posix_fs(), path_, kA, kB).is_ok());
  Result<std::unique_ptr<DiskTraceRollup>> foreign = DiskTraceRollup::open(posix_fs(), path_, kA + 1, kB);
  ASSERT_FALSE(foreign.is_ok());
  EXPECT_EQ(foreign.message(), path_ + ": describes another manifest");
}

// One flipped bit in a page: the file still opens (pages are not read at
// open), every read that meets the page fails and reports the damage, and
// pages that the read does not need still answer.
TEST_F(RollupFileTest, PagesFailingTheirChecksumsReportDamage) {
  TraceAggregateRollupIndex mem;
  // Tenant 7's rows form the first page, tenant 9's the second.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(mem.apply_record(rec(1, i, i, tenant_project(7, std::nullopt))).is_ok());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(mem.apply_record(rec(2, i, i, tenant_project(9, std::nullopt))).is_ok());
  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  const std::string good = slurp(path_);
  SpanQuery tenant7, tenant9;
  tenant7.tenant_id = 7;
  tenant9.tenant_id = 9;
  std::vector<SpanKey> first_rows;  // every row of page one
  for (uint64_t i = 0; i < 20; ++i) first_rows.push_back({1, i});

  struct Case {
    const char* name;
    bool flip_after_open;
    // Reads page one; false when the read failed.
    std::function<bool(TraceAggregateRollupIndex&)> read;
  } cases[] = {
      {"page scan", false, [&](TraceAggregateRollupIndex& i) { return i.query(tenant7, SearchFilter{}).is_ok(); }},
      {"row visit", false,
       [&](TraceAggregateRollupIndex& i) {
         return i.visit(tenant7, SearchFilter{}, nullptr, [](const RollupRowView&) {}).is_ok();
       }},
      {"rows by trace id", false,
       [](TraceAggregateRollupIndex& i) { return i.query_trace_ids(std::vector<uint64_t>{1}, std::nullopt).is_ok(); }},
      {"sessions", false,
       [](TraceAggregateRollupIndex& i) { return i.query_sessions(RollupSessionQuery{}).has_value(); }},
      {"save", false, [&](TraceAggregateRollupIndex& i) {
         Status st = i.save_cache(posix_fs(), dir_.file("other.dat"), kA, kB);
         // A save that meets the damaged page fails with this message and, as checked after each
         // case, leaves no output file behind.
         EXPECT_EQ(st.message(), "trace rollup page is corrupt");
         return st.is_ok();
       }},
      {"an applied record copying its row", false,
       [](TraceAggregateRollupIndex& i) {
         bool ok = i.apply_record(rec(1, 3, 100)).is_ok();
         // The span's page is damaged, so the update fails instead of starting a fresh memory row
         // without the file row's values.
         EXPECT_EQ(i.find_memory_row({1, 3}), nullptr) << "no row starts afresh";
         return ok;
       }},
      // Rows read one by one are checked against checksums taken from their
      // page when it was read whole and checked: a bit flipped later is met.
      {"rows by key, flipped after their page was indexed", true,
       [&](TraceAggregateRollupIndex& i) { return i.query(tenant7, SearchFilter{}, &first_rows).is_ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    // 72 + 3 * 40 = 192, past the 72-byte header.
    bad[72 + 3 * 40] ^= 0x08;  // inside page one
    // For the late case the good bytes are written first, so page one reads and is checked before
    // the damage lands.
    spit(path_, c.flip_after_open ? good : bad);
    TraceAggregateRollupIndex disk = loaded();
    EXPECT_TRUE(disk.query(tenant9, SearchFilter{}).is_ok()) << "page two reads";
    if (c.flip_after_open) {
      // Reading page one by key takes its row checksums while the page is still intact.
      ASSERT_TRUE(disk.query(tenant7, SearchFilter{}, &first_rows).is_ok());
      int fd = ::open(path_.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      // This overwrites the file in place with the damaged bytes while the index still has it
      // open.
      ASSERT_EQ(::pwrite(fd, &bad[0], bad.size(), 0), static_cast<ssize_t>(bad.size()));
      ::close(fd);
    }
    // Opening the file and reading page two record no damage; only the failed read of page one
    // sets it.
    EXPECT_EQ(disk.damage(), nullptr);
    EXPECT_FALSE(c.read(disk));
    ASSERT_NE(disk.damage(), nullptr);
    EXPECT_NE(disk.damage()->find("does not match its checksum"), std::string::npos) << *disk.damage();
    // Only the save case could create other.dat, and its failure must not leave it behind.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("other.dat")));
  }
}

}  // namespace
}  // namespace zr
