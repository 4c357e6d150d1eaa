// A log that lost frames (deleted, cut short, replaced by an older copy)
// never hands out an LSN again: the next one follows what the state file or
// the caller knows was assigned, the missing range is reported, and frames
// written afterwards stay readable by a plain frame parser and by later
// opens and refreshes.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cpp/wal/wal_test_util.h"
#include "wal/wal.h"

namespace zr {
namespace {

using namespace testing_util;

class WalLossTest : public ::testing::Test {
 protected:
  Wal open_wal() {
    auto w = Wal::open(log_path(), nullptr);
    EXPECT_TRUE(w.is_ok()) << w.message();
    return std::move(w).value();
  }
  std::string log_path() const { return dir_.file("wal.log"); }
  std::string state_path() const { return dir_.file("wal.state"); }

  // Ten one-record frames (LSNs 1..10), checkpointed at 10. Returns the log
  // as it was after five frames.
  std::string write_ten_and_checkpoint() {
    Wal w = open_wal();
    std::string after_five;
    for (uint64_t i = 0; i < 10; ++i) {
      EXPECT_TRUE(w.append_committed(sample_records(i, 1)).is_ok());
      if (i == 4) after_five = read_all(log_path());
    }
    EXPECT_TRUE(w.checkpoint(10).is_ok());
    return after_five;
  }

  TempDir dir_;
};

TEST_F(WalLossTest, LostLogKeepsLsnsAboveTheCheckpoint) {
  struct Case {
    const char* name;
    uint64_t lost_from;  // first LSN missing afterwards
    uint64_t survivors;  // records still in the log
  } cases[] = {{"deleted", 1, 0}, {"cut by one byte", 10, 9}, {"older copy", 6, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    std::filesystem::remove(state_path());
    const std::string after_five = write_ten_and_checkpoint();
    const uint64_t full = file_size(log_path());
    if (c.lost_from == 1) std::filesystem::remove(log_path());
    if (c.lost_from == 10) truncate_file(log_path(), full - 1);
    if (c.lost_from == 6) write_all(log_path(), after_five);
    const uint64_t left = std::filesystem::exists(log_path()) ? file_size(log_path()) : 0;

    const WalRecord added = sample_record(77);
    {
      Wal w = open_wal();
      EXPECT_EQ(w.next_lsn(), 11u);
      auto loss = w.take_loss();
      ASSERT_TRUE(loss.has_value());
      EXPECT_EQ(loss->lost_from, c.lost_from);
      EXPECT_EQ(loss->lost_to, 10u);
      EXPECT_EQ(loss->log_bytes, left);
      EXPECT_EQ(loss->expected_bytes, full);
      EXPECT_FALSE(w.take_loss().has_value());  // reported once
      auto r = w.append_committed(std::vector<WalRecord>{added});
      ASSERT_TRUE(r.is_ok()) << r.message();
      EXPECT_EQ(r.value(), 11u);
    }
    // The frame carries its LSN in its own header: a plain parse reads it.
    ParsedFrames parsed = parse_frames_with_consumed(read_all(log_path()));
    ASSERT_EQ(parsed.frames.size(), c.survivors + 1);
    EXPECT_EQ(parsed.frames.back().first_lsn, 11u);
    EXPECT_EQ(parsed.consumed, file_size(log_path()));  // the torn frame was cut off

    Wal w = open_wal();
    EXPECT_EQ(w.next_lsn(), 12u);
    EXPECT_FALSE(w.take_loss().has_value());
    auto replayed = w.replay_after(10);
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(replayed[0].first, 11u);
    EXPECT_EQ(replayed[0].second, added);
    auto all = w.replay_after(0);
    ASSERT_EQ(all.size(), c.survivors + 1);
    for (uint64_t i = 0; i < c.survivors; ++i) EXPECT_EQ(all[i], (LsnRecord{i + 1, sample_record(i)}));
  }
}

// The state file of the lost log names a base inside what is now new data:
// it is rewritten before the first new frame, so an open after a crash that
// left no checkpoint still finds every new frame.
TEST_F(WalLossTest, StaleStateNeverStartsAnOpenInsideNewFrames) {
  write_ten_and_checkpoint();
  const uint64_t old_base = load_wal_state(state_path())->base;
  std::filesystem::remove(log_path());
  std::vector<WalRecord> added;
  {
    Wal w = open_wal();
    while (w.tail() <= old_base + 100) {
      added.push_back(sample_record(100 + added.size()));
      ASSERT_TRUE(w.append_committed(std::span<const WalRecord>(&added.back(), 1)).is_ok());
    }
  }
  EXPECT_EQ(load_wal_state(state_path()), (WalState{0, 0, 11}));
  Wal w = open_wal();
  EXPECT_EQ(w.next_lsn(), 11 + added.size());
  auto replayed = w.replay_after(10);
  ASSERT_EQ(replayed.size(), added.size());
  for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(replayed[i], (LsnRecord{11 + i, added[i]}));
}

TEST_F(WalLossTest, RaiseNextLsnKeepsNewRecordsAboveTheCallersWatermark) {
  {
    // No state file, no log: only the caller (the manifest) knows LSNs 1..10.
    Wal w = open_wal();
    w.raise_next_lsn(10);
    EXPECT_EQ(w.next_lsn(), 11u);
    auto loss = w.take_loss();
    ASSERT_TRUE(loss.has_value());
    EXPECT_EQ(loss->lost_from, 1u);
    EXPECT_EQ(loss->lost_to, 10u);
    w.raise_next_lsn(4);  // lower: nothing changes, nothing is lost
    EXPECT_EQ(w.next_lsn(), 11u);
    EXPECT_FALSE(w.take_loss().has_value());
    EXPECT_EQ(w.append_committed(sample_records(0, 2)).value(), 12u);
  }
  Wal w = open_wal();
  EXPECT_EQ(w.next_lsn(), 13u);
  w.raise_next_lsn(12);  // the log holds 12 itself
  EXPECT_EQ(w.next_lsn(), 13u);
  EXPECT_FALSE(w.take_loss().has_value());
}

// Another process finds the log deleted and starts a new one above the LSNs
// it knows; a process still holding the old file catches up with the new
// one and appends to it, not to the deleted file.
TEST_F(WalLossTest, RefreshFollowsALogRestartedAtAHigherLsn) {
  Wal a = open_wal();
  ASSERT_TRUE(a.append_committed(sample_records(0, 3)).is_ok());
  std::filesystem::remove(log_path());

  Wal b = open_wal();
  b.raise_next_lsn(3);
  ASSERT_EQ(b.append_committed(sample_records(10, 2)).value(), 5u);

  WalRefresh r = a.refresh_from_disk_after(3);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0], (LsnRecord{4, sample_record(10)}));
  EXPECT_EQ(r.last_lsn, 5u);
  EXPECT_FALSE(a.take_loss().has_value());  // b continued above a's LSNs
  EXPECT_EQ(a.append_committed(sample_records(20, 1)).value(), 6u);
  EXPECT_EQ(b.refresh_from_disk(), 6u);

  // Deleted and nobody wrote a new one yet: the refresh creates it, keeps
  // the LSNs and reports the ones that vanished.
  std::filesystem::remove(log_path());
  EXPECT_EQ(a.refresh_from_disk_after(6).last_lsn, 6u);
  auto loss = a.take_loss();
  ASSERT_TRUE(loss.has_value());
  EXPECT_EQ(loss->lost_from, 1u);
  EXPECT_EQ(loss->lost_to, 6u);
  EXPECT_EQ(a.append_committed(sample_records(30, 1)).value(), 7u);
  auto frames = parse_frames_with_consumed(read_all(log_path())).frames;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first_lsn, 7u);
}

TEST_F(WalLossTest, AppendRefusesAFileThatWasReplacedUnderIt) {
  Wal w = open_wal();
  ASSERT_TRUE(w.append_committed(sample_records(0, 1)).is_ok());
  std::filesystem::remove(log_path());
  auto r = w.append_committed(sample_records(1, 1));
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(r.message().find("deleted or replaced"), std::string::npos) << r.message();
  EXPECT_EQ(w.next_lsn(), 2u);
}

// The log is cut and written again back to the same length: a reader whose
// tail matches the length still notices that its last frame was replaced.
TEST_F(WalLossTest, RefreshNoticesALogRegrownToTheSameLength) {
  Wal writer = open_wal();
  Wal reader = open_wal();
  ASSERT_TRUE(writer.append_committed(sample_records(0, 1)).is_ok());
  const uint64_t one_frame = writer.tail();
  ASSERT_TRUE(writer.append_committed(sample_records(2, 1)).is_ok());
  EXPECT_EQ(reader.refresh_from_disk(), 2u);

  truncate_file(log_path(), one_frame);
  EXPECT_EQ(writer.refresh_from_disk(), 2u);  // LSN 2 is gone but not reused
  ASSERT_TRUE(writer.take_loss().has_value());
  ASSERT_EQ(writer.append_committed(sample_records(4, 1)).value(), 3u);
  ASSERT_EQ(writer.tail(), reader.tail());  // same length as before the cut

  WalRefresh r = reader.refresh_from_disk_after(2);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0], (LsnRecord{3, sample_record(4)}));
  EXPECT_EQ(reader.next_lsn(), 4u);
  EXPECT_FALSE(reader.take_loss().has_value());
}

}  // namespace
}  // namespace zr
