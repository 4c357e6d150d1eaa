// The vector files on the fault-injecting file system: a flush whose sync of
// "vectors" or "nodes" fails reports it, so the embeddings it was to make
// durable are not acknowledged; the next flush syncs them, and a crash after
// it keeps every one of them.
#include <gtest/gtest.h>

#include "vector/durable_graph_index.h"
#include "tests/cpp/util/fault_file_system.h"
#include "tests/cpp/vector/vector_test_util.h"

namespace zr {
namespace {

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
    auto index = DurableGraphIndex::open(dir.path(), config);
    for (size_t i = 0; i < 20; ++i) index->index_embedding(key_of(i), data[i]);
    ASSERT_TRUE(index->flush().is_ok());

    for (size_t i = 20; i < 40; ++i) index->index_embedding(key_of(i), data[i]);
    const int rule = fs.add_fault({FaultOp::kSync, "", file, 0, 1, EIO, false});
    Status failed = index->flush();
    EXPECT_EQ(fs.hits(rule), 1);
    ASSERT_FALSE(failed.is_ok());
    EXPECT_NE(failed.message().find(file + 1), std::string::npos) << failed.message();

    ASSERT_TRUE(index->flush().is_ok());
    fs.crash();
    index.reset();
    fs.reboot();
    auto reopened = DurableGraphIndex::open(dir.path(), config);
    EXPECT_EQ(reopened->len(), 40u);
    for (size_t i = 0; i < 40; ++i) {
      auto hits = reopened->search(data[i], 1, {});
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].key, key_of(i));
    }
  }
}

}  // namespace
}  // namespace zr
