// The tables of the text index's indexing path against standard containers:
// the indexed-event set, the in-memory document lengths, the term table and
// its hash, and the per-text term counts.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>

#include "text/flat_tables.h"
#include "text/term_counts.h"
#include "text/term_table.h"
#include "tests/cpp/text/text_test_util.h"

namespace zr {
namespace {

TEST(FlatTablesTest, U64SetMatchesStdSet) {
  std::mt19937_64 rng(5);
  U64Set set;
  std::unordered_set<uint64_t> want;
  EXPECT_FALSE(set.contains(0));
  for (int i = 0; i < 50000; ++i) {
    uint64_t v;
    switch (rng() % 4) {
      case 0: v = rng() % 64; break;                // small values, 0 included, many repeats
      case 1: v = (rng() % 4096) << 40; break;      // equal low bits
      default: v = rng(); break;
    }
    // insert must report a new value exactly as std::unordered_set does, and report false for a
    // repeat.
    ASSERT_EQ(set.insert(v), want.insert(v).second) << v;
  }
  EXPECT_EQ(set.size(), want.size());
  for (uint64_t v : want) ASSERT_TRUE(set.contains(v)) << v;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t v = rng();
    ASSERT_EQ(set.contains(v), want.count(v) != 0) << v;
  }
  std::unordered_set<uint64_t> seen;
  // for_each must visit each stored value exactly once.
  set.for_each([&](uint64_t v) { EXPECT_TRUE(seen.insert(v).second) << v; });
  EXPECT_EQ(seen, want);
}

TEST(FlatTablesTest, DocLenMapAddsAndSaturates) {
  std::mt19937_64 rng(6);
  DocLenMap map;
  std::map<SpanKey, uint64_t> want;
  // A key that was never added reads as length 0.
  EXPECT_EQ(map.get(SpanKey{1, 2}), 0u);
  for (int i = 0; i < 40000; ++i) {
    const SpanKey key{rng() % 300, rng() % 50};
    const uint64_t n = 1 + rng() % 100;
    // add reports whether the key was new, and it adds to the existing length of a key it has
    // already seen.
    ASSERT_EQ(map.add(key, n), want.count(key) == 0);
    want[key] += n;
  }
  // Adding nothing creates nothing: a zero length would read as absent.
  EXPECT_FALSE(map.add(SpanKey{999, 999}, 0));
  EXPECT_EQ(map.get(SpanKey{999, 999}), 0u);
  // Lengths saturate at 2^32-1.
  EXPECT_TRUE(map.add(SpanKey{7000, 7}, UINT32_MAX - 1));
  EXPECT_FALSE(map.add(SpanKey{7000, 7}, 5));
  // UINT32_MAX - 1 + 5 passes 2^32-1, so the stored length stops at UINT32_MAX.
  want[SpanKey{7000, 7}] = UINT32_MAX;
  EXPECT_EQ(map.size(), want.size());
  for (const auto& [key, len] : want) ASSERT_EQ(map.get(key), std::min<uint64_t>(len, UINT32_MAX));
  std::map<SpanKey, uint64_t> seen;
  map.for_each([&](const SpanKey& key, uint32_t len) { EXPECT_TRUE(seen.emplace(key, len).second); });
  EXPECT_EQ(seen, want);
}

TEST(TermTableTest, DenseIdsAcrossGrowth) {
  TermTable table;
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find("a", term_hash("a")), kNoTerm);
  // The empty string, a case variant, multibyte UTF-8 and a 100-byte term are all distinct terms.
  std::vector<std::string> words = {"", "a", "A", "中文", std::string(100, 'z')};
  for (int i = 0; i < 20000; ++i) words.push_back(std::string("t").append(std::to_string(i)));
  // The 20005 terms force several growths, and each id stays equal to its insertion index, dense
  // from 0.
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(table.find_or_add(words[i], term_hash(words[i])), i);
  EXPECT_EQ(table.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string copy = words[i];  // another buffer, same bytes
    ASSERT_EQ(table.find(copy, term_hash(copy)), i);
    ASSERT_EQ(table.find_or_add(copy, term_hash(copy)), i);
    EXPECT_EQ(table[static_cast<uint32_t>(i)].text, words[i]);
    // A new term starts with no group and no postings list.
    EXPECT_EQ(table[static_cast<uint32_t>(i)].group, kNoTerm);
    EXPECT_EQ(table[static_cast<uint32_t>(i)].postings, nullptr);
  }
  EXPECT_EQ(table.size(), words.size());
  // The generated terms end at t19999.
  EXPECT_EQ(table.find("t20000", term_hash("t20000")), kNoTerm);
}

TEST(TermTableTest, HashCoversEveryByteAndTheLength) {
  // Terms that differ in one byte anywhere, or only in length, hash apart.
  std::set<uint64_t> hashes;
  size_t count = 0;
  // Lengths 0..40, each all 'a' plus every single-'b' variant, give 41 + 820 = 861 strings, and
  // all of their hashes must differ.
  for (size_t len = 0; len <= 40; ++len) {
    std::string s(len, 'a');
    hashes.insert(term_hash(s));
    ++count;
    for (size_t i = 0; i < len; ++i) {
      s[i] = 'b';
      hashes.insert(term_hash(s));
      ++count;
      s[i] = 'a';
    }
  }
  EXPECT_EQ(hashes.size(), count);
}

TEST(TermCountsTest, CountsInFirstOccurrenceOrderAndReuse) {
  const testing_util::SpaceTokenizer tok;
  TermCounts counts;
  counts.count(tok, "b a b c a b");
  // total counts every token, while terms lists each distinct token once, in order of first
  // occurrence.
  EXPECT_EQ(counts.total(), 6u);
  ASSERT_EQ(counts.terms().size(), 3u);
  const std::pair<const char*, uint32_t> want[] = {{"b", 3}, {"a", 2}, {"c", 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(counts.terms()[i].text, want[i].first);
    EXPECT_EQ(counts.terms()[i].count, want[i].second);
    EXPECT_EQ(counts.terms()[i].hash, term_hash(want[i].first));
  }
  // Each count call replaces the previous result, so a text of only spaces leaves zero terms.
  counts.count(tok, "   ");
  EXPECT_EQ(counts.total(), 0u);
  EXPECT_TRUE(counts.terms().empty());

  // A large text, then the buffers are given back and the object still works.
  std::string big;
  // Taking i % 70000 over 100000 words, w0..w29999 occur twice and w30000..w69999 once, so
  // terms[5] counts 2 and terms[69999] counts 1.
  for (int i = 0; i < 100000; ++i) big.append("w").append(std::to_string(i % 70000)).append(" ");
  counts.count(tok, big);
  EXPECT_EQ(counts.total(), 100000u);
  EXPECT_EQ(counts.terms().size(), 70000u);
  EXPECT_EQ(counts.terms()[5].count, 2u);
  EXPECT_EQ(counts.terms()[69999].count, 1u);
  counts.shrink_if_large();
  // After shrinking, the next count must start from an empty state.
  counts.count(tok, "x y x");
  ASSERT_EQ(counts.terms().size(), 2u);
  EXPECT_EQ(counts.terms()[0].text, "x");
  EXPECT_EQ(counts.terms()[0].count, 2u);
}

}  // namespace
}  // namespace zr
