// SegFold building and SegFoldCache: least-recently-used eviction down to
// 90% of the budget, the oversized single entry, replacement and removal
// accounting, pinning of evicted folds, and loading through the store.
#include <thread>

#include "segstore/seg_fold_cache.h"
#include "segstore_test_util.h"

namespace zr::testing {
namespace {

// Builds a fold of n inputs, each its own span (trace, i) holding one ordinal, so size() is n and
// the cache accounts it as n.
std::shared_ptr<const SegFold> fold_of_size(uint64_t n, uint64_t trace = 1) {
  SegFold f;
  for (uint64_t i = 0; i < n; ++i) {
    f.inputs.push_back(make_record(trace, i, i).to_fold_input());
    f.by_span[SpanKey{trace, i}].push_back(static_cast<uint32_t>(i));
  }
  return std::make_shared<const SegFold>(std::move(f));
}

// The keys repeat, so build must collect each span's ordinals in scan order, giving three spans
// for six inputs.
TEST(SegFoldTest, BuildGroupsOrdinalsBySpan) {
  std::vector<OrdinalFoldInput> scanned;
  const std::vector<SpanKey> keys = {{1, 1}, {2, 5}, {1, 1}, {1, 2}, {2, 5}, {1, 1}};
  for (uint32_t i = 0; i < keys.size(); ++i) {
    scanned.emplace_back(i, make_record(keys[i].trace_id, keys[i].span_id, i).to_fold_input());
  }
  SegFold f = SegFold::build(std::move(scanned));
  EXPECT_EQ(f.size(), 6u);
  EXPECT_EQ(f.by_span.size(), 3u);
  EXPECT_EQ(f.by_span.at(SpanKey{1, 1}), (std::vector<uint32_t>{0, 2, 5}));
  EXPECT_EQ(f.by_span.at(SpanKey{2, 5}), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(f.by_span.at(SpanKey{1, 2}), (std::vector<uint32_t>{3}));
  EXPECT_EQ(f.inputs[4].identity.seq, 4u);
}

// 6 + 5 = 11 exceeds the budget of 10, so the least recently used entry, 1, goes and the total
// falls to 5.
TEST(SegFoldCacheTest, OlderEntryEvictedWhenOverBudget) {
  SegFoldCache cache(10);
  cache.insert(1, fold_of_size(6));
  cache.insert(2, fold_of_size(5));
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.total(), 5u);
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_NE(cache.get(2), nullptr);
}

// An entry larger than the whole budget is kept when it is the only one.
TEST(SegFoldCacheTest, SingleEntryLargerThanBudgetStays) {
  SegFoldCache cache(10);
  cache.insert(1, fold_of_size(25));
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.total(), 25u);
  ASSERT_NE(cache.get(1), nullptr);
  // A later insert evicts it, and the newcomer stays even if oversized too.
  cache.insert(2, fold_of_size(12));
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_EQ(cache.total(), 12u);
}

TEST(SegFoldCacheTest, EvictsLeastRecentlyUsedDownToNinetyPercent) {
  SegFoldCache cache(100);
  for (SegmentId id = 1; id <= 10; ++id) cache.insert(id, fold_of_size(10));
  EXPECT_EQ(cache.total(), 100u);  // at the budget: nothing evicted
  EXPECT_EQ(cache.len(), 10u);
  // The get refreshes entry 1, so eviction passes over it and takes 2 and then 3 instead.
  ASSERT_NE(cache.get(1), nullptr);  // 1 becomes the most recently used
  cache.insert(11, fold_of_size(10));
  // 110 > 100: drop the oldest (2, then 3) until total <= 90.
  EXPECT_EQ(cache.total(), 90u);
  EXPECT_EQ(cache.len(), 9u);
  EXPECT_EQ(cache.get(2), nullptr);
  EXPECT_EQ(cache.get(3), nullptr);
  for (SegmentId id : {1u, 4u, 10u, 11u}) EXPECT_NE(cache.get(id), nullptr) << id;
}

TEST(SegFoldCacheTest, ReplaceAndRemoveKeepTheTotal) {
  SegFoldCache cache(1000);
  cache.insert(1, fold_of_size(7));
  cache.insert(2, fold_of_size(3));
  cache.insert(1, fold_of_size(4));  // replaces: 7 out, 4 in
  // The total is 3 from entry 2 plus the replacement's 4; the replaced 7 is subtracted.
  EXPECT_EQ(cache.total(), 7u);
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_EQ(cache.get(1)->size(), 4u);
  cache.remove(2);
  EXPECT_EQ(cache.total(), 4u);
  cache.remove(2);   // already gone
  cache.remove(42);  // never there
  EXPECT_EQ(cache.total(), 4u);
  EXPECT_EQ(cache.len(), 1u);
  cache.insert(3, nullptr);  // ignored
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(SegFoldCache().budget(), 2'000'000u);
}

TEST(SegFoldCacheTest, EvictedFoldStaysValidForItsReader) {
  SegFoldCache cache(10);
  cache.insert(1, fold_of_size(8, /*trace=*/77));
  // The reader's shared_ptr keeps the fold alive after the cache drops its own reference.
  std::shared_ptr<const SegFold> pinned = cache.get(1);
  ASSERT_NE(pinned, nullptr);
  cache.insert(2, fold_of_size(8));  // evicts 1
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_EQ(pinned.use_count(), 1);  // only the reader holds it now
  ASSERT_EQ(pinned->size(), 8u);
  EXPECT_EQ(pinned->inputs[7].trace_id, 77u);
  EXPECT_EQ(pinned->by_span.at(SpanKey{77, 7}), std::vector<uint32_t>{7});
}

// Four threads each touch id (round * 7 + t) % 8 for 500 rounds, inserting on a miss and removing
// every 50th round; fold id has size id + 1, so a hit of any other size means a mixed-up entry.
TEST(SegFoldCacheTest, ConcurrentUseKeepsTheAccounting) {
  SegFoldCache cache(50);
  std::vector<std::shared_ptr<const SegFold>> folds;
  for (uint64_t i = 0; i < 8; ++i) folds.push_back(fold_of_size(i + 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        SegmentId id = static_cast<SegmentId>((round * 7 + t) % 8);
        if (auto f = cache.get(id)) {
          EXPECT_EQ(f->size(), id + 1);
        } else {
          cache.insert(id, folds[id]);
        }
        if (round % 50 == 0) cache.remove(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // After the threads join, the total must equal the sizes of the entries still present, whatever
  // the interleaving was.
  uint64_t sum = 0;
  for (SegmentId id = 0; id < 8; ++id) {
    if (auto f = cache.get(id)) sum += f->size();
  }
  EXPECT_EQ(cache.total(), sum);
}

TEST_F(SegstoreTest, FoldCacheLoadsThroughTheStore) {
  const std::vector<WalRecord> rs = {make_record(1, 1, 0), make_record(1, 2, 1), make_record(1, 1, 2)};
  ASSERT_TRUE(store_->flush_to_segment(4, rs).is_ok());
  SegFoldCache cache(100);
  // A miss scans the segment through the store and builds the fold from its records; span (1,1)
  // gets ordinals 0 and 2.
  auto loaded = cache.get_or_load(4, *store_);
  ASSERT_TRUE(loaded.is_ok()) << loaded.message();
  EXPECT_EQ((*loaded)->size(), 3u);
  EXPECT_EQ((*loaded)->by_span.at(SpanKey{1, 1}), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ((*loaded)->inputs[1].fields, rs[1].fields);

  // A hit does not touch the disk: the segment can even be gone.
  store_->unlink_segment(4);
  auto hit = cache.get_or_load(4, *store_);
  ASSERT_TRUE(hit.is_ok());
  // Both results point at the same shared fold, so the hit rebuilt nothing.
  EXPECT_EQ(hit->get(), loaded->get());

  // An unreadable segment is an error and is not cached.
  ASSERT_TRUE(store_->flush_to_segment(5, rs).is_ok());
  // Offset 40 is inside the first record, so the data checksum fails, the load reports the segment
  // unreadable, and only segment 4 stays cached.
  flip_byte(store_->seg_path(5), 40);
  auto bad = cache.get_or_load(5, *store_);
  EXPECT_FALSE(bad.is_ok());
  EXPECT_NE(bad.message().find("unreadable"), std::string::npos);
  EXPECT_EQ(cache.len(), 1u);
}

}  // namespace
}  // namespace zr::testing
