// LRU sweeps of the node and vector caches.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "vector/graph_caches.h"

namespace zr {
namespace {

// The vector holds n copies of 1.0f, so it takes 4n bytes of cache.
VecPtr vec(size_t n) { return std::make_shared<const std::vector<float>>(n, 1.0f); }

// Ten 40-byte vectors fill 400 exactly. Adding id 10 brings the total to 440, so the least
// recently used ids, 1 and then 2, are evicted until at most 360 (90%) remains. Id 0 survives
// because get refreshed it.
TEST(VecCache, EvictsLeastRecentlyUsedDownToNinetyPercent) {
  VecCache cache(400);  // room for 10 vectors of 10 floats
  for (uint32_t id = 0; id < 10; ++id) cache.put(id, vec(10));
  EXPECT_EQ(cache.bytes(), 400u);
  ASSERT_NE(cache.get(0), nullptr);  // 0 is now the most recent
  cache.put(10, vec(10));            // 440 > 400: sweep to <= 360
  EXPECT_LE(cache.bytes(), 360u);
  EXPECT_EQ(cache.size(), 9u);
  EXPECT_NE(cache.get(0), nullptr);
  EXPECT_NE(cache.get(10), nullptr);
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_EQ(cache.get(2), nullptr);
  // Replacing an entry recounts its bytes.
  cache.put(10, vec(1));
  EXPECT_EQ(cache.bytes(), 8u * 40 + 4);
}

// Capacity is 16 bytes. The 400-byte vector evicts id 1 but is itself kept, even though it alone
// exceeds the capacity.
TEST(VecCache, OneOversizedVectorStaysAlone) {
  VecCache cache(16);
  cache.put(1, vec(2));
  cache.put(2, vec(100));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.get(2), nullptr);
  size_t seen = 0, missed = 0;
  std::vector<uint32_t> ids{2, 1};
  // The callback runs once per id, with a span whose data is null when the id is missing.
  cache.visit_many(ids, [&](size_t, std::span<const float> v) { (v.data() ? seen : missed) += 1; });
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(missed, 1u);
}

// Capacity here counts records, not bytes. The 11th put sweeps down to 9 records, which is 90% of
// 10, and the refreshed id 0 is kept.
TEST(NodeCache, CapacityInRecords) {
  NodeCache cache(10);
  for (uint32_t id = 0; id < 10; ++id) cache.put(id, std::make_shared<const NodeRec>());
  ASSERT_NE(cache.get(0), nullptr);
  cache.put(10, std::make_shared<const NodeRec>());
  EXPECT_EQ(cache.size(), 9u);
  EXPECT_NE(cache.get(0), nullptr);
  EXPECT_EQ(cache.get(1), nullptr);
  // A rewritten record replaces the cached one.
  auto rec = std::make_shared<NodeRec>();
  rec->level = 3;
  cache.put(0, rec);
  EXPECT_EQ(cache.get(0)->level, 3);
}

}  // namespace
}  // namespace zr

namespace zr {
namespace {

// 200000 random steps run over 3000 ids, two thirds of them writes and one third erases, all
// checked against std::unordered_map. erase must report a removal exactly when the reference had
// the key. Afterwards find and for_each must agree entry for entry.
TEST(FlatIdMap, MatchesAReferenceMapUnderRandomInsertsAndErases) {
  FlatIdMap<uint64_t> map;
  std::unordered_map<uint32_t, uint64_t> ref;
  std::mt19937 rng(4);
  for (int step = 0; step < 200000; ++step) {
    uint32_t id = rng() % 3000;  // small range: long probe runs and many erases
    switch (rng() % 3) {
      case 0:
      case 1: {
        uint64_t v = rng();
        *map.try_emplace(id).first = v;
        ref[id] = v;
        break;
      }
      default:
        EXPECT_EQ(map.erase(id), ref.erase(id) == 1);
    }
  }
  ASSERT_EQ(map.size(), ref.size());
  for (uint32_t id = 0; id < 3000; ++id) {
    auto it = ref.find(id);
    uint64_t* v = map.find(id);
    ASSERT_EQ(v != nullptr, it != ref.end()) << id;
    if (v) {
      EXPECT_EQ(*v, it->second);
    }
  }
  size_t seen = 0;
  map.for_each([&](uint32_t id, uint64_t v) {
    ++seen;
    EXPECT_EQ(ref.at(id), v);
  });
  EXPECT_EQ(seen, ref.size());
}

}  // namespace
}  // namespace zr
