// Metadata writes and reads through the engine: the locked write pattern
// (process lock, write lock, catch-up, change, save) across threads and
// against another writer of the directory, reads that see a changed file
// without waiting for a writer, and writes aborted by a held process lock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "api/api_handlers.h"
#include "engine/coordinator.h"
#include "engine/engine_metadata.h"
#include "metadata/metadata_file.h"
#include "engine_test_util.h"

namespace zr {
namespace {

using testing_util::TempDir;

std::shared_ptr<WriteCoordinator> open_engine(const TempDir& dir,
                                              std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
  auto engine = WriteCoordinator::open_durable_inner(dir.str(), timeout);
  EXPECT_TRUE(engine.is_ok()) << engine.message();
  EXPECT_TRUE(engine.value()->recover().is_ok());
  return engine.value();
}

AnnotationInput input(uint64_t trace, std::string label) {
  AnnotationInput in;
  in.trace_id = trace;
  in.label = std::move(label);
  return in;
}

std::vector<uint64_t> ids_of(const std::vector<TraceAnnotation>& v) {
  std::vector<uint64_t> out;
  for (const auto& a : v) out.push_back(a.annotation_id);
  return out;
}

// Another writer of the directory: its own store, changing the file under
// the "write" process lock as every writer does.
uint64_t add_as_other_writer(const std::string& dir, const std::string& label) {
  ProcessLockManager locks(dir);
  auto guard = locks.acquire("write");
  EXPECT_TRUE(guard.is_ok()) << guard.message();
  MetadataStore other(dir + "/metadata.dat");
  return other.add_annotation(input(9, label), std::nullopt)->annotation_id;
}

TEST(EngineMetadata, ConcurrentWritersOfOneProcessGetDistinctIdsAndAllAreSaved) {
  TempDir dir;
  auto engine = open_engine(dir);
  EngineMetadata m(*engine);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string label = "thread ";
      label += std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        auto r = m.add_annotation(input(t, label), std::nullopt);
        ASSERT_TRUE(r.is_ok()) << r.message();
        got[t].push_back(r->annotation_id);
        AnnotationPatch patch;
        patch.status = AnnotationStatus::resolved;
        auto changed = m.update_annotation(r->annotation_id, std::nullopt, patch);
        ASSERT_TRUE(changed.is_ok() && changed->has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kEach});
  auto disk = metadata_file::load(dir.file("metadata.dat"));
  ASSERT_TRUE(disk.has_value());
  ASSERT_EQ(disk->annotations.size(), all.size());
  for (const auto& a : disk->annotations) EXPECT_EQ(a.status, AnnotationStatus::resolved) << a.annotation_id;
  EXPECT_EQ(disk->next_annotation_id, all.size() + 1);
}

TEST(EngineMetadata, WritesCatchUpWithAnotherWriterAndTheIndexFollows) {
  TempDir dir;
  auto engine = open_engine(dir);
  EngineMetadata m(*engine);
  ASSERT_EQ(m.add_annotation(input(1, "mine"), 5)->annotation_id, 1u);
  ASSERT_EQ(add_as_other_writer(dir.str(), "theirs"), 2u);
  // The next write reloads first: next id, and both records kept.
  ASSERT_EQ(m.add_annotation(input(1, "mine"), 5)->annotation_id, 3u);
  // A change by another writer is not lost by this one's next save.
  {
    ProcessLockManager locks(dir.str());
    auto guard = locks.acquire("write");
    MetadataStore other(dir.file("metadata.dat"));
    AnnotationPatch relabel;
    relabel.label = "renamed";
    ASSERT_TRUE(other.update_annotation(2, std::nullopt, relabel)->has_value());
  }
  DatasetAssociationInput link;
  link.dataset_id = "d";
  link.item_id = "i";
  ASSERT_EQ(m.add_dataset_association(link, std::nullopt)->association_id, 1u);
  auto disk = metadata_file::load(dir.file("metadata.dat"));
  ASSERT_TRUE(disk.has_value());
  ASSERT_EQ(ids_of(disk->annotations), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(disk->annotations[1].label, "renamed");
  EXPECT_EQ(disk->dataset_associations.size(), 1u);

  TraceAnnotationFilter by_label;
  by_label.label = "renamed";
  EXPECT_EQ(ids_of(m.annotations(by_label)), (std::vector<uint64_t>{2}));
  by_label.label = "theirs";
  EXPECT_TRUE(m.annotations(by_label).empty());
  TraceAnnotationFilter tenant5;
  tenant5.tenant_id = 5;
  EXPECT_EQ(ids_of(m.annotations(tenant5)), (std::vector<uint64_t>{1, 3}));
}

TEST(EngineMetadata, ReadsSeeAnotherWritersChangeWithoutWaitingForALocalWriter) {
  TempDir dir;
  auto engine = open_engine(dir);
  EngineMetadata m(*engine);
  ASSERT_TRUE(m.add_annotation(input(1, "first"), std::nullopt).is_ok());

  // Reads reload a file another writer replaced.
  add_as_other_writer(dir.str(), "second");
  EXPECT_EQ(ids_of(m.annotations({})), (std::vector<uint64_t>{1, 2}));

  // A writer of this process holds the write lock (between its catch-up and
  // its save); meanwhile another writer saves a third record.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread writer([&] {
    engine->try_run_under_write_lock([&] {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  add_as_other_writer(dir.str(), "third");
  // The read neither waits nor misses it; the shared lists stay untouched.
  EXPECT_EQ(ids_of(m.annotations({})), (std::vector<uint64_t>{1, 2, 3}));
  TraceAnnotationFilter by_label;
  by_label.label = "third";
  EXPECT_EQ(ids_of(m.annotations(by_label)), (std::vector<uint64_t>{3}));
  EXPECT_EQ(engine->metadata().annotations({}).size(), 2u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  writer.join();
  // With the lock free again, the read reloads the shared store itself.
  EXPECT_EQ(ids_of(m.annotations({})), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(engine->metadata().annotations({}).size(), 3u);
}

TEST(EngineMetadata, WriteWhoseProcessLockCannotBeTakenIsAbortedAndStoresNothing) {
  TempDir dir;
  auto engine = open_engine(dir, std::chrono::milliseconds(100));
  ProcessLockManager other(dir.str());
  auto held = other.acquire("write");
  ASSERT_TRUE(held.is_ok());

  EngineMetadata m(*engine);
  auto added = m.add_annotation(input(1, "x"), std::nullopt);
  ASSERT_FALSE(added.is_ok());
  EXPECT_TRUE(AbortError::is(added.status())) << added.message();
  auto api = make_engine_api(engine);
  for (auto [method, path, body] : {std::tuple{"POST", "/v1/annotations", R"({"trace_id":1,"label":"x"})"},
                                    std::tuple{"POST", "/v1/dataset-links",
                                               R"({"dataset":"d","item_id":"i","trace_id":1})"},
                                    std::tuple{"PATCH", "/v1/annotations/1", "{}"}}) {
    RouteResponse r = api->route_with_tenant(method, path, body, std::nullopt);
    EXPECT_TRUE(r.aborted) << path;
    EXPECT_NE(r.body.find("process lock failed"), std::string::npos) << r.body;
  }
  held->release();
  EXPECT_TRUE(m.annotations({}).empty());
  EXPECT_EQ(m.add_annotation(input(1, "x"), std::nullopt)->annotation_id, 1u);
}

}  // namespace
}  // namespace zr
