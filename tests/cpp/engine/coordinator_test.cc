// The engine's open, ingest, flush and catch-up paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "util/file_util.h"
#include "engine/coordinator.h"
#include "engine_test_util.h"

namespace zr {
namespace {

using testing_util::record;
using testing_util::TempDir;

std::shared_ptr<WriteCoordinator> open_engine(const TempDir& dir) { return testing_util::open_engine(dir.str()); }

// Makes n records of one trace with consecutive span ids from first_span and timestamps 1000+i, so
// segment timestamp bounds can be predicted.
std::vector<WalRecord> records(uint64_t trace, size_t n, uint64_t first_span = 0) {
  std::vector<WalRecord> out;
  for (size_t i = 0; i < n; ++i) out.push_back(record(trace, first_span + i, static_cast<int64_t>(1000 + i)));
  return out;
}

// Opening creates the segments directory, wal.log, gc.log and vecindex. The manifest starts at
// version 0 and committed tail 0, and both id counters hand out 1 first.
TEST(Coordinator, OpenEmptyDirectory) {
  TempDir dir;
  auto engine = open_engine(dir);
  for (const char* name : {"segments", "wal.log", "gc.log", "vecindex"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  }
  EXPECT_EQ(engine->memtable_len(), 0u);
  EXPECT_EQ(engine->current()->version(), 0u);
  EXPECT_EQ(engine->current()->committed_tail(), 0u);
  EXPECT_EQ(engine->alloc_segment_id(), 1u);
  EXPECT_EQ(engine->alloc_chunk_id(), 1u);
}

// Four threads each take 250 ids. The sorted union must be exactly 1..1000, with no gap and no
// repeat.
TEST(Coordinator, AllocIdsAreConsecutiveAcrossThreads) {
  TempDir dir;
  auto engine = open_engine(dir);
  std::vector<uint64_t> got[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) got[t].push_back(engine->alloc_segment_id());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
}

// seg-5 has a MARK but no DONE, so its .dat and .idx are removed at open. seg-6 has a DONE, so its
// file stays. gc.log is emptied afterwards.
TEST(Coordinator, PendingGcDeletionsAreUnlinkedAtOpen) {
  TempDir dir;
  open_engine(dir).reset();
  for (const char* name : {"segments/seg-5.dat", "segments/seg-5.idx", "segments/seg-6.dat"}) {
    std::ofstream(dir.file(name)) << "x";
  }
  std::ofstream(dir.file("gc.log")) << "MARK 5\nMARK 6\nDONE 6\n";
  open_engine(dir).reset();
  EXPECT_FALSE(std::filesystem::exists(dir.file("segments/seg-5.dat")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("segments/seg-5.idx")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("segments/seg-6.dat")));
  EXPECT_EQ(std::filesystem::file_size(dir.file("gc.log")), 0u);
}

// The three records get LSNs 1..3, ingest returns the last one, and the committed tail rises to
// it.
TEST(Coordinator, IngestAssignsLsnsAndRaisesTail) {
  TempDir dir;
  auto engine = open_engine(dir);
  auto last = engine->ingest(records(1, 3));
  ASSERT_TRUE(last.is_ok());
  EXPECT_EQ(last.value(), 3u);
  EXPECT_EQ(engine->current()->committed_tail(), 3u);
  auto rows = engine->memtable_rows(0, 100);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].lsn, 1u);
  EXPECT_EQ(rows[2].lsn, 3u);
  EXPECT_EQ(engine->ingest({}).value(), 4u);  // an empty batch still consumes one LSN
}

// 4095 rows stay below the flush point. The one-row batch gets LSN 4096 and flushes inside ingest,
// so the watermark is 4096. The first batch spans ts 1000..5094 and the extra row has ts 1000,
// giving min 1000 and max 5094.
TEST(Coordinator, ThresholdFlushInsideIngest) {
  TempDir dir;
  auto engine = open_engine(dir);
  ASSERT_TRUE(engine->ingest(records(1, 4095)).is_ok());
  EXPECT_EQ(engine->current()->manifest()->segments.size(), 0u);
  ASSERT_TRUE(engine->ingest(records(2, 1)).is_ok());
  EXPECT_EQ(engine->memtable_len(), 0u);
  auto m = engine->current()->manifest();
  ASSERT_EQ(m->segments.size(), 1u);
  EXPECT_EQ(m->memtable_watermark, 4096u);
  EXPECT_EQ(m->segments.begin()->second.min_ts, 1000u);
  EXPECT_EQ(m->segments.begin()->second.max_ts, 1000u + 4094u);
}

// With an empty memtable the flush writes no manifest, bumps no version and allocates no segment
// id.
TEST(Coordinator, EmptyFlushCommitsNothing) {
  TempDir dir;
  auto engine = open_engine(dir);
  ASSERT_TRUE(engine->flush_memtable().is_ok());
  EXPECT_EQ(engine->current()->version(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("manifest.dat")));
  EXPECT_EQ(engine->alloc_segment_id(), 1u);  // no id was consumed
}

// While a snapshot is pinned, a flush writes the segment but keeps the rows. After the snapshot is
// released, the next flush evicts them without writing a second segment.
TEST(Coordinator, PinnedReaderKeepsFlushedRowsUntilReleased) {
  TempDir dir;
  auto engine = open_engine(dir);
  ASSERT_TRUE(engine->ingest(records(1, 10)).is_ok());
  auto snap = engine->pin_snapshot();
  ASSERT_TRUE(snap.is_ok());
  ASSERT_TRUE(engine->flush_memtable().is_ok());
  EXPECT_EQ(engine->current()->manifest()->segments.size(), 1u);
  EXPECT_EQ(engine->memtable_len(), 10u);  // the reader may still need them
  // The old snapshot still reads all ten spans from the memtable.
  auto spans = engine->spans().read_spans_query(*snap.value(), SpanQuery{}).value();
  EXPECT_EQ(spans.size(), 10u);
  snap.value().reset();
  ASSERT_TRUE(engine->flush_memtable().is_ok());
  EXPECT_EQ(engine->memtable_len(), 0u);
  EXPECT_EQ(engine->current()->manifest()->segments.size(), 1u);  // nothing written twice
}

// LSNs 1..5 are flushed and the second batch gets 6..8. Reopening replays only 6..8 from the WAL,
// and the query sees 5 rows from the segment plus 3 from the memtable.
TEST(Coordinator, RecoverReplaysUnflushedRowsWithTheirLsns) {
  TempDir dir;
  {
    auto engine = open_engine(dir);
    ASSERT_TRUE(engine->ingest(records(1, 5)).is_ok());
    ASSERT_TRUE(engine->flush_memtable().is_ok());
    ASSERT_TRUE(engine->ingest(records(2, 3)).is_ok());
  }
  auto engine = open_engine(dir);
  auto rows = engine->memtable_rows(0, 100);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].lsn, 6u);
  EXPECT_EQ(rows[2].lsn, 8u);
  EXPECT_EQ(engine->current()->committed_tail(), 8u);
  auto snap = engine->pin_snapshot().value();
  EXPECT_EQ(engine->spans().read_spans_query(*snap, SpanQuery{}).value().size(), 8u);
}

// Engine a picks up b's WAL appends when it pins a snapshot. After b flushes (LSNs 1..4) and
// appends 5..6, a rebuilds from the new manifest and replays, seeing 4+2 rows. a's own next LSN is
// therefore 7.
TEST(Coordinator, SecondEngineCatchesUpWithAppendsAndCommits) {
  TempDir dir;
  auto a = open_engine(dir);
  auto b = open_engine(dir);
  ASSERT_TRUE(b->ingest(records(7, 4)).is_ok());
  {
    auto snap = a->pin_snapshot().value();  // catch-up without a rebuild
    EXPECT_EQ(a->spans().read_spans_query(*snap, SpanQuery{}).value().size(), 4u);
  }
  ASSERT_TRUE(b->flush_memtable().is_ok());
  ASSERT_TRUE(b->ingest(records(8, 2)).is_ok());
  auto snap = a->pin_snapshot().value();  // new manifest: rebuild and replay
  EXPECT_EQ(snap->manifest().segments.size(), 1u);
  EXPECT_EQ(a->spans().read_spans_query(*snap, SpanQuery{}).value().size(), 6u);
  // A writes after B: its LSNs continue B's.
  EXPECT_EQ(a->ingest(records(9, 1)).value(), 7u);
}

}  // namespace
}  // namespace zr
