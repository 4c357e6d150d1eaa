// Opening a directory whose filter and rollup models are whole-model files
// of an earlier version: a file describing the manifest is served as it is
// (not rebuilt), and the next save turns it into parts.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/coordinator.h"
#include "engine_test_util.h"

namespace zr {
namespace {

using testing_util::open_engine;
using testing_util::record;
using testing_util::TempDir;

WalRecord with_model(WalRecord r) {
  r.fields.model = "m";
  return r;
}

TEST(ModelPartsOpen, WholeModelFilesOfEarlierVersionsAreAdopted) {
  TempDir dir;
  {
    auto engine = open_engine(dir.str());
    ASSERT_TRUE(engine->ingest({with_model(record(1, 1, 10)), with_model(record(1, 2, 11))}).is_ok());
    ASSERT_TRUE(engine->flush_memtable().is_ok());
    // Files as an earlier version saved them for this manifest, each with a
    // span no segment holds: only a file that is served, not rebuilt from
    // the segments, can answer with it.
    ManifestPtr m = engine->current()->manifest();
    FilterAttrsIndex filter;
    TraceAggregateRollupIndex rollup;
    for (const WalRecord& r : {record(1, 1, 10), record(1, 2, 11), record(9, 9, 12)}) {
      ASSERT_TRUE(filter.apply_record(with_model(r)).is_ok());
      ASSERT_TRUE(rollup.apply_record(with_model(r)).is_ok());
    }
    ASSERT_TRUE(filter.save_cache(*FileSystem::posix(), engine->paths().filter_attrs, m->version, m->memtable_watermark).is_ok());
    ASSERT_TRUE(rollup.save_cache(*FileSystem::posix(), engine->paths().trace_rollup, m->version, m->memtable_watermark).is_ok());
  }
  std::filesystem::remove_all(dir.file("filter"));
  std::filesystem::remove_all(dir.file("rollup"));

  auto engine = open_engine(dir.str());
  SearchFilter by_model;
  by_model.model = "m";
  const std::vector<SpanKey> with_planted = {{1, 1}, {1, 2}, {9, 9}};
  EXPECT_EQ(engine->spans().filter_candidate_span_keys(by_model), with_planted);
  auto traces = engine->spans().trace_rollup_spans_for_trace_ids(std::vector<uint64_t>{9}, std::nullopt);
  ASSERT_TRUE(traces);
  EXPECT_EQ(traces->first.count(9), 1u);

  // The next save writes parts holding what the file held, and removes it.
  ASSERT_TRUE(engine->ingest({with_model(record(2, 1, 13))}).is_ok());
  ASSERT_TRUE(engine->flush_memtable().is_ok());
  for (const char* model : {"filter", "rollup"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.file(std::string(model) + "/catalog.dat"))) << model;
  }
  EXPECT_FALSE(std::filesystem::exists(engine->paths().filter_attrs));
  EXPECT_FALSE(std::filesystem::exists(engine->paths().trace_rollup));
  engine.reset();
  engine = open_engine(dir.str());
  const std::vector<SpanKey> after = {{1, 1}, {1, 2}, {2, 1}, {9, 9}};
  EXPECT_EQ(engine->spans().filter_candidate_span_keys(by_model), after);
}

// A whole-model file that describes another manifest is not served: the
// models are rebuilt from the segments.
TEST(ModelPartsOpen, WholeModelFilesOfAnotherManifestAreRebuilt) {
  TempDir dir;
  {
    auto engine = open_engine(dir.str());
    ASSERT_TRUE(engine->ingest({with_model(record(1, 1, 10))}).is_ok());
    ASSERT_TRUE(engine->flush_memtable().is_ok());
    ManifestPtr m = engine->current()->manifest();
    FilterAttrsIndex filter;
    ASSERT_TRUE(filter.apply_record(with_model(record(9, 9, 12))).is_ok());
    ASSERT_TRUE(filter.save_cache(*FileSystem::posix(), engine->paths().filter_attrs, m->version + 1, m->memtable_watermark).is_ok());
  }
  std::filesystem::remove_all(dir.file("filter"));
  auto engine = open_engine(dir.str());
  SearchFilter by_model;
  by_model.model = "m";
  EXPECT_EQ(engine->spans().filter_candidate_span_keys(by_model), (std::vector<SpanKey>{{1, 1}}));
}

}  // namespace
}  // namespace zr
