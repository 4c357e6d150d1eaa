// Damaged vector index files: what survives is rebuilt and nothing intact is
// overwritten; a rebuild killed part-way resumes; the span -> node map
// carried across reloads still points at another process's replacements.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "util/file_util.h"
#include "vector/durable_graph_index.h"
#include "vector/graph_salvage.h"
#include "tests/cpp/vector/vector_test_util.h"

namespace zr {
namespace {

using vector_test::key_of;
using vector_test::random_vectors;
using vector_test::TempDir;

constexpr size_t kRecord = 148;

uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void build_flushed(const TempDir& dir, const std::vector<std::vector<float>>& data) {
  auto index = DurableGraphIndex::open(dir.path());
  for (size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(index->index_embedding(key_of(i), data[i]).is_ok());
  ASSERT_TRUE(index->flush().is_ok());
}

// Ids i whose own vector finds key_of(i) at distance 0.
std::vector<size_t> found_exactly(const GraphIndex& index, const std::vector<std::vector<float>>& data) {
  std::vector<size_t> out;
  for (size_t i = 0; i < data.size(); ++i) {
    auto hits = index.search(data[i], 1, {});
    if (!hits.empty() && hits[0].key == key_of(i) && hits[0].distance == 0.0f) out.push_back(i);
  }
  return out;
}

std::vector<size_t> range(size_t from, size_t to) {
  std::vector<size_t> out;
  for (size_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(GraphSalvage, DamagedFilesKeepEveryIntactVector) {
  const size_t n = 300, dim = 6;
  auto data = random_vectors(n, dim, 21);
  enum Damage { kFlip, kTruncate, kDelete, kPoke };
  struct Case {
    const char* file;
    Damage damage;
    size_t at;                      // truncate: bytes kept; flip/poke: byte offset
    std::vector<size_t> survivors;  // ids still found after the repair
    std::vector<const char*> aside; // files expected as "{name}.damaged"
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  char nan_bytes[4];
  std::memcpy(nan_bytes, &nan, 4);
  std::vector<Case> cases = {
      {"meta", kFlip, 9, range(0, n), {"meta", "nodes", "vectors"}},
      {"meta", kTruncate, 12, range(0, n), {"meta", "nodes", "vectors"}},
      {"meta", kDelete, 0, range(0, n), {"nodes", "vectors"}},
      {"nodes", kTruncate, kRecord * 100 + 17, range(0, 100), {"nodes", "vectors"}},
      {"nodes", kDelete, 0, {}, {"vectors"}},
      {"vectors", kTruncate, dim * 4 * 50 + 3, range(0, 50), {"nodes", "vectors"}},
      {"vectors", kDelete, 0, {}, {"nodes"}},
      // A tombstone byte no writer writes, read when a search passes the node.
      {"nodes", kPoke, kRecord * 7 + 16, range(0, n), {"nodes", "vectors"}},
      // A non-finite component: that one vector is lost, the others stay.
      {"vectors", kPoke, dim * 4 * 9 + 8, {}, {"nodes", "vectors"}},
      // The upper layers are rebuilt from the records: nothing moves aside.
      {"upper", kFlip, 3, range(0, n), {}},
      {"upper", kDelete, 0, range(0, n), {}},
  };
  cases[8].survivors = range(0, n);
  cases[8].survivors.erase(cases[8].survivors.begin() + 9);

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " damage " + std::to_string(c.damage));
    TempDir dir;
    build_flushed(dir, data);
    std::string path = dir.file(c.file);
    if (c.damage == kDelete) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    } else {
      auto bytes = read_file(path);
      ASSERT_TRUE(bytes.is_ok());
      std::string b = *bytes;
      if (c.damage == kTruncate) b.resize(c.at);
      if (c.damage == kFlip) b[c.at] = static_cast<char>(b[c.at] ^ 0x5A);
      if (c.damage == kPoke && std::string(c.file) == "nodes") b[c.at] = 0x55;
      if (c.damage == kPoke && std::string(c.file) == "vectors") std::memcpy(&b[c.at], nan_bytes, 4);
      ASSERT_TRUE(write_file_atomic(path, b).is_ok());
    }
    uint64_t nodes_before = file_size(dir.file("nodes")), vectors_before = file_size(dir.file("vectors"));

    auto index = DurableGraphIndex::open(dir.path());
    (void)found_exactly(*index, data);  // searches meet damage the open could not see
    std::vector<float> extra(dim, 7.5f);
    EXPECT_TRUE(index->index_embedding(SpanKey{99, 99}, extra).is_ok());
    EXPECT_EQ(found_exactly(*index, data), c.survivors);
    auto hits = index->search(extra, 1, {});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].key, (SpanKey{99, 99}));
    EXPECT_EQ(index->dimension(), dim);
    for (const char* name : c.aside) EXPECT_TRUE(file_exists(dir.file(name) + ".damaged")) << name;
    if (c.aside.empty()) {
      EXPECT_FALSE(file_exists(dir.file("nodes.damaged")));
    }
    // What was moved aside is the old bytes, untouched.
    if (file_exists(dir.file("nodes.damaged"))) {
      EXPECT_EQ(file_size(dir.file("nodes.damaged")), nodes_before);
    }
    if (file_exists(dir.file("vectors.damaged"))) {
      EXPECT_EQ(file_size(dir.file("vectors.damaged")), vectors_before);
    }
    EXPECT_FALSE(file_exists(dir.file("rebuild")));

    // And the repaired index reopens as it is, without another rebuild.
    ASSERT_TRUE(index->flush().is_ok());
    index.reset();
    auto again = DurableGraphIndex::open(dir.path());
    EXPECT_EQ(found_exactly(*again, data), c.survivors);
    EXPECT_FALSE(file_exists(dir.file("nodes.damaged.1")));
  }
}

TEST(GraphSalvage, ReplacedVectorsStayReplacedAcrossTheRebuild) {
  TempDir dir;
  auto data = random_vectors(50, 4, 5);
  {
    auto index = DurableGraphIndex::open(dir.path());
    for (size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(index->index_embedding(key_of(i), data[i]).is_ok());
    EXPECT_TRUE(index->replace_embedding(key_of(3), {40, 40, 40, 40}).is_ok());
    ASSERT_TRUE(index->flush().is_ok());
  }
  ASSERT_EQ(::unlink(dir.file("meta").c_str()), 0);
  auto index = DurableGraphIndex::open(dir.path());
  float want = 0;
  for (float x : data[3]) want += (x - 40) * (x - 40);
  size_t seen = 0;
  for (const VectorHit& h : index->search(data[3], 50, {})) {
    if (h.key != key_of(3)) continue;
    ++seen;
    EXPECT_NEAR(h.distance, std::sqrt(want), 1e-3);
  }
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(index->len(), 50u);  // one node per span: the replaced vector is gone
}

TEST(GraphSalvage, ARebuildKilledPartWayResumes) {
  TempDir dir;
  auto data = random_vectors(10000, 8, 3);
  build_flushed(dir, data);
  uint64_t nodes_size = file_size(dir.file("nodes"));
  ASSERT_EQ(::unlink(dir.file("meta").c_str()), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)DurableGraphIndex::open(dir.path());
    ::_exit(0);
  }
  // Kill it once the rebuild has written part of the new nodes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (file_exists(dir.file("nodes.rebuild-source")) && file_size(dir.file("nodes")) >= kRecord * 1000) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the rebuild finished before it could be killed";
  ASSERT_TRUE(file_exists(dir.file("rebuild")));
  uint64_t partial = file_size(dir.file("nodes"));
  ASSERT_LT(partial, nodes_size);

  auto index = DurableGraphIndex::open(dir.path());
  EXPECT_FALSE(file_exists(dir.file("rebuild")));
  EXPECT_FALSE(file_exists(dir.file("nodes.rebuild-source")));
  EXPECT_EQ(file_size(dir.file("nodes.damaged")), nodes_size);
  EXPECT_EQ(index->len(), data.size());
  size_t found = 0;
  for (size_t i = 0; i < data.size(); i += 97) {
    auto hits = index->search(data[i], 1, {});
    found += !hits.empty() && hits[0].key == key_of(i);
  }
  EXPECT_EQ(found, (data.size() + 96) / 97);
}

TEST(GraphSalvage, CarriedSpanMapSeesAnotherWritersReplacement) {
  TempDir dir;
  auto mine = DurableGraphIndex::open(dir.path());
  EXPECT_TRUE(mine->index_embedding({1, 1}, {0, 0}).is_ok());
  EXPECT_TRUE(mine->replace_embedding({1, 2}, {5, 5}).is_ok());  // builds this handle's span map
  ASSERT_TRUE(mine->flush().is_ok());

  auto other = DurableGraphIndex::open(dir.path());  // another process
  EXPECT_TRUE(other->replace_embedding({1, 1}, {10, 10}).is_ok());
  ASSERT_TRUE(other->flush().is_ok());

  ASSERT_TRUE(mine->reload_if_stale());
  EXPECT_TRUE(mine->replace_embedding({1, 1}, {20, 20}).is_ok());
  // Only the newest vector of span (1,1) answers: the other writer's node
  // was marked, not just this handle's first one.
  auto hits = mine->search(std::vector<float>{10, 10}, 5, {});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].key, (SpanKey{1, 2}));
  EXPECT_EQ(hits[1].key, (SpanKey{1, 1}));
  EXPECT_NEAR(hits[1].distance, std::sqrt(200.0f), 1e-4);
  EXPECT_EQ(mine->len(), 4u);
}

}  // namespace
}  // namespace zr
