// The vector files on the fault-injecting file system: a flush whose sync of
// "vectors" or "nodes" fails reports it, so the embeddings it was to make
// durable are not acknowledged; the next flush syncs them, and a crash after
// it keeps every one of them. An insert whose write fails reports it and
// its vector never answers, before or after a restart.
#include <filesystem>
#include <gtest/gtest.h>

#include <cstring>

#include "vector/durable_graph_index.h"
#include "tests/cpp/util/fault_file_system.h"
#include "tests/cpp/vector/vector_test_util.h"

namespace zr {
namespace {

// The index in a directory of its own inside the test's directory: the fault
// file system then records and restores entries of that directory only, never
// of the temporary directory other processes share.
std::string index_dir(const vector_test::TempDir& dir) {
  std::filesystem::create_directories(dir.path());
  return dir.file("vec");
}

using testing_util::FaultFileSystem;
using testing_util::FaultOp;
using vector_test::key_of;
using vector_test::random_vectors;
using vector_test::TempDir;

TEST(VectorSyncFault, FailedSyncFailsTheFlushAndTheNextFlushMakesTheEmbeddingsDurable) {
  for (const char* file : {"/vectors", "/nodes"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    FaultFileSystem fs;
    GraphIndexConfig config;
    config.fs = &fs;
    auto data = random_vectors(40, 8, 3);
    auto index = DurableGraphIndex::open(index_dir(dir), config);
    for (size_t i = 0; i < 20; ++i) EXPECT_TRUE(index->index_embedding(key_of(i), data[i]).is_ok());
    ASSERT_TRUE(index->flush().is_ok());

    for (size_t i = 20; i < 40; ++i) EXPECT_TRUE(index->index_embedding(key_of(i), data[i]).is_ok());
    const int rule = fs.add_fault({FaultOp::kSync, "", file, 0, 1, EIO, false});
    Status failed = index->flush();
    EXPECT_EQ(fs.hits(rule), 1);
    ASSERT_FALSE(failed.is_ok());
    EXPECT_NE(failed.message().find(file + 1), std::string::npos) << failed.message();

    ASSERT_TRUE(index->flush().is_ok());
    fs.crash();
    index.reset();
    fs.reboot();
    auto reopened = DurableGraphIndex::open(index_dir(dir), config);
    EXPECT_EQ(reopened->len(), 40u);
    for (size_t i = 0; i < 40; ++i) {
      auto hits = reopened->search(data[i], 1, {});
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].key, key_of(i));
    }
  }
}

TEST(VectorSyncFault, FailedInsertWriteIsReportedAndTheVectorNeverAnswers) {
  struct Case {
    const char* name;
    const char* file;
    int skip;  // writes to the file let through first
    int error;
  } cases[] = {
      {"no space for the vector", "/vectors", 0, ENOSPC},
      {"the node record append fails", "/nodes", 0, EIO},
      {"the first link write fails", "/nodes", 1, EIO},
      {"a later link write fails", "/nodes", 3, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    GraphIndexConfig config;
    config.fs = &fs;
    auto data = random_vectors(30, 8, 11);
    auto index = DurableGraphIndex::open(index_dir(dir), config);
    for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(index->index_embedding(key_of(i), data[i]).is_ok());
    ASSERT_TRUE(index->flush().is_ok());

    const int rule = fs.add_fault({FaultOp::kWrite, "", c.file, c.skip, 1, c.error, false});
    Status failed = index->index_embedding(key_of(20), data[20]);
    EXPECT_EQ(fs.hits(rule), 1);
    ASSERT_FALSE(failed.is_ok());
    EXPECT_NE(failed.message().find(std::strerror(c.error)), std::string::npos) << failed.message();
    auto answers_for = [&](size_t i) {
      auto hits = index->search(data[i], 1, {});
      return !hits.empty() && hits[0].key == key_of(i);
    };
    EXPECT_FALSE(answers_for(20));
    for (size_t i = 21; i < 30; ++i) ASSERT_TRUE(index->index_embedding(key_of(i), data[i]).is_ok());
    ASSERT_TRUE(index->flush().is_ok());
    for (size_t i = 0; i < 30; ++i) EXPECT_EQ(answers_for(i), i != 20) << i;

    fs.crash();
    index.reset();
    fs.reboot();
    index = DurableGraphIndex::open(index_dir(dir), config);
    for (size_t i = 0; i < 30; ++i) EXPECT_EQ(answers_for(i), i != 20) << "after a restart: " << i;
  }
}

TEST(VectorSyncFault, FailedReplacementKeepsTheEarlierVector) {
  for (int skip : {0, 1}) {
    SCOPED_TRACE(skip);
    TempDir dir;
    FaultFileSystem fs;
    GraphIndexConfig config;
    config.fs = &fs;
    auto index = DurableGraphIndex::open(index_dir(dir), config);
    ASSERT_TRUE(index->index_embedding({1, 1}, {0, 0}).is_ok());
    ASSERT_TRUE(index->index_embedding({1, 2}, {10, 10}).is_ok());
    fs.add_fault({FaultOp::kWrite, "", "/nodes", skip, 1, EIO, false});
    EXPECT_FALSE(index->replace_embedding({1, 1}, {20, 20}).is_ok());
    auto old = index->search(std::vector<float>{0, 0}, 1, {});
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].key, (SpanKey{1, 1}));
    EXPECT_EQ(old[0].distance, 0.0f);
    auto fresh = index->search(std::vector<float>{20, 20}, 1, {});
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].key, (SpanKey{1, 2}));
    // The retry replaces it.
    ASSERT_TRUE(index->replace_embedding({1, 1}, {20, 20}).is_ok());
    fresh = index->search(std::vector<float>{20, 20}, 1, {});
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].key, (SpanKey{1, 1}));
  }
}

// The first embedding of an empty directory writes "meta" through the file
// system: when that fails, the embedding fails and nothing is indexed; the
// next one creates the index.
TEST(VectorSyncFault, FailedMetaSaveFailsTheFirstEmbedding) {
  for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync, FaultOp::kRename}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    FaultFileSystem fs;
    GraphIndexConfig config;
    config.fs = &fs;
    auto index = DurableGraphIndex::open(index_dir(dir), config);
    const int rule = fs.add_fault({op, "/meta", "", 0, 1, EIO, false});
    Status failed = index->index_embedding({1, 1}, {1, 2, 3});
    EXPECT_EQ(fs.hits(rule), 1);
    ASSERT_FALSE(failed.is_ok());
    EXPECT_NE(failed.message().find("does not open"), std::string::npos) << failed.message();
    EXPECT_EQ(index->len(), 0u);
    EXPECT_FALSE(index->dimension());
    ASSERT_TRUE(index->index_embedding({1, 1}, {1, 2, 3}).is_ok());
    ASSERT_TRUE(index->flush().is_ok());
    fs.crash();
    index.reset();
    fs.reboot();
    index = DurableGraphIndex::open(index_dir(dir), config);
    EXPECT_EQ(index->len(), 1u);
    EXPECT_EQ(index->dimension(), 3u);
  }
}

}  // namespace
}  // namespace zr
