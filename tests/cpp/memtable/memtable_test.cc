// MemTable: LSN-ordered ranges, per-span reads, eviction of the flushed
// prefix with the span index kept exact, replaced LSNs, and a randomized
// comparison against a plain list of rows.
#include "memtable/memtable.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace zr {
namespace {

std::string numbered(const char* prefix, uint64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// ts, ext_span_id and model are derived from lsn and span, so a read can check it got the right
// row, as ReadKeysRangeMergesSpansInLsnOrder does with the model.
MemRow row(uint64_t lsn, uint64_t trace, uint64_t span) {
  MemRow r;
  r.lsn = lsn;
  r.trace_id = trace;
  r.span_id = span;
  r.ts = static_cast<int64_t>(lsn) * 100;
  r.ext_span_id = numbered("e", span);
  r.seq = lsn;
  r.event_type = EventType::start();
  r.fields.model = numbered("m", lsn);
  return r;
}

template <typename Range>
std::vector<uint64_t> lsns_of(const Range& range) {
  std::vector<uint64_t> out;
  for (const MemRow& r : range) out.push_back(r.lsn);
  return out;
}

// Overload for read_keys_range, which returns pointers rather than a range of rows.
std::vector<uint64_t> lsns_of(const std::vector<const MemRow*>& rows) {
  std::vector<uint64_t> out;
  for (const MemRow* r : rows) out.push_back(r->lsn);
  return out;
}

using Lsns = std::vector<uint64_t>;

TEST(MemTable, EmptyTable) {
  MemTable m;
  EXPECT_FALSE(m.newest_lsn());
  EXPECT_TRUE(m.read_range(0, UINT64_MAX).empty());
  EXPECT_TRUE(m.read_keys_range(std::set<SpanKey>{{1, 1}}, 0, UINT64_MAX).empty());
  EXPECT_EQ(m.evict_up_to(UINT64_MAX), 0u);
  EXPECT_EQ(m.size(), 0u);
}

TEST(MemTable, ReadRangeExcludesAfterAndIncludesUpto) {
  MemTable m;
  // Appended out of order; reads still come back sorted by LSN.
  for (uint64_t l : {7, 5, 6}) m.append(row(l, 1, l));
  EXPECT_EQ(m.newest_lsn(), 7u);
  EXPECT_EQ(m.size(), 3u);
  struct Case {
    uint64_t after, upto;
    Lsns want;
  } cases[] = {{5, 7, {6, 7}}, {4, 6, {5, 6}}, {0, UINT64_MAX, {5, 6, 7}}, {7, 7, {}},
               {7, 5, {}},     {6, 6, {}},     {0, 4, {}},                 {UINT64_MAX, UINT64_MAX, {}}};
  // The range is (after, upto]: {5, 7} gives 6 and 7, and after >= upto gives nothing.
  for (const auto& c : cases) EXPECT_EQ(lsns_of(m.read_range(c.after, c.upto)), c.want) << c.after << ".." << c.upto;
}

TEST(MemTable, ReadKeysRangeMergesSpansInLsnOrder) {
  MemTable m;
  // Span A = (1,1): 1, 4, 6; span B = (1,2): 2, 5; span C = (2,1): 3.
  m.append(row(1, 1, 1));
  m.append(row(2, 1, 2));
  m.append(row(3, 2, 1));
  m.append(row(4, 1, 1));
  m.append(row(5, 1, 2));
  m.append(row(6, 1, 1));
  const SpanKey a{1, 1}, b{1, 2}, c{2, 1}, missing{9, 9};
  struct Case {
    std::vector<SpanKey> keys;
    uint64_t after, upto;
    Lsns want;
  } cases[] = {
      {{a, b}, 0, UINT64_MAX, {1, 2, 4, 5, 6}},
      {{b, a}, 1, 5, {2, 4, 5}},
      {{c, missing}, 0, UINT64_MAX, {3}},
      {{c}, 3, UINT64_MAX, {}},  // all of C's rows are <= after
      {{missing}, 0, UINT64_MAX, {}},
      {{a, a, c}, 0, 4, {1, 3, 4}},  // a repeated key does not repeat rows
      {{a, b, c}, 6, 1, {}},
  };
  // Results merge across keys in LSN order; a missing key adds nothing and a repeated key adds no
  // duplicate rows.
  for (const auto& cs : cases) {
    auto rows = m.read_keys_range(cs.keys, cs.after, cs.upto);
    EXPECT_EQ(lsns_of(rows), cs.want) << cs.after << ".." << cs.upto;
    for (const MemRow* r : rows) EXPECT_EQ(r->fields.model, numbered("m", r->lsn));
  }
  std::set<SpanKey> as_set{a, c};
  EXPECT_EQ(lsns_of(m.read_keys_range(as_set, 0, 100)), (Lsns{1, 3, 4, 6}));
}

TEST(MemTable, EvictionKeepsTheSpanIndexExact) {
  MemTable m;
  m.append(row(10, 1, 1));
  m.append(row(11, 1, 1));
  // The lowest LSN is 10, so nothing is evicted; the return value counts rows removed.
  EXPECT_EQ(m.evict_up_to(9), 0u);
  EXPECT_EQ(m.evict_up_to(10), 1u);
  EXPECT_EQ(lsns_of(m.read_keys_range(std::vector<SpanKey>{{1, 1}}, 0, UINT64_MAX)), (Lsns{11}));
  EXPECT_EQ(m.span_count(), 1u);
  EXPECT_EQ(m.evict_up_to(11), 1u);
  EXPECT_EQ(m.span_count(), 0u);
  EXPECT_FALSE(m.newest_lsn());
}

TEST(MemTable, EvictionAfterARacingAppendKeepsNewerRows) {
  MemTable m;
  // Traces alternate 1, 0, 1, 0, 1, giving spans (1,1) and (0,1).
  for (uint64_t l = 1; l <= 5; ++l) m.append(row(l, l % 2, 1));
  const uint64_t flushed = *m.newest_lsn();
  m.append(row(6, 0, 1));
  m.append(row(7, 3, 1));
  EXPECT_EQ(m.evict_up_to(flushed), 5u);
  EXPECT_EQ(lsns_of(m.read_range(0, UINT64_MAX)), (Lsns{6, 7}));
  EXPECT_EQ(lsns_of(m.read_keys_range(std::vector<SpanKey>{{0, 1}, {1, 1}}, 0, UINT64_MAX)), (Lsns{6}));
  // After eviction rows 6 (0,1) and 7 (3,1) remain; (1,1) has no rows left and is dropped from the
  // index, leaving two spans.
  EXPECT_EQ(m.span_count(), 2u);
}

TEST(MemTable, AppendingAnExistingLsnReplacesTheRow) {
  MemTable m;
  m.append(row(3, 1, 1));
  MemRow moved = row(3, 2, 2);
  moved.fields.model = "replacement";
  // The same LSN 3 under span (2,2) replaces the row and moves it out of span (1,1)'s index.
  m.append(moved);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.read_range(0, 3).begin()->fields.model, "replacement");
  EXPECT_TRUE(m.read_keys_range(std::vector<SpanKey>{{1, 1}}, 0, 10).empty());
  EXPECT_EQ(m.span_count(), 1u);
  EXPECT_EQ(m.evict_up_to(3), 1u);
  EXPECT_EQ(m.span_count(), 0u);
}

TEST(MemRow, ConversionsCarryTheEventButNotLsnOrTime) {
  WalRecord rec;
  rec.trace_id = 4;
  rec.span_id = 5;
  rec.ts = -9;
  rec.ext_span_id = "ext";
  rec.seq = 12;
  rec.event_type = EventType::end();
  rec.fields.logs = {"x"};
  rec.fields.attrs = {{"k", "v"}};
  // The LSN comes from the argument, not the record; to_record gives back the original record.
  const MemRow r = MemRow::from_record(rec, 77);
  EXPECT_EQ(r.lsn, 77u);
  EXPECT_EQ(r.ts, -9);
  EXPECT_EQ(r.to_record(), rec);
  const FoldInput f = r.to_fold_input();
  EXPECT_EQ(f.fields, rec.fields);
  EXPECT_EQ(f.identity.ext_span_id, "ext");
  EXPECT_EQ(f.identity.seq, 12u);
  EXPECT_TRUE(f.identity.event_type.is_end());
  EXPECT_EQ(f.trace_id, 4u);
  EXPECT_EQ(f.span_id, 5u);
}

// Random appends (sometimes reusing an LSN), evictions and reads compared
// with a plain ordered list of rows.
TEST(MemTable, MatchesAReferenceModel) {
  // Fixed seed, so failures reproduce. op 0 to 5 appends (op 0 may reuse an earlier LSN), op 6
  // evicts, and 7 to 9 read and compare.
  std::mt19937_64 rng(12345);
  MemTable m;
  std::map<uint64_t, SpanKey> model;
  uint64_t next = 1;
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      // A reused LSN replaces the row, so model[lsn] is overwritten rather than added.
      const uint64_t lsn = (op == 0 && next > 1) ? 1 + rng() % (next - 1) : next++;
      const SpanKey k{rng() % 4, rng() % 3};
      m.append(row(lsn, k.trace_id, k.span_id));
      model[lsn] = k;
    } else if (op < 7) {
      // upto lies in [0, next - 1], so an eviction can remove nothing, part of the table or all of
      // it.
      const uint64_t upto = next > 1 ? rng() % next : 0;
      size_t want = 0;
      while (!model.empty() && model.begin()->first <= upto) {
        model.erase(model.begin());
        ++want;
      }
      ASSERT_EQ(m.evict_up_to(upto), want);
    } else {
      const uint64_t after = rng() % (next + 1), upto = rng() % (next + 1);
      std::set<SpanKey> keys{{rng() % 4, rng() % 3}, {rng() % 4, rng() % 3}};
      Lsns want_range, want_keys;
      // Every span that still has a row counts, whether or not it falls in the read range,
      // matching span_count.
      std::set<SpanKey> live;
      for (const auto& [l, k] : model) {
        live.insert(k);
        if (l > after && l <= upto) {
          want_range.push_back(l);
          if (keys.count(k)) want_keys.push_back(l);
        }
      }
      ASSERT_EQ(lsns_of(m.read_range(after, upto)), want_range);
      ASSERT_EQ(lsns_of(m.read_keys_range(keys, after, upto)), want_keys);
      ASSERT_EQ(m.span_count(), live.size());
      ASSERT_EQ(m.size(), model.size());
    }
  }
}

}  // namespace
}  // namespace zr
