// The filter and rollup part files on the fault-injecting file system: a
// part, key, run or catalog write that fails (or a crash at it) leaves the
// files of the last save usable, and a part file that cannot be read at
// open makes the model rebuild from the segments instead of failing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/coordinator.h"
#include "engine_test_util.h"
#include "sidecars/filter_attrs_index.h"
#include "sidecars/model_parts.h"
#include "sidecars/trace_rollup_index.h"
#include "tests/cpp/util/fault_file_system.h"

namespace zr {
namespace {

using testing_util::FaultFileSystem;
using testing_util::FaultOp;
using testing_util::FaultRule;
using testing_util::open_with;
using testing_util::record;
using testing_util::TempDir;

// Sets an environment variable for the life of the guard.
class EnvSet {
 public:
  EnvSet(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvSet() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Spans 1..n of trace `trace`, each with a model named after its trace, so
// that the filter index answers a model filter with exactly them.
std::vector<WalRecord> spans(uint64_t trace, uint64_t first, uint64_t n) {
  std::vector<WalRecord> out;
  for (uint64_t s = first; s < first + n; ++s) {
    WalRecord r = record(trace, s, static_cast<int64_t>(trace * 1000 + s));
    r.fields.model = "model-" + std::to_string(trace);
    r.fields.input_text = "value " + std::to_string(s) + " of trace " + std::to_string(trace);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SpanKey> keys_of(uint64_t trace, uint64_t n) {
  std::vector<SpanKey> out;
  for (uint64_t s = 1; s <= n; ++s) out.push_back(SpanKey{trace, s});
  return out;
}

// What both models answer for a trace: the filter's span keys for its model,
// and the span keys of its rollup rows.
void expect_models_answer(WriteCoordinator& engine, uint64_t trace, uint64_t n) {
  SearchFilter by_model;
  by_model.model = "model-" + std::to_string(trace);
  EXPECT_EQ(engine.spans().filter_candidate_span_keys(by_model), keys_of(trace, n)) << "filter, trace " << trace;
  auto rollup = engine.spans().trace_rollup_spans_for_trace_ids(std::vector<uint64_t>{trace}, std::nullopt);
  ASSERT_TRUE(rollup) << "rollup, trace " << trace;
  std::set<SpanKey> got;
  for (const auto& [trace_id, spans] : rollup->first) {
    for (const auto& span : spans) got.insert(span.key());
  }
  EXPECT_EQ(std::vector<SpanKey>(got.begin(), got.end()), keys_of(trace, n)) << "rollup, trace " << trace;
}

// The catalog of a model directory and whether its parts load.
struct OnDisk {
  std::optional<ModelPartCatalog> catalog;
  bool parts_load = false;
};

OnDisk on_disk(const TempDir& dir, const std::string& model) {
  OnDisk out;
  const std::string d = dir.file(model);
  Result<ModelPartCatalog> c = model_parts::load_catalog(*FileSystem::posix(), d);
  if (!c) return out;
  out.catalog = *c;
  out.parts_load = model == "filter" ? FilterAttrsIndex::load_parts(*FileSystem::posix(), d, *c).is_ok()
                                     : TraceAggregateRollupIndex::load_parts(*FileSystem::posix(), d, *c).is_ok();
  return out;
}

TEST(FaultFsSidecars, FailedPartSaveLeavesTheLastSavedPartsUsable) {
  struct Case {
    const char* name;
    const char* model;  // whose catalog must stay the last saved one
    FaultRule fault;
  } cases[] = {
      {"no space for a filter part", "filter", {FaultOp::kWrite, "filter/part-", ".tmp", 0, 1, ENOSPC, false}},
      {"filter part rename fails", "filter", {FaultOp::kRename, "filter/part-", ".dat", 0, 1, EIO, false}},
      {"filter key file sync fails", "filter", {FaultOp::kSync, "filter/part-", ".keys.tmp", 0, 1, EIO, false}},
      {"a posting run write fails", "filter", {FaultOp::kWrite, ".postings-", "", 0, 1, ENOSPC, false}},
      {"filter catalog rename fails", "filter", {FaultOp::kRename, "filter/catalog", "", 0, 1, EIO, false}},
      {"crash at the filter catalog rename", "filter", {FaultOp::kRename, "filter/catalog", "", 0, 1, EIO, true}},
      {"no space for a rollup part", "rollup", {FaultOp::kWrite, "rollup/part-", ".tmp", 0, 1, ENOSPC, false}},
      {"rollup catalog sync fails", "rollup", {FaultOp::kSync, "rollup/catalog", "", 0, 1, EIO, false}},
      {"crash at a rollup part rename", "rollup", {FaultOp::kRename, "rollup/part-", ".dat", 0, 1, EIO, true}},
  };
  // Small posting runs: a part's postings spill through run files.
  EnvSet small_runs("ZR_FILTER_POSTING_RUN_BYTES", "1024");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    auto engine = open_with(dir, fs);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->ingest(spans(1, 1, 60)).is_ok());
    ASSERT_TRUE(engine->flush_memtable().is_ok());
    const OnDisk saved = on_disk(dir, c.model);
    ASSERT_TRUE(saved.catalog) << "the first save wrote no catalog";
    ASSERT_TRUE(saved.parts_load);

    ASSERT_TRUE(engine->ingest(spans(2, 1, 60)).is_ok());
    const int rule = fs.add_fault(c.fault);
    // The segment and manifest are saved whatever happens to the models.
    const Status flushed = engine->flush_memtable();
    EXPECT_EQ(fs.hits(rule), 1) << "the fault was not met";
    if (!c.fault.crash) {
      EXPECT_TRUE(flushed.is_ok()) << flushed.message();
      // The model kept answering from memory and what it holds.
      expect_models_answer(*engine, 1, 60);
      expect_models_answer(*engine, 2, 60);
    }

    const OnDisk after = on_disk(dir, c.model);
    if (c.fault.crash) {
      fs.crash();
      engine.reset();
      fs.reboot();
    } else {
      engine.reset();
    }
    const OnDisk reopened_on_disk = on_disk(dir, c.model);
    // What the failed save left is the last saved catalog, and its parts load.
    EXPECT_EQ(after.catalog, saved.catalog);
    EXPECT_EQ(reopened_on_disk.catalog, saved.catalog);
    EXPECT_TRUE(reopened_on_disk.parts_load);

    engine = open_with(dir, fs);
    ASSERT_TRUE(engine);
    expect_models_answer(*engine, 1, 60);
    expect_models_answer(*engine, 2, 60);
    // The next save goes through and covers everything.
    ASSERT_TRUE(engine->ingest(spans(3, 1, 10)).is_ok());
    ASSERT_TRUE(engine->flush_memtable().is_ok());
    const OnDisk next = on_disk(dir, c.model);
    ASSERT_TRUE(next.catalog);
    EXPECT_TRUE(next.parts_load);
    EXPECT_GT(next.catalog->covered_lsn, saved.catalog->covered_lsn);
    engine.reset();
    engine = open_with(dir, fs);
    for (uint64_t trace : {1, 2}) expect_models_answer(*engine, trace, 60);
    expect_models_answer(*engine, 3, 10);
  }
}

TEST(FaultFsSidecars, UnreadableModelFilesAtOpenAreRebuiltNotFatal) {
  struct Case {
    const char* name;
    FaultRule fault;
  } cases[] = {
      {"filter catalog unreadable", {FaultOp::kRead, "filter/catalog.dat", "", 0, -1, EIO, false}},
      {"filter part unreadable", {FaultOp::kRead, "filter/part-", ".dat", 0, -1, EIO, false}},
      {"filter key file unreadable", {FaultOp::kRead, "filter/part-", ".keys", 0, -1, EIO, false}},
      {"rollup part unreadable", {FaultOp::kRead, "rollup/part-", ".dat", 0, -1, EIO, false}},
      {"rollup part header read fails once", {FaultOp::kRead, "rollup/part-", ".dat", 1, 1, EIO, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    {
      auto engine = open_with(dir, fs);
      ASSERT_TRUE(engine);
      ASSERT_TRUE(engine->ingest(spans(1, 1, 40)).is_ok());
      ASSERT_TRUE(engine->flush_memtable().is_ok());
      ASSERT_TRUE(engine->ingest(spans(2, 1, 40)).is_ok());
      ASSERT_TRUE(engine->flush_memtable().is_ok());
    }
    const int rule = fs.add_fault(c.fault);
    auto engine = open_with(dir, fs);
    ASSERT_TRUE(engine);
    expect_models_answer(*engine, 1, 40);
    expect_models_answer(*engine, 2, 40);
    EXPECT_GE(fs.hits(rule), 1) << "the read was not attempted";
    // Reads work again: the rebuilt models save and load as usual.
    fs.clear_faults();
    ASSERT_TRUE(engine->ingest(spans(3, 1, 5)).is_ok());
    ASSERT_TRUE(engine->flush_memtable().is_ok());
    EXPECT_TRUE(on_disk(dir, "filter").parts_load);
    EXPECT_TRUE(on_disk(dir, "rollup").parts_load);
    engine.reset();
    engine = open_with(dir, fs);
    ASSERT_TRUE(engine);
    expect_models_answer(*engine, 2, 40);
    expect_models_answer(*engine, 3, 5);
  }
}

}  // namespace
}  // namespace zr
