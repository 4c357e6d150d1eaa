// The in-memory graph and the stored-embeddings reader.
#include <gtest/gtest.h>

#include <set>

#include "util/file_util.h"
#include "vector/graph_ann_index.h"
#include "vector/vecstore.h"
#include "tests/cpp/vector/vector_test_util.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr {
namespace {

using vector_test::exact_knn;
using vector_test::key_of;
using vector_test::random_vectors;
using vector_test::TempDir;

// Node ids follow insertion order. The single node at the origin scores 5 against {3,4}, which is
// the Euclidean 3-4-5 distance. A predicate that rejects every span returns nothing.
TEST(GraphAnn, FirstNodeAloneAndLinksToExactNeighbours) {
  GraphAnnIndex g;
  EXPECT_TRUE(g.index_embedding({1, 0}, {0, 0}).is_ok());
  EXPECT_TRUE(g.neighbors(0).empty());
  auto hits = g.search(std::vector<float>{3, 4}, 5, {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FLOAT_EQ(hits[0].distance, 5.0f);
  EXPECT_TRUE(g.search(std::vector<float>{3, 4}, 5, [](const SpanKey&) { return false; }).empty());
  // Nodes 1..8 at growing distance; the ninth links to the eight closest.
  for (uint32_t i = 1; i < 9; ++i) EXPECT_TRUE(g.index_embedding({1, i}, {static_cast<float>(i), 0}).is_ok());
  EXPECT_TRUE(g.index_embedding({1, 9}, {0.5f, 0}).is_ok());
  // Node 9 at x = 0.5 is 0.5 from nodes 0 and 1 and 7.5 from node 8. The eight closest are nodes 0
  // to 7, and each of them must list 9 back.
  auto n9 = g.neighbors(9);
  EXPECT_EQ(std::set<uint32_t>(n9.begin(), n9.end()), (std::set<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (uint32_t w : n9) {
    auto nw = g.neighbors(w);
    EXPECT_NE(std::find(nw.begin(), nw.end(), 9u), nw.end()) << w;
  }
}

TEST(GraphAnn, ListsAreCutToSixteenClosest) {
  // Node 0 at the origin; node i on its own axis at 1 + i/100: the origin is
  // every node's nearest, so its list reaches 17 ids and loses the farthest.
  GraphAnnIndex g;
  EXPECT_TRUE(g.index_embedding({0, 0}, std::vector<float>(20, 0.0f)).is_ok());
  for (uint32_t i = 1; i <= 17; ++i) {
    std::vector<float> v(20, 0.0f);
    v[i] = 1.0f + static_cast<float>(i) / 100.0f;
    EXPECT_TRUE(g.index_embedding({0, i}, v).is_ok());
  }
  // Node 17, at 1.17, is the farthest from the origin, so it is cut from node 0's list. Node 17
  // keeps 0 in its own list, so the cut is not mirrored.
  auto n0 = g.neighbors(0);
  EXPECT_EQ(n0.size(), 16u);
  EXPECT_EQ(std::find(n0.begin(), n0.end(), 17u), n0.end());
  auto n17 = g.neighbors(17);
  EXPECT_NE(std::find(n17.begin(), n17.end(), 0u), n17.end());
}

TEST(GraphAnn, RecallWideBeamAndShortQueries) {
  GraphAnnIndex g;
  auto data = random_vectors(600, 8, 21);
  for (size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(g.index_embedding(key_of(i), data[i]).is_ok());
  auto q = random_vectors(1, 8, 22)[0];
  // 600 rows with k = 50 must give 50 hits. The first 10 must share at least 9 span ids with the
  // exact top 10.
  auto hits = g.search(q, 50, {});
  EXPECT_EQ(hits.size(), 50u);
  auto truth = exact_knn(data, q, 10);
  std::set<uint64_t> got;
  for (size_t i = 0; i < 10; ++i) got.insert(hits[i].key.span_id);
  size_t agree = 0;
  for (size_t t : truth) agree += got.count(key_of(t).span_id);
  EXPECT_GE(agree, 9u);
  // A query shorter than the vectors is compared on its own length.
  auto short_hits = g.search(std::vector<float>{data[5][0], data[5][1]}, 1, {});
  ASSERT_EQ(short_hits.size(), 1u);
  EXPECT_NEAR(short_hits[0].distance, 0.0f, 0.5f);
}

// A record is laid out as the u64 trace, the u64 span, a u32 float count, the raw floats, then the
// CRC32 of all the bytes before it. That is 20 + 4n + 4 bytes, so offset 20 is the first byte of
// the first float.
std::string record(uint64_t trace, uint64_t span, const std::vector<float>& v) {
  std::string out;
  put_u64(out, trace);
  put_u64(out, span);
  put_u32(out, static_cast<uint32_t>(v.size()));
  out.append(reinterpret_cast<const char*>(v.data()), 4 * v.size());
  put_u32(out, crc32(out));
  return out;
}

// A missing file loads as empty. Flipping a bit in the third record stops loading there, so the
// intact fourth record after it is lost too. The zero-length second record still counts.
TEST(VecStore, ValidPrefixOnly) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(dir.path()).is_ok());
  std::string path = dir.file("vectors.dat");
  EXPECT_TRUE(vecstore::load(path).empty());
  std::string third = record(3, 3, {3, 3});
  third[20] ^= 1;
  std::string bytes = record(1, 1, {1, 2, 3}) + record(2, 2, {}) + third + record(4, 4, {4});
  ASSERT_TRUE(write_file_atomic(path, bytes).is_ok());
  auto loaded = vecstore::load(path);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].key, (SpanKey{1, 1}));
  EXPECT_EQ(loaded[0].vector, (std::vector<float>{1, 2, 3}));
  EXPECT_TRUE(loaded[1].vector.empty());
  // A record cut short, or claiming more bytes than the file holds, ends it.
  std::string good = record(1, 1, {1, 2, 3});
  ASSERT_TRUE(write_file_atomic(path, good + good.substr(0, 10)).is_ok());
  EXPECT_EQ(vecstore::load(path).size(), 1u);
  std::string huge = good.substr(0, 16);
  put_u32(huge, 0xFFFFFFFFu);
  ASSERT_TRUE(write_file_atomic(path, good + huge).is_ok());
  EXPECT_EQ(vecstore::load(path).size(), 1u);
}

}  // namespace
}  // namespace zr
