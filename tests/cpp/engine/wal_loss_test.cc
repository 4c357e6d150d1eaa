// The engine after wal.log was deleted, cut short or replaced by an older
// copy while manifest.dat survived: new records are numbered above the
// manifest's watermark, so reads, flushes and replays keep them, and the
// loss is reported at ERROR with the missing LSN range.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/coordinator.h"
#include "engine_test_util.h"

namespace zr {
namespace {

using testing_util::record;
using testing_util::TempDir;

std::shared_ptr<WriteCoordinator> open_engine(const TempDir& dir) { return testing_util::open_engine(dir.str()); }

size_t span_count(WriteCoordinator& engine) {
  auto snap = engine.pin_snapshot().value();
  return engine.spans().read_spans_query(*snap, SpanQuery{}).value().size();
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Ten one-event batches (LSNs 1..10), flushed into a segment. Returns the
// log as it was after five batches.
std::string ingest_ten_and_flush(const TempDir& dir) {
  auto engine = open_engine(dir);
  std::string after_five;
  for (uint64_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(engine->ingest({record(1, i, static_cast<int64_t>(100 + i))}).is_ok());
    if (i == 4) after_five = read_bytes(dir.file("wal.log"));
  }
  EXPECT_TRUE(engine->flush_memtable().is_ok());
  return after_five;
}

TEST(WalLoss, NewRecordsStayAboveTheManifestWatermark) {
  struct Case {
    const char* name;
    const char* lost;        // the ERROR line's range
    bool also_drop_state;    // wal.state gone too: only the manifest knows
  } cases[] = {{"deleted", "lost_from=1 lost_to=10", false},
               {"cut by one byte", "lost_from=10 lost_to=10", false},
               {"older copy", "lost_from=6 lost_to=10", false},
               {"deleted with its state file", "lost_from=1 lost_to=10", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string after_five = ingest_ten_and_flush(dir);
    const std::string wal = dir.file("wal.log");
    const std::string name(c.name);
    if (name.starts_with("deleted")) std::filesystem::remove(wal);
    if (name == "cut by one byte") std::filesystem::resize_file(wal, std::filesystem::file_size(wal) - 1);
    if (name == "older copy") write_bytes(wal, after_five);
    if (c.also_drop_state) std::filesystem::remove(dir.file("wal.state"));

    {
      ::testing::internal::CaptureStderr();
      auto engine = open_engine(dir);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("level=ERROR event=\"wal_lost\""), std::string::npos) << err;
      EXPECT_NE(err.find(c.lost), std::string::npos) << err;
      EXPECT_NE(err.find("flushed_through=10 unflushed_lost=0"), std::string::npos) << err;

      auto lsn = engine->ingest({record(2, 1, 500)});
      ASSERT_TRUE(lsn.is_ok()) << lsn.message();
      EXPECT_EQ(lsn.value(), 11u);
      EXPECT_EQ(span_count(*engine), 11u);
    }
    {
      // Replayed after a restart without a flush.
      auto engine = open_engine(dir);
      EXPECT_EQ(engine->memtable_len(), 1u);
      EXPECT_EQ(span_count(*engine), 11u);
      ASSERT_TRUE(engine->flush_memtable().is_ok());
      EXPECT_EQ(engine->current()->manifest()->segments.size(), 2u);
      EXPECT_EQ(engine->current()->memtable_watermark(), 11u);
    }
    auto engine = open_engine(dir);
    EXPECT_EQ(engine->memtable_len(), 0u);
    EXPECT_EQ(span_count(*engine), 11u);
    EXPECT_EQ(engine->ingest({record(3, 1, 600)}).value(), 12u);
  }
}

TEST(WalLoss, IntactLogReportsNothing) {
  TempDir dir;
  ingest_ten_and_flush(dir);
  ::testing::internal::CaptureStderr();
  auto engine = open_engine(dir);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("wal_lost"), std::string::npos) << err;
  EXPECT_EQ(engine->ingest({record(2, 1, 500)}).value(), 11u);
}

// The log is emptied under a live engine that has seen LSNs 1..4, of which
// only 1..2 are in a segment: the two others are counted as lost, and the
// next record still gets LSN 5.
TEST(WalLoss, UnflushedRecordsOfALostLogAreCounted) {
  TempDir dir;
  auto engine = open_engine(dir);
  ASSERT_TRUE(engine->ingest({record(1, 1, 100), record(1, 2, 101)}).is_ok());
  ASSERT_TRUE(engine->flush_memtable().is_ok());
  ASSERT_TRUE(engine->ingest({record(1, 3, 102), record(1, 4, 103)}).is_ok());
  write_bytes(dir.file("wal.log"), "");

  ::testing::internal::CaptureStderr();
  auto lsn = engine->ingest({record(2, 1, 500)});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lsn.is_ok()) << lsn.message();
  EXPECT_EQ(lsn.value(), 5u);
  EXPECT_NE(err.find("level=ERROR event=\"wal_lost\""), std::string::npos) << err;
  EXPECT_NE(err.find("lost_from=1 lost_to=4 flushed_through=2 unflushed_lost=2"), std::string::npos) << err;
}

// Two engines on one directory: the log is deleted, one of them starts a
// new log above the LSNs it knows, the other catches up with it.
TEST(WalLoss, SecondEngineFollowsARestartedLog) {
  TempDir dir;
  auto a = open_engine(dir);
  auto b = open_engine(dir);
  ASSERT_TRUE(a->ingest({record(1, 1, 100), record(1, 2, 101), record(1, 3, 102)}).is_ok());
  ASSERT_TRUE(a->flush_memtable().is_ok());
  std::filesystem::remove(dir.file("wal.log"));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(b->ingest({record(2, 1, 200)}).value(), 4u);
  EXPECT_EQ(span_count(*a), 4u);  // a reads b's record from the new log
  EXPECT_EQ(a->ingest({record(3, 1, 300)}).value(), 5u);
  EXPECT_EQ(span_count(*b), 5u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("event=\"wal_lost\""), std::string::npos) << err;

  a.reset();
  b.reset();
  auto c = open_engine(dir);
  EXPECT_EQ(c->memtable_len(), 2u);
  EXPECT_EQ(span_count(*c), 5u);
}

// A reader's catch-up must notice a log that was cut and grew back to the
// same length with a new frame.
TEST(WalLoss, ReaderNoticesALogRegrownToTheSameLength) {
  TempDir dir;
  auto a = open_engine(dir);
  auto b = open_engine(dir);
  const std::string wal = dir.file("wal.log");
  ASSERT_TRUE(b->ingest({record(2, 1, 500)}).is_ok());
  const uint64_t one_frame = std::filesystem::file_size(wal);
  ASSERT_TRUE(b->ingest({record(2, 2, 501)}).is_ok());
  const uint64_t two_frames = std::filesystem::file_size(wal);
  EXPECT_EQ(span_count(*a), 2u);

  std::filesystem::resize_file(wal, one_frame);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(b->ingest({record(2, 3, 502)}).value(), 3u);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(std::filesystem::file_size(wal), two_frames);
  EXPECT_EQ(span_count(*a), 3u);  // LSN 3 read from the regrown log
}

}  // namespace
}  // namespace zr
