// Randomized equivalence of every search path with an exhaustive scan: the
// in-memory general path (block skipping for one term, WAND for several),
// the disk block-max path of a loaded snapshot, and the general path over a
// snapshot plus newer in-memory postings. Fixed seed, thousands of spans.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "text/bm25_text_index.h"
#include "tests/cpp/text/text_test_util.h"

namespace zr {
namespace {

using testing_util::Corpus;
using testing_util::SpaceTokenizer;
using testing_util::split_words;

class RandomCorpus {
 public:
  explicit RandomCorpus(uint64_t seed) : rng_(seed) {}

  std::string word() {
    // Skewed: low word numbers are far more frequent.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    std::string w = "w";
    w += std::to_string(static_cast<int>(300 * u * u * u));
    return w;
  }

  // Indexes `count` spans, each through 1..3 events; about one in five is a
  // span indexed before.
  void index_spans(Bm25TextIndex& index, Corpus& corpus, int count) {
    for (int i = 0; i < count; ++i) {
      SpanKey key{rng_() % 400, rng_() % 1000000};
      if (!keys_.empty() && rng_() % 5 == 0) key = keys_[rng_() % keys_.size()];
      keys_.push_back(key);
      const int events = 1 + static_cast<int>(rng_() % 3);
      for (int e = 0; e < events; ++e) {
        std::string text;
        const int kind = static_cast<int>(rng_() % 20);
        if (kind == 0) {
          text = "dup1 dup2 dup2";  // identical documents: ties by key
        } else {
          const int n = 3 + static_cast<int>(rng_() % 30);
          for (int k = 0; k < n; ++k) text += word() + " ";
          if (kind < 4) text += "pa pb";  // a pair that always occurs together
        }
        index.index_text(key, text);
        corpus.add(key, split_words(text));
      }
    }
  }

  std::string query() {
    std::string q;
    const int n = 1 + static_cast<int>(rng_() % 4);
    for (int k = 0; k < n; ++k) {
      const int pick = static_cast<int>(rng_() % 12);
      if (pick == 0) {
        q += "absent ";
      } else if (pick == 1) {
        q += "pa pb ";
      } else if (pick == 2) {
        q += "dup2 ";
      } else {
        q += word() + " ";
      }
    }
    return q;
  }

  size_t limit() {
    static constexpr size_t kLimits[] = {1, 2, 5, 10, 40, 200, 100000};
    return kLimits[rng_() % (sizeof kLimits / sizeof kLimits[0])];
  }

 private:
  std::mt19937_64 rng_;
  std::vector<SpanKey> keys_;
};

// Checks `rounds` random queries, plain and filtered, against the scan.
void expect_matches_scan(Bm25TextIndex& index, const Corpus& corpus, RandomCorpus& gen, int rounds) {
  const auto odd_traces = [](const SpanKey& k) { return k.trace_id % 3 != 0; };
  const SpanPredicate accept = odd_traces;
  for (int i = 0; i < rounds; ++i) {
    const std::string q = gen.query();
    const size_t limit = gen.limit();
    SCOPED_TRACE(q + " limit " + std::to_string(limit));
    const auto want = corpus.rank(split_words(q), limit);
    ASSERT_EQ(index.search(q, limit), want);
    ASSERT_EQ(index.search_filtered(q, limit, accept), corpus.rank(split_words(q), limit, odd_traces));
  }
  // Single terms and the always-together pair, which the block-max path of a
  // snapshot answers.
  for (const char* q : {"pa", "pb", "pa pb", "dup2", "w0", "w1", "w2 w0"}) {
    for (size_t limit : {1, 7, 64, 1000}) {
      SCOPED_TRACE(std::string(q) + " limit " + std::to_string(limit));
      ASSERT_EQ(index.search_filtered(q, limit, nullptr), corpus.rank(split_words(q), limit));
      ASSERT_EQ(index.search_filtered(q, limit, accept), corpus.rank(split_words(q), limit, odd_traces));
    }
  }
}

class Bm25RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zr_text_random_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Bm25RandomTest, AllPathsMatchExhaustiveScan) {
  RandomCorpus gen(20240611);
  Corpus corpus;
  auto index = Bm25TextIndex::with_tokenizer(std::make_unique<SpaceTokenizer>());

  // In memory, with pending postings merged into sorted ones between rounds.
  gen.index_spans(*index, corpus, 1500);
  expect_matches_scan(*index, corpus, gen, 150);
  gen.index_spans(*index, corpus, 1500);
  expect_matches_scan(*index, corpus, gen, 150);

  // Disk only: the block-max path answers single terms and the pair.
  const std::string path = (dir_ / "bm25.dat").string();
  ASSERT_TRUE(index->save_cache(path, 1, 2).is_ok());
  auto loaded = Bm25TextIndex::with_tokenizer(std::make_unique<SpaceTokenizer>());
  ASSERT_TRUE(loaded->load_cache(path, 1, 2));
  EXPECT_EQ(loaded->stats().documents, corpus.len.size());
  expect_matches_scan(*loaded, corpus, gen, 150);
  EXPECT_GT(loaded->stats().block_max_searches, 20u);

  // Snapshot plus newer in-memory postings, some on spans the snapshot has.
  gen.index_spans(*loaded, corpus, 600);
  const auto before = loaded->stats().block_max_searches;
  expect_matches_scan(*loaded, corpus, gen, 150);
  EXPECT_EQ(loaded->stats().block_max_searches, before);

  // Saving the union and loading it again changes nothing.
  ASSERT_TRUE(loaded->save_cache(path, 3, 4).is_ok());
  auto reloaded = Bm25TextIndex::with_tokenizer(std::make_unique<SpaceTokenizer>());
  ASSERT_TRUE(reloaded->load_cache(path, 3, 4));
  expect_matches_scan(*reloaded, corpus, gen, 100);
}

}  // namespace
}  // namespace zr
