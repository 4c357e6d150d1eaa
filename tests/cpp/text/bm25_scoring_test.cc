// BM25 scores against a textbook computation, the ranking and tie rules of
// the top-k heap, posting-list merging and blocks, and the clock policy of
// the query result cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text/bm25_scoring.h"
#include "text/bm25_text_index.h"
#include "util/env_number.h"
#include "text/postings.h"
#include "text/query_result_cache.h"
#include "tests/cpp/text/text_test_util.h"

namespace zr {
namespace {

using testing_util::SpaceTokenizer;
using testing_util::split_words;

// Builds an index over the test's space tokenizer, so the index sees the same terms that
// split_words gives the reference computation.
std::unique_ptr<Bm25TextIndex> space_index() {
  return Bm25TextIndex::with_tokenizer(std::make_unique<SpaceTokenizer>());
}

TEST(Bm25ScoreTest, MatchesTextbookFormulaOnSmallCorpus) {
  const std::vector<std::pair<SpanKey, std::string>> docs = {
      {{1, 1}, "the quick brown fox jumps over the lazy dog"},
      {{1, 2}, "a quick tool call failed with a timeout error"},
      {{2, 7}, "error error error retry budget exhausted"},
      {{3, 1}, "lazy agents retry"},
      {{3, 2}, "brown dog"},
  };
  auto index = space_index();
  std::map<SpanKey, std::vector<std::string>> words;
  double total = 0;
  for (const auto& [key, text] : docs) {
    index->index_text(key, text);
    words[key] = split_words(text);
    total += words[key].size();
  }
  // Reference statistics: N = 5 documents holding 9 + 9 + 6 + 3 + 2 = 29 words, so avgdl = 5.8,
  // with the usual k1 = 1.5 and b = 0.75.
  const double n = docs.size(), avgdl = total / n, k1 = 1.5, b = 0.75;
  // The queries cover a term repeated inside one document, terms spread over several documents, an
  // absent term, and an absent term mixed with a present one.
  for (const char* query : {"error", "quick brown", "lazy retry dog", "fox", "missing", "error missing"}) {
    SCOPED_TRACE(query);
    std::map<SpanKey, double> expected;
    auto q = split_words(query);
    for (const auto& term : q) {
      double df = 0;
      // df counts documents that hold the term at least once, not its occurrences: "error" gives
      // df = 2, for {1,2} and {2,7}.
      for (const auto& [key, w] : words) df += std::count(w.begin(), w.end(), term) > 0;
      // A term in no document adds nothing, so "missing" expects no hits and "error missing"
      // expects the same hits as "error".
      if (df == 0) continue;
      // The +1 inside the log keeps idf positive even when df is above N/2; for "error" it is
      // ln(3.5 / 2.5 + 1) = ln(2.4).
      const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
      for (const auto& [key, w] : words) {
        const double tf = static_cast<double>(std::count(w.begin(), w.end(), term));
        if (tf == 0) continue;
        const double dl = static_cast<double>(w.size());
        // Scores add up over the query terms, and a document with none of them never gets an
        // entry, so expected.size() is the number of hits.
        expected[key] += idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl));
      }
    }
    const auto hits = index->search(query, 10);
    // The limit of 10 is above the 5 documents, so every matching document must come back.
    ASSERT_EQ(hits.size(), expected.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_TRUE(expected.count(hits[i].key));
      // The tolerance is relative, which leaves room for a score kept at lower precision than the
      // double reference.
      EXPECT_NEAR(hits[i].score, expected[hits[i].key], 1e-5 * expected[hits[i].key]);
      if (i > 0) {
        // Hits must come back in non-increasing score order.
        EXPECT_GE(hits[i - 1].score, hits[i].score);
      }
    }
  }
}

TEST(Bm25ScoreTest, SingleSpanIdfAndDuplicateQueryTerms) {
  auto index = space_index();
  index->index_text({5, 5}, "boom boom boom boom boom");
  const auto hits = index->search("boom", 10);
  ASSERT_EQ(hits.size(), 1u);
  // df = 1, N = 1: idf = ln(0.5 / 1.5 + 1); dl = avgdl = 5, tf = 5.
  const double idf = std::log(0.5 / 1.5 + 1.0);
  EXPECT_NEAR(idf, 0.2877, 1e-4);
  // Here dl equals avgdl, so the length factor is 1 and the score reduces to idf * tf * (k1 + 1) /
  // (tf + k1).
  EXPECT_NEAR(hits[0].score, idf * 5 * 2.5 / (5 + 1.5), 1e-6);
  // Repeating a query term does not count it twice.
  EXPECT_EQ(index->search("boom boom boom", 10), hits);
  // An empty query, a query of unknown terms and a zero limit each give an empty result.
  EXPECT_TRUE(index->search("", 10).empty());
  EXPECT_TRUE(index->search("absent", 10).empty());
  EXPECT_TRUE(index->search("boom", 0).empty());
}

TEST(TopKTest, OrdersByScoreThenKeyAndReplacesOnlyStrictlyBetter) {
  TopK top(2);
  // While the heap is not full its threshold is minus infinity, so any score is admitted.
  EXPECT_EQ(top.theta(), -std::numeric_limits<float>::infinity());
  top.push(1.0f, {5, 0});
  top.push(2.0f, {9, 0});
  // Once full, theta is the score of the worst kept entry, here 1.0 for {5,0}.
  EXPECT_EQ(top.theta(), 1.0f);
  top.push(1.0f, {6, 0});  // equal score, larger key: rejected
  top.push(0.5f, {1, 0});  // lower score: rejected
  top.push(1.0f, {4, 9});  // equal score, smaller key: replaces {5,0}
  const auto hits = top.finish();
  ASSERT_EQ(hits.size(), 2u);
  // finish returns the best entry first.
  EXPECT_EQ(hits[0], (Bm25Hit{{9, 0}, 2.0f}));
  EXPECT_EQ(hits[1], (Bm25Hit{{4, 9}, 1.0f}));

  TopK ties(10);
  // Equal scores come out by ascending key whatever the order of the pushes: 7, 3, 5 gives 3, 5,
  // 7.
  for (uint64_t k : {7, 3, 5}) ties.push(1.5f, {1, k});
  const auto sorted = ties.finish();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].key, (SpanKey{1, 3}));
  EXPECT_EQ(sorted[2].key, (SpanKey{1, 7}));

  // A capacity of zero keeps nothing.
  TopK none(0);
  none.push(1.0f, {1, 1});
  EXPECT_TRUE(none.finish().empty());
  // Total order: +0 ranks before -0.
  EXPECT_TRUE(ranks_before({0.0f, {2, 0}}, {-0.0f, {1, 0}}));
}

TEST(PostingsTest, MergeCoalesceAndBlocks) {
  const PostingList a = {{{1, 1}, 2}, {{1, 3}, UINT32_MAX - 1}, {{2, 0}, 1}};
  const PostingList b = {{{1, 2}, 5}, {{1, 3}, 7}, {{3, 0}, 4}};
  // Key {1,3} appears in both lists, and its counts UINT32_MAX - 1 and 7 would overflow 32 bits,
  // so the merged count stops at UINT32_MAX.
  const PostingList want = {{{1, 1}, 2}, {{1, 2}, 5}, {{1, 3}, UINT32_MAX}, {{2, 0}, 1}, {{3, 0}, 4}};
  EXPECT_EQ(merge_sorted_postings(a, b), want);
  // The merge gives the same result in either argument order.
  EXPECT_EQ(merge_sorted_postings(b, a), want);
  EXPECT_EQ(merge_sorted_postings({}, b), b);

  PostingList adds = {{{2, 0}, 1}, {{1, 5}, 2}, {{2, 0}, 3}, {{1, 5}, 1}, {{0, 9}, 1}};
  sort_and_coalesce(adds);
  // Duplicates are summed after sorting: {1,5} gets 2 + 1 = 3 and {2,0} gets 1 + 3 = 4.
  EXPECT_EQ(adds, (PostingList{{{0, 9}, 1}, {{1, 5}, 3}, {{2, 0}, 4}}));

  // The sizes straddle the 128-posting block size: 127 and 128 make one block, 129 makes two and
  // 300 makes three.
  for (size_t n : {1u, 127u, 128u, 129u, 300u}) {
    SCOPED_TRACE(n);
    PostingList list;
    std::vector<uint32_t> lens;
    for (size_t i = 0; i < n; ++i) {
      list.push_back({{i, 0}, static_cast<uint32_t>(i % 7 + 1)});
      lens.push_back(static_cast<uint32_t>(1000 - i));
    }
    const auto blocks = build_blocks(list, lens);
    ASSERT_EQ(blocks.size(), (n + 127) / 128);
    // A block's end is the index just past its last posting.
    EXPECT_EQ(blocks.back().end, n);
    EXPECT_EQ(blocks[0].end, std::min<size_t>(n, 128));
    // Term counts cycle through 1..7, so the first block's maximum is 7 once it holds seven
    // postings, and n otherwise.
    EXPECT_EQ(blocks[0].max_tf, n >= 7 ? 7u : n);
    // Lengths fall by one per posting, so the last block's minimum is the last length; n = 300
    // gives 701.
    EXPECT_EQ(blocks.back().min_len, 1000 - (n - 1));
  }
}

TEST(QueryResultCacheTest, SizesAndClockEviction) {
  auto hits = [](size_t n) { return std::make_shared<const std::vector<Bm25Hit>>(n); };
  const QueryCacheKey a{"abc", 10}, b{"def", 10}, c{"ghi", 10}, a5{"abc", 5};
  // 2 * 3 + 64 + 24 * 2 + 24.
  EXPECT_EQ(QueryResultCache::entry_size(a, 2), 142u);

  // The budget fits exactly three entries of two hits each, so a fourth insert must evict one.
  QueryResultCache cache(3 * 142);
  cache.insert(a, hits(2));
  cache.insert(b, hits(2));
  cache.insert(c, hits(2));
  EXPECT_EQ(cache.bytes(), 3 * 142u);
  EXPECT_EQ(cache.lookup(a5), nullptr);  // the limit is part of the key
  // This hit marks a as referenced, so the clock sweep clears that mark and passes over a.
  ASSERT_NE(cache.lookup(a), nullptr);   // a gets a second chance
  cache.insert(a5, hits(2));             // evicts b, the first unreferenced
  EXPECT_NE(cache.lookup(a), nullptr);
  EXPECT_EQ(cache.lookup(b), nullptr);
  EXPECT_NE(cache.lookup(c), nullptr);
  EXPECT_NE(cache.lookup(a5), nullptr);
  EXPECT_EQ(cache.entries(), 3u);
  // a5 is the same size as the evicted b, so the byte count is back at the full budget.
  EXPECT_EQ(cache.bytes(), 3 * 142u);

  cache.insert(QueryCacheKey{"huge", 1}, hits(100));  // larger than the budget
  EXPECT_EQ(cache.lookup(QueryCacheKey{"huge", 1}), nullptr);
  // An entry larger than the whole budget is not stored and evicts nothing.
  EXPECT_EQ(cache.entries(), 3u);
  cache.clear();
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.bytes(), 0u);

  // A zero budget stores nothing, not even an entry with no hits.
  QueryResultCache off(0);
  off.insert(a, hits(0));
  EXPECT_EQ(off.lookup(a), nullptr);
}

TEST(EnvBudgetTest, Parsing) {
  const std::pair<const char*, uint64_t> cases[] = {
      {nullptr, 77}, {"", 77}, {"abc", 77}, {"-1", 77}, {"+", 77}, {" 5", 77},
      {"0", 0},      {"+12", 12}, {"4096", 4096}, {"18446744073709551616", 77},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text ? text : "(unset)");
    EXPECT_EQ(parse_env_u64(text).value_or(77), want);
  }
}

}  // namespace
}  // namespace zr
