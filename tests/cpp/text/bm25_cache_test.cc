// The result cache of plain searches (hits, keys, invalidation by indexing,
// the byte budget from the environment), coalescing of identical concurrent
// searches, and event-id de-duplication.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "text/bm25_text_index.h"
#include "tests/cpp/text/text_test_util.h"

namespace zr {
namespace {

using testing_util::HoldingTokenizer;
using testing_util::SpaceTokenizer;

std::unique_ptr<Bm25TextIndex> space_index() {
  return Bm25TextIndex::with_tokenizer(std::make_unique<SpaceTokenizer>());
}

// Polls `done` with short sleeps; fails the test after about 20 seconds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(Bm25CacheTest, HitsKeysAndInvalidation) {
  auto index = space_index();
  index->index_event(1, {1, 1}, "alpha beta");
  index->index_event(2, {1, 2}, "alpha alpha gamma");
  const auto first = index->search("alpha", 10);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(index->search("alpha", 10), first);
  Bm25IndexStats s = index->stats();
  EXPECT_EQ(s.cache_misses, 1u);
  EXPECT_EQ(s.cache_hits, 1u);
  EXPECT_EQ(s.cached_queries, 1u);
  // 2 * 5 + 64 + 24 * 2 + 24.
  EXPECT_EQ(s.cached_query_bytes, 146u);

  // The limit and the exact query bytes are part of the key.
  EXPECT_EQ(index->search("alpha", 1).size(), 1u);
  EXPECT_EQ(index->search("alpha ", 10), first);
  EXPECT_EQ(index->stats().cached_queries, 3u);

  // Events that add no tokens leave the cache alone: a marked event, an
  // event without tokens, a repeated event id.
  const uint64_t generation = index->stats().generation;
  index->mark_event(3);
  index->index_event(4, {1, 3}, "   ");
  index->index_event(1, {1, 1}, "alpha alpha alpha");
  EXPECT_EQ(index->stats().cached_queries, 3u);
  EXPECT_EQ(index->stats().generation, generation);
  EXPECT_EQ(index->search("alpha", 10), first);

  // Indexing tokens empties the whole cache; the next search sees the span.
  index->index_event(5, {0, 9}, "alpha");
  s = index->stats();
  EXPECT_EQ(s.cached_queries, 0u);
  EXPECT_EQ(s.cached_query_bytes, 0u);
  EXPECT_EQ(s.generation, generation + 1);
  const auto second = index->search("alpha", 10);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].key, (SpanKey{0, 9}));

  index->clear();
  s = index->stats();
  EXPECT_EQ(s.cached_queries, 0u);
  EXPECT_EQ(s.documents, 0u);
  EXPECT_EQ(s.generation, generation + 2);
  EXPECT_TRUE(index->search("alpha", 10).empty());
  // clear forgets event ids too.
  index->index_event(1, {1, 1}, "alpha");
  EXPECT_EQ(index->search("alpha", 10).size(), 1u);
}

TEST(Bm25CacheTest, EventIdsCountOnce) {
  auto dedup = space_index();
  auto once = space_index();
  once->index_text({1, 1}, "retry retry timeout");
  once->index_text({1, 2}, "timeout");
  // Replaying the same events (as after a crash) changes nothing.
  for (int round = 0; round < 3; ++round) {
    dedup->index_event(10, {1, 1}, "retry retry timeout");
    dedup->index_event(11, {1, 2}, "timeout");
  }
  EXPECT_EQ(dedup->search_filtered("retry timeout", 10, nullptr),
            once->search_filtered("retry timeout", 10, nullptr));
  EXPECT_EQ(dedup->stats().total_tokens, 4u);
  // A marked event id is not indexed later.
  dedup->mark_event(12);
  dedup->index_event(12, {1, 3}, "timeout");
  EXPECT_EQ(dedup->stats().documents, 2u);
  // index_text has no guard: the same text twice counts twice.
  once->index_text({1, 2}, "timeout");
  EXPECT_EQ(once->stats().total_tokens, 5u);
}

TEST(Bm25CacheTest, IdenticalConcurrentSearchesAreCoalesced) {
  auto tokenizer = std::make_unique<HoldingTokenizer>("slow query");
  HoldingTokenizer* tok = tokenizer.get();
  auto index = Bm25TextIndex::with_tokenizer(std::move(tokenizer));
  index->index_text({1, 1}, "slow query text");
  index->index_text({1, 2}, "query");

  std::vector<Bm25Hit> a, b;
  std::thread first([&] { a = index->search("slow query", 5); });
  ASSERT_TRUE(eventually([&] { return tok->holds() == 1; }));
  std::thread second([&] { b = index->search("slow query", 5); });
  ASSERT_TRUE(eventually([&] { return index->stats().coalesced_waits == 1; }));
  // A different search is not held up by the pending one.
  EXPECT_EQ(index->search("query", 5).size(), 2u);
  tok->release();
  first.join();
  second.join();
  // The query was tokenized once: the waiter reused the cached result.
  EXPECT_EQ(tok->holds(), 1);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a, b);
  const Bm25IndexStats s = index->stats();
  EXPECT_EQ(s.cache_misses, 2u);  // "slow query" and "query"
  EXPECT_EQ(s.cache_hits, 1u);
}

TEST(Bm25CacheTest, SearchRacingWithIndexingIsNotCached) {
  auto tokenizer = std::make_unique<HoldingTokenizer>("hold");
  HoldingTokenizer* tok = tokenizer.get();
  auto index = Bm25TextIndex::with_tokenizer(std::move(tokenizer));
  index->index_text({1, 1}, "hold on");

  std::vector<Bm25Hit> racing;
  std::thread searcher([&] { racing = index->search("hold", 5); });
  ASSERT_TRUE(eventually([&] { return tok->holds() == 1; }));
  index->index_text({1, 2}, "hold it hold");
  tok->release();
  searcher.join();
  EXPECT_FALSE(racing.empty());
  EXPECT_EQ(index->stats().cached_queries, 0u);
  // The next search computes afresh and may be cached.
  const auto fresh = index->search("hold", 5);
  EXPECT_EQ(tok->holds(), 2);
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_EQ(index->stats().cached_queries, 1u);
}

TEST(Bm25CacheTest, ConcurrentIndexingAndSearching) {
  auto index = space_index();
  testing_util::Corpus corpus;
  std::mutex corpus_mu;
  std::atomic<bool> stop{false};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 2; ++t) {
    searchers.emplace_back([&] {
      while (!stop.load()) {
        for (const char* q : {"w1", "w2 w3", "w1 w4 w5"}) {
          const auto hits = index->search(q, 5);
          ASSERT_LE(hits.size(), 5u);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (uint64_t t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (uint64_t i = 0; i < 400; ++i) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "w%u w%u", static_cast<unsigned>(i % 7),
                      static_cast<unsigned>((i * t + 1) % 5));
        const std::string text = buf;
        index->index_event(t * 1000 + i, {t, i % 50}, text);
        std::lock_guard<std::mutex> lock(corpus_mu);
        corpus.add({t, i % 50}, testing_util::split_words(text));
      }
    });
  }
  for (auto& w : writers) w.join();
  stop.store(true);
  for (auto& s : searchers) s.join();
  // Once indexing is over, every search sees all of it.
  for (const char* q : {"w1", "w2 w3", "w1 w4 w5", "w6"}) {
    EXPECT_EQ(index->search(q, 20), corpus.rank(testing_util::split_words(q), 20)) << q;
  }
}

// The budget is read once per process, so each setting runs in a fresh
// process (the threadsafe death-test style re-executes this binary).
class Bm25CacheBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Indexes a few spans, searches each query twice and exits with 0 when
  // `check` holds for the final stats.
  template <typename Check>
  static void run_in_child(const char* budget, Check check) {
    setenv("ZR_BM25_QUERY_CACHE_BYTES", budget, 1);
    auto index = space_index();
    index->index_text({1, 1}, "one two three");
    index->index_text({1, 2}, "two three");
    for (const char* q : {"one", "two", "three", "one two"}) {
      index->search(q, 10);
      index->search(q, 10);
    }
    std::_Exit(check(index->stats()) ? 0 : 1);
  }
};

TEST_F(Bm25CacheBudgetTest, ZeroDisablesCaching) {
  EXPECT_EXIT(run_in_child("0", [](const Bm25IndexStats& s) { return s.cache_hits == 0 && s.cached_queries == 0; }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(Bm25CacheBudgetTest, UnparsableMeansDefault) {
  EXPECT_EXIT(run_in_child("abc", [](const Bm25IndexStats& s) { return s.cache_hits == 4 && s.cached_queries == 4; }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(Bm25CacheBudgetTest, SmallBudgetEvicts) {
  // Entry sizes: "one" 118, "two" 142, "three" 146, "one two" 150. With 300
  // bytes, "three" evicts "one" (after second chances) and "one two" evicts
  // "two", leaving "three" and "one two".
  EXPECT_EXIT(run_in_child("+300", [](const Bm25IndexStats& s) {
                return s.cached_queries == 2 && s.cached_query_bytes == 296 && s.cache_hits == 4;
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zr
