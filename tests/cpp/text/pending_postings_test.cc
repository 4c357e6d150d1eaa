// Folding pending postings into sorted lists: in-place appends and merges of
// lists nobody else holds, copies of lists a save still reads, a randomized
// comparison with a map-based reference, and whole indexes fed in many small
// batches (with searches and concurrent saves in between) against one fed at
// once: same results, same snapshot bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "text/bm25_text_index.h"
#include "text/chinese_tokenizer.h"
#include "text/pending_postings.h"
#include "text/postings.h"
#include "tests/cpp/text/text_test_util.h"

namespace zr {
namespace {

TEST(MergeIntoPostingsTest, InPlaceOnlyWhenNotShared) {
  const PostingList base = {{{1, 1}, 2}, {{1, 5}, 1}, {{3, 0}, 4}};
  std::shared_ptr<PostingList> list;
  merge_into_postings(list, base);  // no list yet: started from the additions
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, base);

  struct Case {
    const char* name;
    PostingList adds;
  };
  const Case cases[] = {
      {"after the last key", {{{3, 1}, 1}, {{9, 0}, 7}}},
      {"interleaved, equal keys add", {{{0, 9}, 1}, {{1, 5}, 2}, {{2, 0}, 1}, {{4, 4}, 1}}},
      {"saturating", {{{1, 1}, UINT32_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PostingList want = merge_sorted_postings(base, c.adds);
    // Held only here: changed in place.
    auto own = std::make_shared<PostingList>(base);
    PostingList* const vec = own.get();
    merge_into_postings(own, c.adds);
    EXPECT_EQ(own.get(), vec);
    EXPECT_EQ(*own, want);
    // Also held by a reader: the reader's list stays as it was.
    auto shared = std::make_shared<PostingList>(base);
    const std::shared_ptr<const PostingList> reader = shared;
    merge_into_postings(shared, c.adds);
    EXPECT_NE(shared.get(), reader.get());
    EXPECT_EQ(*shared, want);
    EXPECT_EQ(*reader, base);
  }
}

// Reference: per term, span key -> tf summed without a cap (capped when
// compared).
using Reference = std::map<uint32_t, std::map<SpanKey, uint64_t>>;

void expect_matches(const TermTable& terms, const Reference& ref) {
  for (uint32_t id = 0; id < terms.size(); ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(terms[id].group, kNoTerm);
    auto it = ref.find(id);
    if (it == ref.end()) {
      EXPECT_TRUE(terms[id].postings == nullptr || terms[id].postings->empty());
      continue;
    }
    PostingList want;
    for (const auto& [key, tf] : it->second) want.push_back(Posting{key, static_cast<uint32_t>(std::min<uint64_t>(tf, UINT32_MAX))});
    ASSERT_NE(terms[id].postings, nullptr);
    ASSERT_EQ(*terms[id].postings, want);
  }
}

TEST(FoldPendingPostingsTest, RandomRoundsMatchReference) {
  std::mt19937_64 rng(31337);
  TermTable terms;
  for (int i = 0; i < 60; ++i) {
    const std::string t = std::string("t").append(std::to_string(i));
    terms.find_or_add(t, term_hash(t));
  }
  Reference ref;
  uint64_t next_trace = 1000;
  PendingLog pending;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const int mode = static_cast<int>(rng() % 4);
    // One round in the middle spans several chunks of the pending log.
    const size_t n = round == 60 ? 100000 : rng() % 400;
    for (size_t i = 0; i < n; ++i) {
      SpanKey key;
      if (mode == 0) {
        key = SpanKey{next_trace++, rng() % 3};  // new spans, in key order
      } else if (mode == 1) {
        key = SpanKey{rng() % 2000, rng() % 3};  // anywhere, with repeats
      } else {
        key = SpanKey{next_trace + rng() % 20, 0};  // ahead, out of order, repeated
      }
      const auto term = static_cast<uint32_t>(rng() % (mode == 3 ? 3 : terms.size()));
      const uint32_t tf = rng() % 50 == 0 ? UINT32_MAX - 3 : 1 + static_cast<uint32_t>(rng() % 5);
      pending.push_back(PendingPosting{term, tf, key});
      ref[term][key] += tf;
    }
    if (mode == 2) next_trace += 20;
    ASSERT_EQ(pending.size(), n);
    // Lists a save in progress holds must come through untouched.
    std::vector<std::pair<std::shared_ptr<const PostingList>, PostingList>> readers;
    for (uint32_t id = 0; id < terms.size(); id += 7) {
      if (terms[id].postings && rng() % 2 == 0) readers.emplace_back(terms[id].postings, *terms[id].postings);
    }
    fold_pending_postings(pending, terms);
    EXPECT_TRUE(pending.empty());
    expect_matches(terms, ref);
    for (const auto& [reader, copy] : readers) EXPECT_EQ(*reader, copy);
  }
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class IncrementalIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zr_text_incremental_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

struct Event {
  EventId id;
  SpanKey key;
  std::string text;
};

std::vector<Event> random_events(uint64_t seed, size_t count) {
  static const char* const kWords[] = {"Error", "timeout", "retry", "tool", "call", "模型", "智能体",
                                       "工具调用", "GPT4o", "ＡＢＣ", "order_42", "中文", "ΟΔΟΣ"};
  std::mt19937_64 rng(seed);
  std::vector<Event> events;
  uint64_t next_trace = 1;
  for (size_t i = 0; i < count; ++i) {
    Event e;
    e.id = rng() % 5 == 0 && !events.empty() ? events[rng() % events.size()].id : rng();  // some replays
    const int kind = static_cast<int>(rng() % 10);
    if (kind < 6) {
      e.key = SpanKey{next_trace, i};  // new spans in key order
      next_trace += rng() % 2;
    } else if (kind < 8) {
      e.key = SpanKey{rng() % (next_trace + 1), rng()};  // anywhere
    } else {
      e.key = events.empty() ? SpanKey{1, 1} : events[rng() % events.size()].key;  // more of a span
    }
    const size_t words = rng() % 25;
    for (size_t w = 0; w < words; ++w) {
      e.text += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
      e.text += rng() % 3 == 0 ? ", " : " ";
    }
    events.push_back(std::move(e));
  }
  return events;
}

std::unique_ptr<Bm25TextIndex> small_dict_index() {
  auto d = std::make_shared<Dict>();
  d->extend_str("模型 50\n智能体 30\n工具 40\n调用 40\n工具调用 20\n中文 12\n");
  return Bm25TextIndex::with_tokenizer(std::make_unique<ChineseTokenizer>(d));
}

TEST_F(IncrementalIndexTest, SmallBatchesMatchOneBatch) {
  const std::vector<Event> events = random_events(4242, 6000);
  const char* const queries[] = {"error", "timeout retry", "模型", "工具调用 gpt4o", "ａｂｃ", "οδος", "order_42 中文"};

  auto at_once = small_dict_index();
  for (const Event& e : events) at_once->index_event(e.id, e.key, e.text);

  // Batches of 1..300 events, each followed by a search that folds them in;
  // meanwhile another thread keeps saving, so some lists are shared while
  // they are folded into.
  auto batched = small_dict_index();
  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    const std::string path = (dir_ / "concurrent.dat").string();
    while (!done.load()) {
      EXPECT_TRUE(batched->save_cache(path, 1, 1).is_ok());
      saves.fetch_add(1);
    }
  });
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < events.size();) {
    const size_t end = std::min(events.size(), i + 1 + rng() % 300);
    for (; i < end; ++i) batched->index_event(events[i].id, events[i].key, events[i].text);
    batched->search_filtered(queries[rng() % 7], 10, nullptr);
  }
  done.store(true);
  saver.join();
  EXPECT_GT(saves.load(), 0);

  EXPECT_EQ(batched->stats().documents, at_once->stats().documents);
  EXPECT_EQ(batched->stats().total_tokens, at_once->stats().total_tokens);
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    EXPECT_FALSE(at_once->search(q, 50).empty());
    EXPECT_EQ(batched->search(q, 50), at_once->search(q, 50));
  }
  const auto a = dir_ / "at_once.dat", b = dir_ / "batched.dat";
  ASSERT_TRUE(at_once->save_cache(a.string(), 5, 6).is_ok());
  ASSERT_TRUE(batched->save_cache(b.string(), 5, 6).is_ok());
  EXPECT_EQ(file_bytes(a), file_bytes(b));
}

TEST(IndexEventTest, EventIdZeroCountsOnce) {
  auto index = Bm25TextIndex::with_tokenizer(std::make_unique<testing_util::SpaceTokenizer>());
  index->index_event(0, SpanKey{1, 1}, "a b");
  index->index_event(0, SpanKey{1, 1}, "a b");
  EXPECT_EQ(index->stats().total_tokens, 2u);
  auto marked = Bm25TextIndex::with_tokenizer(std::make_unique<testing_util::SpaceTokenizer>());
  marked->mark_event(0);
  marked->index_event(0, SpanKey{1, 1}, "a b");
  EXPECT_EQ(marked->stats().documents, 0u);
  EXPECT_TRUE(marked->search("a", 5).empty());
}

}  // namespace
}  // namespace zr
