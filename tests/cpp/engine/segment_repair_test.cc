// Recovery of damaged segment data files: rewritten from the WAL with every
// row at its old ordinal (deletion vectors keep pointing at the right rows),
// or dropped from the manifest when the WAL no longer holds the rows; reads
// of a segment damaged after recovery fail instead of answering without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/file_util.h"
#include "engine/coordinator.h"
#include "api/handlers/console_sessions.h"
#include "segstore/file_segment_store.h"
#include "engine_test_util.h"
#include "manifest/manifest_file.h"

namespace zr {
namespace {

using testing_util::record;
using testing_util::TempDir;

std::shared_ptr<WriteCoordinator> open_engine(const std::string& dir) {
  auto engine = WriteCoordinator::open_durable_inner(dir);
  EXPECT_TRUE(engine.is_ok()) << engine.message();
  EXPECT_TRUE((*engine)->recover().is_ok());
  return *engine;
}

std::string read_all(const std::string& path) {
  auto bytes = read_file(path);
  return bytes.is_ok() ? *bytes : std::string();
}

void flip_middle(const std::string& path) {
  std::string b = read_all(path);
  b[b.size() / 2] ^= 0x5A;
  ASSERT_TRUE(write_file_atomic(path, b).is_ok());
}

std::vector<uint64_t> span_ids(WriteCoordinator& engine) {
  SnapshotPtr s = engine.pin_snapshot().value();
  auto spans = engine.spans().read_spans_query(*s, SpanQuery{});
  EXPECT_TRUE(spans.is_ok()) << spans.message();
  std::vector<uint64_t> ids;
  if (spans.is_ok()) {
    for (const FoldedSpan& f : *spans) ids.push_back(f.span_id);
  }
  return ids;
}

// Segment 1 holds spans 1..4 of trace 7 (rows 0..3, two ingests); its row 1
// (span 2) is deleted in the manifest. Segment 2 holds span 9.
struct Fixture {
  TempDir dir;
  std::string seg1() const { return dir.file("segments/seg-1.dat"); }

  void build() {
    auto engine = open_engine(dir.str());
    ASSERT_TRUE(engine->ingest({record(7, 1, 10), record(7, 2, 11)}).is_ok());
    ASSERT_TRUE(engine->ingest({record(7, 3, 12), record(7, 4, 13)}).is_ok());
    ASSERT_TRUE(engine->flush_memtable().is_ok());
    ASSERT_TRUE(engine->ingest({record(7, 9, 20)}).is_ok());
    ASSERT_TRUE(engine->flush_memtable().is_ok());
    engine.reset();
    // Delete row 1 of segment 1 as a retention run would.
    ManifestLoad loaded = ManifestFile::load(dir.file("manifest.dat"));
    ASSERT_TRUE(loaded.loaded());
    PersistedManifest p = std::move(*loaded.value);
    SegmentEntry& e = p.manifest.segments.at(1);
    ASSERT_EQ(e.origin, (SegmentOrigin{1, 4, e.origin->data_len, e.origin->data_crc}));
    e.deletions = std::make_shared<const DeletionVec>(e.deletions->with_deleted(1, 1));
    e.delete_seq = 1;
    p.manifest.version += 1;
    ASSERT_TRUE(ManifestFile::save(dir.file("manifest.dat"), p).is_ok());
  }
};

TEST(SegmentRepair, RewrittenSegmentKeepsEveryRowAtItsOrdinal) {
  Fixture f;
  f.build();
  const std::string original = read_all(f.seg1());
  {
    auto engine = open_engine(f.dir.str());
    EXPECT_EQ(span_ids(*engine), (std::vector<uint64_t>{1, 3, 4, 9}));
  }
  flip_middle(f.seg1());
  auto engine = open_engine(f.dir.str());
  EXPECT_EQ(read_all(f.seg1()), original);
  EXPECT_EQ(span_ids(*engine), (std::vector<uint64_t>{1, 3, 4, 9}));  // span 2 stays deleted
  EXPECT_EQ(engine->current()->manifest()->segments.size(), 2u);
}

TEST(SegmentRepair, WithoutTheWalRecordsTheSegmentIsDropped) {
  Fixture f;
  f.build();
  std::filesystem::remove(f.dir.file("wal.log"));
  std::filesystem::remove(f.dir.file("wal.state"));
  flip_middle(f.seg1());
  auto engine = open_engine(f.dir.str());
  const ManifestPtr m = engine->current()->manifest();
  EXPECT_FALSE(m->segments.contains(1));
  EXPECT_TRUE(m->segments.contains(2));
  EXPECT_EQ(span_ids(*engine), (std::vector<uint64_t>{9}));
  // The drop was saved, and the damaged file set aside.
  ManifestLoad saved = ManifestFile::load(f.dir.file("manifest.dat"));
  ASSERT_TRUE(saved.loaded());
  EXPECT_FALSE(saved.value->manifest.segments.contains(1));
  EXPECT_FALSE(std::filesystem::exists(f.seg1()));
  EXPECT_TRUE(std::filesystem::exists(f.dir.file("segments/seg-1.damaged")));
  // Its key bloom goes with it; the kept segment's stays.
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("segments/seg-1.bloom")));
  EXPECT_TRUE(std::filesystem::exists(f.dir.file("segments/seg-2.bloom")));
}

TEST(SegmentRepair, DamageAfterRecoveryFailsTheReadsThatNeedTheSegment) {
  Fixture f;
  f.build();
  auto engine = open_engine(f.dir.str());
  flip_middle(f.seg1());
  SnapshotPtr s = engine->pin_snapshot().value();
  auto all = engine->spans().read_spans_query(*s, SpanQuery{});
  ASSERT_FALSE(all.is_ok());
  EXPECT_EQ(all.message(), "segment 1 unreadable: data file checksum mismatch");
  auto listed = engine->spans().list_traces(*s, SpanQuery{});
  ASSERT_FALSE(listed.is_ok());
  EXPECT_EQ(listed.message(), all.message());
  // A read bounded to segment 2's time range does not need segment 1.
  SpanQuery late;
  late.start = 20;
  auto spans = engine->spans().fold_query(*s, late, nullptr, kProjectAll);
  ASSERT_TRUE(spans.is_ok()) << spans.message();
  ASSERT_EQ(spans->first.size(), 1u);
  EXPECT_EQ(spans->first[0].span_id, 9u);
}

TEST(SegmentRepair, ReadModelsBuiltWithoutADamagedSegmentAreNotTrusted) {
  Fixture f;
  f.build();
  for (const char* sidecar : {"filter_attrs.dat", "trace_rollup.dat", "bm25.dat", "segment_bloom.dat"}) {
    std::filesystem::remove(f.dir.file(sidecar));
  }
  std::filesystem::remove_all(f.dir.file("filter"));
  std::filesystem::remove_all(f.dir.file("rollup"));
  auto engine = open_engine(f.dir.str());
  flip_middle(f.seg1());  // after recovery: the models are rebuilt without it
  SnapshotPtr s = engine->pin_snapshot().value();
  SpanQuery trace7;
  trace7.trace_id = 7;
  // The filter index now holds only span 9 of trace 7; answering from it
  // would present spans 1, 3 and 4 as absent.
  auto spans = engine->spans().read_spans_query(*s, trace7);
  ASSERT_FALSE(spans.is_ok());
  EXPECT_EQ(spans.message(), "segment 1 unreadable: data file checksum mismatch");
  EXPECT_FALSE(engine->spans().trace_rollup_spans_for_trace_ids(std::vector<uint64_t>{7}, std::nullopt).has_value());
  EXPECT_FALSE(console_sessions(*engine, *s).is_ok());
  // Nor is such a model saved, where a later open would trust it once the
  // segment is repaired.
  ASSERT_TRUE(engine->ingest({record(8, 1, 30)}).is_ok());
  ASSERT_TRUE(engine->flush_memtable().is_ok());
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("filter/catalog.dat")));
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("rollup/catalog.dat")));
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("bm25.dat")));
  engine.reset();

  engine = open_engine(f.dir.str());
  s = engine->pin_snapshot().value();
  auto repaired = engine->spans().read_spans_query(*s, trace7);
  ASSERT_TRUE(repaired.is_ok()) << repaired.message();
  EXPECT_EQ(repaired->size(), 4u);  // spans 1, 3, 4 (2 is deleted) and 9
}

}  // namespace
}  // namespace zr
