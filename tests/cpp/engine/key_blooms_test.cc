// Key blooms that follow the segments: each segment's bloom file is written
// with it, loaded at the next open (after a crash too), rebuilt for its
// segment alone when missing or damaged, removed with the segment; the
// single file of earlier versions still serves or is silently replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "engine/coordinator.h"
#include "engine_test_util.h"
#include "sidecars/key_bloom_file.h"
#include "sidecars/segment_bloom_file.h"
#include "tests/cpp/util/fault_file_system.h"
#include "util/file_util.h"

namespace zr {
namespace {

using testing_util::FaultFileSystem;
using testing_util::FaultOp;
using testing_util::FaultRule;
using testing_util::record;
using testing_util::TempDir;

constexpr uint64_t kSpansPerTrace = 20;

std::shared_ptr<WriteCoordinator> open_on(const TempDir& dir, FileSystem* fs = nullptr) {
  auto engine = WriteCoordinator::open_durable_inner(dir.str(), std::chrono::seconds(5), fs);
  EXPECT_TRUE(engine.is_ok()) << engine.message();
  if (!engine.is_ok()) return nullptr;
  EXPECT_TRUE(engine.value()->recover().is_ok());
  return engine.value();
}

// Trace t's spans 0..19 as one segment.
void add_segment(WriteCoordinator& engine, uint64_t trace) {
  std::vector<WalRecord> batch;
  for (uint64_t s = 0; s < kSpansPerTrace; ++s) batch.push_back(record(trace, s, static_cast<int64_t>(trace * 100 + s)));
  ASSERT_TRUE(engine.ingest(std::move(batch)).is_ok());
  ASSERT_TRUE(engine.flush_memtable().is_ok());
}

std::vector<SegmentId> live_ids(WriteCoordinator& engine) {
  std::vector<SegmentId> ids;
  for (const auto& [id, entry] : engine.current()->manifest()->segments) ids.push_back(id);
  return ids;
}

std::string bloom_path(const TempDir& dir, SegmentId id) { return dir.file("segments/" + key_bloom_file_name(id)); }

// The folded spans of `keys` and what the read cost (a rebuild included).
std::pair<std::vector<SpanKey>, FoldReadStats> fold_keys(WriteCoordinator& engine, std::vector<SpanKey> keys) {
  SnapshotPtr s = engine.pin_snapshot().value();
  auto folded = engine.spans().fold_query(*s, SpanQuery{}, &keys, kProjectAll);
  EXPECT_TRUE(folded.is_ok()) << folded.message();
  std::vector<SpanKey> got;
  if (!folded.is_ok()) return {got, {}};
  for (const FoldedSpan& sp : folded->first) got.push_back(sp.key());
  return {got, folded->second};
}

// Every span of traces 1..n is found, each through the blooms.
void expect_every_span_found(WriteCoordinator& engine, uint64_t traces) {
  for (uint64_t t = 1; t <= traces; ++t) {
    for (uint64_t s = 0; s < kSpansPerTrace; s += 7) {
      auto [got, stats] = fold_keys(engine, {{t, s}});
      EXPECT_EQ(got, (std::vector<SpanKey>{{t, s}})) << t << "/" << s;
    }
  }
}

TEST(KeyBlooms, EachSegmentGetsItsBloomFileAndARestartReadsNoSegmentForThem) {
  TempDir dir;
  auto engine = open_on(dir);
  for (uint64_t t = 1; t <= 3; ++t) add_segment(*engine, t);
  ManifestPtr m = engine->current()->manifest();
  ASSERT_EQ(m->segments.size(), 3u);
  for (const auto& [id, entry] : m->segments) {
    Result<std::string> bytes = read_file(bloom_path(dir, id));
    ASSERT_TRUE(bytes.is_ok()) << bytes.message();
    ASSERT_TRUE(entry.origin.has_value());
    auto bloom = decode_key_bloom_file(*bytes, id, BloomDataIdentity{entry.origin->data_len, entry.origin->data_crc});
    ASSERT_TRUE(bloom.is_ok()) << bloom.message();
    EXPECT_EQ(bloom->words(), engine->key_blooms().get(id)->words());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("segment_bloom.dat")));

  engine.reset();
  engine = open_on(dir);
  auto [got, stats] = fold_keys(*engine, {{2, 5}});
  EXPECT_EQ(got, (std::vector<SpanKey>{{2, 5}}));
  EXPECT_EQ(stats.scanned_segments, 1u);  // trace 2's segment; the blooms skip the others
  KeyBlooms::Counters c = engine->key_blooms().counters();
  EXPECT_EQ(c.files_loaded, 3u);
  EXPECT_EQ(c.segments_rebuilt, 0u);
  EXPECT_EQ(c.files_damaged, 0u);
}

TEST(KeyBlooms, AMissingOrDamagedFileIsRebuiltForItsSegmentAlone) {
  struct Case {
    const char* name;
    bool counts_as_damage;
    void (*harm)(const TempDir& dir, SegmentId victim, SegmentId other);
  };
  const Case cases[] = {
      {"missing", false, [](const TempDir& d, SegmentId v, SegmentId) { std::filesystem::remove(bloom_path(d, v)); }},
      {"one byte flipped", true,
       [](const TempDir& d, SegmentId v, SegmentId) {
         std::string b = read_file(bloom_path(d, v)).value();
         b[50] ^= 0x04;
         ASSERT_TRUE(write_file_atomic(bloom_path(d, v), b).is_ok());
       }},
      {"cut short", true,
       [](const TempDir& d, SegmentId v, SegmentId) {
         std::filesystem::resize_file(bloom_path(d, v), std::filesystem::file_size(bloom_path(d, v)) - 9);
       }},
      {"empty", true,
       [](const TempDir& d, SegmentId v, SegmentId) { std::filesystem::resize_file(bloom_path(d, v), 0); }},
      {"another segment's file", true,
       [](const TempDir& d, SegmentId v, SegmentId o) {
         std::filesystem::copy_file(bloom_path(d, o), bloom_path(d, v),
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      // Sealed and well formed, but built for other bytes under this id
      // (a segment whose commit was lost): it would rule out this one's keys.
      {"another data file of the same id", true,
       [](const TempDir& d, SegmentId v, SegmentId) {
         KeyBloom foreign = KeyBloom::build(std::vector<SpanKey>{{99, 1}});
         ASSERT_TRUE(
             write_file_atomic(bloom_path(d, v), encode_key_bloom_file(v, BloomDataIdentity{64, 7}, foreign)).is_ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = open_on(dir);
    for (uint64_t t = 1; t <= 3; ++t) add_segment(*engine, t);
    const std::vector<SegmentId> ids = live_ids(*engine);
    engine.reset();
    c.harm(dir, ids[1], ids[0]);

    engine = open_on(dir);
    auto [got, stats] = fold_keys(*engine, {{1, 3}});
    EXPECT_EQ(got, (std::vector<SpanKey>{{1, 3}}));
    EXPECT_EQ(stats.scanned_segments, 2u);  // the rebuild of the victim, then trace 1's segment
    KeyBlooms::Counters counted = engine->key_blooms().counters();
    EXPECT_EQ(counted.segments_rebuilt, 1u);
    EXPECT_EQ(counted.files_loaded, 2u);
    EXPECT_EQ(counted.files_damaged, c.counts_as_damage ? 1u : 0u);
    // The victim's file is whole again, and its bloom finds its spans.
    ManifestPtr m = engine->current()->manifest();
    const SegmentOrigin& origin = *m->segments.at(ids[1]).origin;
    EXPECT_TRUE(decode_key_bloom_file(read_file(bloom_path(dir, ids[1])).value(), ids[1],
                                      BloomDataIdentity{origin.data_len, origin.data_crc})
                    .is_ok());
    auto [second, second_stats] = fold_keys(*engine, {{2, 4}});
    EXPECT_EQ(second, (std::vector<SpanKey>{{2, 4}}));
    EXPECT_EQ(second_stats.scanned_segments, 1u);
    expect_every_span_found(*engine, 3);

    engine.reset();
    engine = open_on(dir);
    (void)fold_keys(*engine, {{3, 0}});
    EXPECT_EQ(engine->key_blooms().counters().segments_rebuilt, 0u);
  }
}

TEST(KeyBlooms, TheSingleFileOfEarlierVersionsServesOrIsSilentlyReplaced) {
  struct Case {
    const char* name;
    uint64_t version_shift;  // 0: the file describes the manifest
    uint64_t rebuilt;
  };
  const Case cases[] = {{"describes the manifest", 0, 0}, {"describes an older manifest", 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = open_on(dir);
    for (uint64_t t = 1; t <= 3; ++t) add_segment(*engine, t);
    Manifest m = *engine->current()->manifest();
    std::map<SegmentId, KeyBloom> blooms;
    for (const auto& [id, entry] : m.segments) blooms.emplace(id, *engine->key_blooms().get(id));
    engine.reset();
    // The layout of earlier versions: one file, no per-segment files.
    for (const auto& [id, entry] : m.segments) std::filesystem::remove(bloom_path(dir, id));
    ASSERT_TRUE(save_seg_key_bloom_cache(dir.file("segment_bloom.dat"), m.version - c.version_shift,
                                         m.memtable_watermark, m, blooms)
                    .is_ok());

    engine = open_on(dir);
    auto [got, stats] = fold_keys(*engine, {{3, 1}});
    EXPECT_EQ(got, (std::vector<SpanKey>{{3, 1}}));
    EXPECT_EQ(stats.scanned_segments, 1u + c.rebuilt);
    EXPECT_EQ(engine->key_blooms().counters().segments_rebuilt, c.rebuilt);
    EXPECT_EQ(engine->key_blooms().size(), 3u);
    expect_every_span_found(*engine, 3);
    // A rebuild that gave every segment its file retires the old one at
    // once; blooms taken from it wait for the next write to get theirs.
    EXPECT_EQ(std::filesystem::exists(dir.file("segment_bloom.dat")), c.rebuilt == 0);

    // The next write gives every segment its own file; the old one goes.
    add_segment(*engine, 4);
    for (SegmentId id : live_ids(*engine)) EXPECT_TRUE(std::filesystem::exists(bloom_path(dir, id))) << id;
    EXPECT_FALSE(std::filesystem::exists(dir.file("segment_bloom.dat")));
    engine.reset();
    engine = open_on(dir);
    expect_every_span_found(*engine, 4);
    EXPECT_EQ(engine->key_blooms().counters().segments_rebuilt, 0u);
  }
}

TEST(KeyBlooms, ABloomFileGoesWithItsSegmentsDataFile) {
  struct Case {
    const char* name;
    bool named_by_gc_log;  // a removal that was cut short, finished at open
    bool gone_at_open;     // otherwise gone after the first save
  };
  const Case cases[] = {{"a segment the GC log names", true, true},
                        {"a data file already removed", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = open_on(dir);
    add_segment(*engine, 1);
    const SegmentId live = live_ids(*engine).front();
    engine.reset();
    const SegmentId gone = live + 40;
    ASSERT_TRUE(write_file_atomic(bloom_path(dir, gone), encode_key_bloom_file(gone, std::nullopt,
                                                                               KeyBloom::build(std::vector<SpanKey>{{5, 5}})))
                    .is_ok());
    if (c.named_by_gc_log) {
      std::ofstream(dir.file("segments/seg-" + std::to_string(gone) + ".dat")) << "x";
      std::ofstream(dir.file("gc.log")) << "MARK " << gone << "\n";
    }
    engine = open_on(dir);
    EXPECT_EQ(std::filesystem::exists(bloom_path(dir, gone)), !c.gone_at_open);
    add_segment(*engine, 2);
    EXPECT_FALSE(std::filesystem::exists(bloom_path(dir, gone)));
    for (SegmentId id : live_ids(*engine)) EXPECT_TRUE(std::filesystem::exists(bloom_path(dir, id))) << id;
    EXPECT_TRUE(std::filesystem::exists(bloom_path(dir, live)));
  }
}

TEST(KeyBlooms, AFailedBloomWriteIsRetriedOrCostsOneSegmentReadAtTheNextOpen) {
  TempDir dir;
  FaultFileSystem fs;
  auto engine = open_on(dir, &fs);
  add_segment(*engine, 1);
  // A host flush saves the bloom after the commit and again with the
  // read-model parts: both writes fail.
  int rule = fs.add_fault({FaultOp::kWrite, ".bloom", "", 0, 2, ENOSPC, false});
  add_segment(*engine, 2);  // the flush itself succeeds
  EXPECT_EQ(fs.hits(rule), 2);
  std::vector<SegmentId> ids = live_ids(*engine);
  EXPECT_FALSE(std::filesystem::exists(bloom_path(dir, ids[1])));
  add_segment(*engine, 3);  // the next save writes it
  EXPECT_TRUE(std::filesystem::exists(bloom_path(dir, ids[1])));

  rule = fs.add_fault({FaultOp::kWrite, ".bloom", "", 0, 2, ENOSPC, false});
  add_segment(*engine, 4);
  EXPECT_EQ(fs.hits(rule), 2);
  ids = live_ids(*engine);
  EXPECT_FALSE(std::filesystem::exists(bloom_path(dir, ids[3])));
  engine.reset();  // no save after the failed one

  engine = open_on(dir, &fs);
  auto [got, stats] = fold_keys(*engine, {{3, 2}});
  EXPECT_EQ(got, (std::vector<SpanKey>{{3, 2}}));
  EXPECT_EQ(stats.scanned_segments, 2u);
  EXPECT_EQ(engine->key_blooms().counters().segments_rebuilt, 1u);
  EXPECT_EQ(engine->key_blooms().counters().files_loaded, 3u);
  EXPECT_TRUE(std::filesystem::exists(bloom_path(dir, ids[3])));
  expect_every_span_found(*engine, 4);
}

TEST(KeyBlooms, APowerLossLosesAtMostTheNewestBloomFile) {
  TempDir dir;
  FaultFileSystem fs;
  auto engine = open_on(dir, &fs);
  for (uint64_t t = 1; t <= 4; ++t) add_segment(*engine, t);
  fs.crash();
  engine.reset();
  fs.reboot();
  engine = open_on(dir, &fs);
  ASSERT_EQ(engine->current()->manifest()->segments.size(), 4u);
  expect_every_span_found(*engine, 4);
  // Each segment's publication synced the directory, making the previous
  // segment's bloom durable; the newest one's rename may be undone.
  EXPECT_EQ(engine->key_blooms().counters().segments_rebuilt, 1u);
  EXPECT_EQ(engine->key_blooms().counters().files_damaged, 0u);
}

TEST(KeyBlooms, ARebuildThatCannotSaveIsNotRetriedForTheSameManifest) {
  TempDir dir;
  FaultFileSystem fs;
  auto engine = open_on(dir, &fs);
  for (uint64_t t = 1; t <= 2; ++t) add_segment(*engine, t);
  const std::vector<SegmentId> ids = live_ids(*engine);
  engine.reset();
  std::filesystem::remove(bloom_path(dir, ids[1]));
  fs.add_fault({FaultOp::kWrite, ".bloom", "", 0, -1, EIO, false});

  engine = open_on(dir, &fs);
  auto [got, stats] = fold_keys(*engine, {{1, 0}});
  EXPECT_EQ(got, (std::vector<SpanKey>{{1, 0}}));
  EXPECT_EQ(stats.scanned_segments, 3u);  // the failed rebuild, trace 1's segment, the one without a bloom
  EXPECT_FALSE(engine->key_blooms().get(ids[1]).has_value());
  auto [again, again_stats] = fold_keys(*engine, {{1, 0}});
  EXPECT_EQ(again, (std::vector<SpanKey>{{1, 0}}));
  EXPECT_EQ(again_stats.scanned_segments, 2u);  // no second rebuild
  EXPECT_EQ(engine->key_blooms().counters().segments_rebuilt, 0u);
}

}  // namespace
}  // namespace zr
