// The disk graph index: files, level function, insert and search quality,
// filtered search, metrics, restart, crash without flush, damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "util/file_util.h"
#include "vector/disk_graph_index.h"
#include "vector/durable_graph_index.h"
#include "tests/cpp/vector/vector_test_util.h"
#include "util/bytes.h"

namespace zr {
namespace {

using vector_test::exact_knn;
using vector_test::key_of;
using vector_test::random_vectors;
using vector_test::TempDir;

// Opens an index sized to the first row's length and inserts row i under key_of(i), so hits can be
// mapped back to rows. The data must not be empty, because data[0] sets the dimension. Insert
// failures are reported through EXPECT, and the handle is returned either way.
std::shared_ptr<DiskGraphIndex> build(const TempDir& dir, const std::vector<std::vector<float>>& data,
                                      GraphIndexConfig config = {}) {
  auto g = DiskGraphIndex::open(dir.path(), static_cast<uint32_t>(data[0].size()), config);
  EXPECT_TRUE(g.is_ok()) << g.message();
  for (size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(g.value()->index_embedding(key_of(i), data[i]).is_ok());
  return g.value();
}

// For each query, takes the span ids of the exact 10 nearest rows and counts how many of the
// index's top 10 hits carry one of them. The total is divided by 10 per query: with 50 queries and
// 460 matches the result is 0.92. Matching uses span ids only.
double recall_at_10(const DiskGraphIndex& g, const std::vector<std::vector<float>>& data,
                    const std::vector<std::vector<float>>& queries) {
  size_t found = 0;
  for (const auto& q : queries) {
    auto truth = exact_knn(data, q, 10);
    std::set<uint64_t> want;
    for (size_t i : truth) want.insert(key_of(i).span_id);
    for (const VectorHit& h : g.search(q, 10, {})) found += want.count(h.key.span_id);
  }
  return static_cast<double>(found) / (10.0 * queries.size());
}

// With the multiplier 1/ln 16, the level depends only on the id. Ids 0 to 11 stay on level 0 and
// id 12 is the first on level 1. Over 100000 ids the level-0 share should be near 1 - 1/16 =
// 0.9375, within 0.01.
TEST(GraphLevel, DefaultMGivesKnownLevels) {
  double mult = 1.0 / std::log(16.0);
  for (uint32_t id = 0; id <= 11; ++id) EXPECT_EQ(graph_level_for(id, mult), 0) << id;
  EXPECT_EQ(graph_level_for(12, mult), 1);
  size_t zero = 0;
  for (uint32_t id = 0; id < 100000; ++id) zero += graph_level_for(id, mult) == 0;
  EXPECT_NEAR(zero / 100000.0, 0.9375, 0.01);
}

// Three nodes of dimension 5. meta is a fixed 21 bytes, and its u32 at offset 8 is the dimension.
// nodes holds one 148-byte record per node in insertion order, so node 1 starts at byte 148 with
// its trace id and then its span id. vectors holds bare float rows of 5 × 4 = 20 bytes each, so
// data[1][2] sits at 20 + 2 × 4 = 28.
TEST(DiskGraphFiles, MetaLayoutAndRecordSize) {
  TempDir dir;
  auto data = random_vectors(3, 5, 1);
  auto g = build(dir, data);
  auto meta = read_file(dir.file("meta"));
  ASSERT_TRUE(meta.is_ok());
  ASSERT_EQ(meta->size(), 21u);
  EXPECT_EQ(meta->substr(0, 4), "XIGV");
  EXPECT_EQ(load_u32(meta->data() + 8), 5u);
  EXPECT_EQ(load_u32(meta->data() + 12), 16u);
  EXPECT_EQ(g->store().record_size(), 148u);
  auto nodes = read_file(dir.file("nodes"));
  ASSERT_TRUE(nodes.is_ok());
  EXPECT_EQ(nodes->size(), 3u * 148);
  EXPECT_EQ(load_u64(nodes->data() + 148), key_of(1).trace_id);
  EXPECT_EQ(load_u64(nodes->data() + 148 + 8), key_of(1).span_id);
  auto vecs = read_file(dir.file("vectors"));
  ASSERT_TRUE(vecs.is_ok());
  EXPECT_EQ(vecs->size(), 3u * 5 * 4);
  float f;
  std::memcpy(&f, vecs->data() + 4 * 5 + 8, 4);
  EXPECT_EQ(f, data[1][2]);
}

// The entry and the lists keyed by upper_key must round-trip exactly, including an empty list. A
// file cut to 0 bytes, 3 bytes or one byte short loads with no entry. A single flipped bit at byte
// 6 loads with no lists.
TEST(DiskGraphFiles, UpperRoundTripsAndRejectsDamage) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(dir.path()).is_ok());
  UpperMap lists;
  lists[upper_key(7, 1)] = {1, 2, 3};
  lists[upper_key(9, 2)] = {};
  std::string bytes = encode_upper(GraphEntry{true, 7, 2}, lists);
  ASSERT_TRUE(write_file_atomic(dir.file("upper"), bytes).is_ok());
  UpperFile loaded = load_upper(dir.file("upper"), *FileSystem::posix());
  EXPECT_TRUE(loaded.entry.has_entry);
  EXPECT_EQ(loaded.entry.entry_id, 7u);
  EXPECT_EQ(loaded.entry.max_level, 2);
  EXPECT_EQ(loaded.lists, lists);
  for (size_t cut : {size_t{0}, size_t{3}, bytes.size() - 1}) {
    ASSERT_TRUE(write_file_atomic(dir.file("upper"), bytes.substr(0, cut)).is_ok());
    EXPECT_FALSE(load_upper(dir.file("upper"), *FileSystem::posix()).entry.has_entry) << cut;
  }
  std::string flipped = bytes;
  flipped[6] ^= 1;
  ASSERT_TRUE(write_file_atomic(dir.file("upper"), flipped).is_ok());
  EXPECT_TRUE(load_upper(dir.file("upper"), *FileSystem::posix()).lists.empty());
}

// Several cases return nothing: an empty index, k = 0, or a query of another length. A failed
// insert leaves the count at 1. The one stored vector matches itself at distance 0.
TEST(DiskGraphSearch, EmptyCasesReturnNothing) {
  TempDir dir;
  auto g = DiskGraphIndex::open(dir.path(), 4, {});
  ASSERT_TRUE(g.is_ok());
  std::vector<float> q{1, 2, 3, 4};
  EXPECT_TRUE(g.value()->search(q, 5, {}).empty());
  EXPECT_TRUE(g.value()->index_embedding({1, 1}, q).is_ok());
  EXPECT_TRUE(g.value()->search(q, 0, {}).empty());
  EXPECT_TRUE(g.value()->search(std::vector<float>{1, 2, 3}, 5, {}).empty());
  EXPECT_FALSE(g.value()->index_embedding({1, 2}, {1, 2, 3}).is_ok());  // wrong length: ignored
  EXPECT_EQ(g.value()->count(), 1u);
  auto hits = g.value()->search(q, 5, {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].key, (SpanKey{1, 1}));
  EXPECT_FLOAT_EQ(hits[0].distance, 0.0f);
}

// 3000 random 24-dimensional rows are queried 50 times, with recall at least 0.9. A stored row
// used as the query must come back first, and the hits must be in ascending distance.
TEST(DiskGraphSearch, RecallOnRandomData) {
  TempDir dir;
  auto data = random_vectors(3000, 24, 3);
  auto queries = random_vectors(50, 24, 4);
  auto g = build(dir, data);
  EXPECT_GE(recall_at_10(*g, data, queries), 0.9);
  auto hits = g->search(data[123], 3, {});
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].key, key_of(123));
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
}

// Only 40 of the 2000 spans pass the filter. Row 700 passes, so it must be the first hit. The
// exact truth is computed over the accepted rows only, and accepted index t is row t × 50. At
// least 4 of the 5 hits must match it.
TEST(DiskGraphSearch, FilteredSearchOnlyReturnsAcceptedButWalksThroughOthers) {
  TempDir dir;
  auto data = random_vectors(2000, 16, 5);
  auto g = build(dir, data);
  // Accept one span in 50: the others must still carry the walk there.
  SpanPredicate accept = [](const SpanKey& k) { return k.span_id % 50 == 0; };
  auto q = data[700];
  auto hits = g->search(q, 5, accept);
  ASSERT_EQ(hits.size(), 5u);
  for (const VectorHit& h : hits) EXPECT_EQ(h.key.span_id % 50, 0u);
  EXPECT_EQ(hits[0].key, key_of(700));
  std::vector<std::vector<float>> accepted;
  for (size_t i = 0; i < data.size(); i += 50) accepted.push_back(data[i]);
  auto truth = exact_knn(accepted, q, 5);
  size_t agree = 0;
  for (size_t i = 0; i < 5; ++i)
    for (const VectorHit& h : hits) agree += h.key.span_id == truth[i] * 50;
  EXPECT_GE(agree, 4u);
}

// The query is {0,1} and the best row is {0,2}. Under L2 the distance is 1. Under dot the score is
// -(0·0 + 1·2) = -2, so a lower score is better. Under cosine the score is 1 - 1 = 0. Only the dot
// metric may give negative scores.
TEST(DiskGraphSearch, MetricsScoreAsSpecified) {
  struct Case {
    Metric metric;
    std::vector<float> best;
    float best_score;
  };
  std::vector<std::vector<float>> data{{1, 0}, {0, 2}, {-1, -1}};
  std::vector<float> q{0, 1};
  for (const Case& c : {Case{Metric::kL2, {0, 2}, 1.0f}, Case{Metric::kDot, {0, 2}, -2.0f},
                        Case{Metric::kCosine, {0, 2}, 0.0f}}) {
    TempDir dir;
    GraphIndexConfig config;
    config.metric = c.metric;
    auto g = build(dir, data, config);
    auto hits = g->search(q, 3, {});
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].key, key_of(1));
    EXPECT_NEAR(hits[0].distance, c.best_score, 1e-6);
    if (c.metric != Metric::kDot) {
      for (const VectorHit& h : hits) EXPECT_GE(h.distance, 0.0f);
    }
    // The metric lives in meta: reopening with defaults keeps it.
    auto again = DiskGraphIndex::open(dir.path(), 99, {});
    ASSERT_TRUE(again.is_ok());
    EXPECT_EQ(again.value()->metric(), c.metric);
    EXPECT_EQ(again.value()->dim(), 2u);
  }
}

// The candidates are listed as squared distances from the origin (1.1² = 1.21). Node 1 is 0.1 from
// node 0, which is nearer than it is to the origin, so it is dropped. Node 2 is 2 from node 0,
// which is farther than 1, so it stays. A limit of 1 returns a single id.
TEST(DiskGraphSearch, SelectNeighborsDropsCandidatesCloserToAChosenOne) {
  TempDir dir;
  // 0 and 1 sit together; 2 lies the other way from the base (origin).
  auto g = build(dir, {{1, 0}, {1.1f, 0}, {-1, 0}});
  std::vector<Scored> cands{{1.0f, 0}, {1.21f, 1}, {1.0f, 2}};
  std::sort(cands.begin(), cands.end(), [](auto& a, auto& b) { return a.dist < b.dist; });
  auto chosen = g->select_neighbors(cands, 3);
  std::set<uint32_t> ids;
  for (auto& s : chosen) ids.insert(s.id);
  EXPECT_EQ(ids, (std::set<uint32_t>{0, 2}));
  EXPECT_EQ(g->select_neighbors(cands, 1).size(), 1u);
}

// After a flush and a reopen, the top-10 keys for each of the 30 queries must match in the same
// order. Once upper is deleted, the reopened entry's max_level must equal the highest level found
// in the node records. The recall bound is looser here, at 0.85.
TEST(DiskGraphDurability, RestartKeepsResultsWithAndWithoutUpper) {
  TempDir dir;
  auto data = random_vectors(1500, 12, 8);
  auto queries = random_vectors(30, 12, 9);
  std::vector<std::vector<VectorHit>> before;
  {
    auto g = build(dir, data);
    ASSERT_TRUE(g->flush().is_ok());
    for (const auto& q : queries) before.push_back(g->search(q, 10, {}));
  }
  {
    auto g = DiskGraphIndex::open(dir.path(), 12, {});
    ASSERT_TRUE(g.is_ok());
    for (size_t i = 0; i < queries.size(); ++i) {
      auto hits = g.value()->search(queries[i], 10, {});
      ASSERT_EQ(hits.size(), before[i].size());
      for (size_t j = 0; j < hits.size(); ++j) EXPECT_EQ(hits[j].key, before[i][j].key);
    }
  }
  std::filesystem::remove(dir.file("upper"));
  auto g = DiskGraphIndex::open(dir.path(), 12, {});
  ASSERT_TRUE(g.is_ok());
  GraphEntry e = g.value()->entry();
  ASSERT_TRUE(e.has_entry);
  uint8_t top = 0;
  for (uint32_t id = 0; id < 1500; ++id) top = std::max(top, g.value()->store().node(id)->level);
  EXPECT_EQ(e.max_level, top);
  EXPECT_GE(recall_at_10(*g.value(), data, queries), 0.85);
}

// Only the first 400 inserts are flushed, yet a reopen counts all 800. Every eighth row (100
// probes) must find itself at k = 1 at least 95 times.
TEST(DiskGraphDurability, InsertsAfterLastFlushSurviveAReopen) {
  TempDir dir;
  auto data = random_vectors(800, 8, 10);
  {
    auto g = DiskGraphIndex::open(dir.path(), 8, {});
    ASSERT_TRUE(g.is_ok());
    for (size_t i = 0; i < 400; ++i) EXPECT_TRUE(g.value()->index_embedding(key_of(i), data[i]).is_ok());
    ASSERT_TRUE(g.value()->flush().is_ok());
    for (size_t i = 400; i < 800; ++i) EXPECT_TRUE(g.value()->index_embedding(key_of(i), data[i]).is_ok());
    // No flush: the handle is dropped as a crash would leave the files.
  }
  auto g = DiskGraphIndex::open(dir.path(), 8, {});
  ASSERT_TRUE(g.is_ok());
  EXPECT_EQ(g.value()->count(), 800u);
  size_t exact = 0;
  for (size_t i = 0; i < 800; i += 8) {
    auto hits = g.value()->search(data[i], 1, {});
    exact += !hits.empty() && hits[0].key == key_of(i);
  }
  EXPECT_GE(exact, 95u);
  // And inserting again continues the same graph.
  EXPECT_TRUE(g.value()->index_embedding(key_of(5000), data[3]).is_ok());
  EXPECT_EQ(g.value()->count(), 801u);
}

// Each case builds 300 six-dimensional nodes, flushes, then damages one file. The check is only
// that the open, a search of at most 5 hits, an insert and a flush all go through.
TEST(DiskGraphDurability, DamagedFilesNeverCrashTheOpen) {
  auto data = random_vectors(300, 6, 11);
  struct Case {
    const char* file;
    size_t keep;  // bytes kept (truncation), or flips when npos
  };
  // 148 × 100 + 17 keeps 100 whole node records and part of the next. 24 × 50 + 3 keeps 50 whole
  // six-float rows and 3 extra bytes.
  for (const Case& c : {Case{"meta", 10}, Case{"meta", std::string::npos}, Case{"nodes", 148 * 100 + 17},
                        Case{"nodes", std::string::npos}, Case{"vectors", 24 * 50 + 3},
                        Case{"vectors", std::string::npos}, Case{"upper", 9}, Case{"nodes", 0}}) {
    TempDir dir;
    {
      auto g = build(dir, data);
      ASSERT_TRUE(g->flush().is_ok());
    }
    std::string path = dir.file(c.file);
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes.is_ok());
    std::string b = *bytes;
    if (c.keep == std::string::npos) {
      // A fixed seed makes the overwrite repeat the same way each run. Overwrites land every 1 to
      // 7 bytes.
      std::mt19937 rng(3);
      for (size_t i = 0; i < b.size(); i += 1 + rng() % 7) b[i] = static_cast<char>(rng());
    } else {
      b.resize(std::min(b.size(), c.keep));
    }
    ASSERT_TRUE(write_file_atomic(path, b).is_ok());
    auto index = DurableGraphIndex::open(dir.path());
    auto hits = index->search(data[0], 5, {});
    EXPECT_LE(hits.size(), 5u) << c.file;
    EXPECT_TRUE(index->index_embedding({9, 9}, data[1]).is_ok());
    (void)index->search(data[1], 5, {});
    (void)index->flush();
  }
}

// An empty durable index has no dimension. The first insert fixes it at 3 and writes meta.
TEST(DurableGraph, FirstEmbeddingFixesDimensionAndReloadSeesOtherWriters) {
  TempDir dir;
  auto index = DurableGraphIndex::open(dir.path());
  EXPECT_FALSE(index->dimension());
  EXPECT_TRUE(index->search(std::vector<float>{1, 2, 3}, 3, {}).empty());
  EXPECT_TRUE(index->index_embedding({1, 1}, {1, 2, 3}).is_ok());
  EXPECT_EQ(index->dimension(), 3u);
  EXPECT_TRUE(file_exists(dir.file("meta")));
  EXPECT_FALSE(index->index_embedding({1, 2}, {1, 2}).is_ok());  // another length: ignored
  EXPECT_EQ(index->len(), 1u);
  (void)index->flush();

  // A second handle on the directory (another process) adds a node.
  auto other = DurableGraphIndex::open(dir.path());
  EXPECT_TRUE(other->index_embedding({2, 1}, {5, 5, 5}).is_ok());
  (void)other->flush();
  // Before reloading, this handle still answers from its own view, so {1,1} is returned.
  EXPECT_EQ(index->search(std::vector<float>{5, 5, 5}, 1, {})[0].key, (SpanKey{1, 1}));
  // The first call picks up the other writer's node. The second returns false because nothing has
  // changed since.
  EXPECT_TRUE(index->reload_if_stale());
  EXPECT_FALSE(index->reload_if_stale());
  EXPECT_EQ(index->search(std::vector<float>{5, 5, 5}, 1, {})[0].key, (SpanKey{2, 1}));
}

// After the replace, a search from the origin returns two hits. The first is {1,2} at √200 and the
// second is {1,1} at √800 ≈ 28.28, the new vector. The old {0,0}, at distance 0, is never
// returned. The same two hits survive a flush and a reload.
TEST(DurableGraph, ReplaceEmbeddingHidesTheOldVector) {
  TempDir dir;
  auto index = DurableGraphIndex::open(dir.path());
  EXPECT_TRUE(index->index_embedding({1, 1}, {0, 0}).is_ok());
  EXPECT_TRUE(index->index_embedding({1, 2}, {10, 10}).is_ok());
  EXPECT_TRUE(index->replace_embedding({1, 1}, {20, 20}).is_ok());
  auto hits = index->search(std::vector<float>{0, 0}, 5, {});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].key, (SpanKey{1, 2}));
  EXPECT_EQ(hits[1].key, (SpanKey{1, 1}));
  EXPECT_NEAR(hits[1].distance, std::sqrt(800.0f), 1e-4);
  (void)index->flush();
  EXPECT_TRUE(index->reload().is_ok());
  EXPECT_EQ(index->search(std::vector<float>{0, 0}, 5, {}).size(), 2u);
}

}  // namespace
}  // namespace zr
