// Wal on real files: LSN assignment, append and replay across reopen, torn
// and corrupt frames found at open, checkpoints and the state file, and
// catching up with frames appended by another writer (another Wal object, and
// another process that dies in the middle of a frame).
#include "wal/wal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/cpp/wal/wal_test_util.h"
#include "util/crc32.h"

namespace zr {
namespace {

using namespace testing_util;

// Returns 0 on failure, which lets the caller's comparison go on; the failure itself is already
// recorded.
uint64_t ok_lsn(Result<uint64_t> r) {
  EXPECT_TRUE(r.is_ok()) << r.message();
  return r.is_ok() ? r.value() : 0;
}

class WalTest : public ::testing::Test {
 protected:
  Wal open_wal(FileSystem* fs = nullptr) {
    auto w = Wal::open(log_path(), fs);
    EXPECT_TRUE(w.is_ok()) << w.message();
    return std::move(w).value();
  }
  std::string log_path() const { return dir_.file("wal.log"); }
  std::string state_path() const { return dir_.file("wal.state"); }

  // Appends frames of the given sizes starting at record index `first`;
  // returns the records in LSN order.
  std::vector<WalRecord> append_frames(Wal& w, std::initializer_list<size_t> sizes, uint64_t first = 0) {
    std::vector<WalRecord> all;
    for (size_t n : sizes) {
      auto batch = sample_records(first, n);
      // Moves the index on so that consecutive batches get distinct sample records.
      first += n;
      auto r = w.append_committed(batch);
      EXPECT_TRUE(r.is_ok()) << r.message();
      all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
  }

  // Checks that the replayed LSNs are consecutive from `first_lsn` and that each record matches.
  static void expect_replay(const std::vector<LsnRecord>& got, uint64_t first_lsn, const std::vector<WalRecord>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, first_lsn + i);
      EXPECT_EQ(got[i].second, want[i]) << "record " << i;
    }
  }

  TempDir dir_;
};

TEST_F(WalTest, NewLogAssignsLsnsFromOne) {
  Wal w = open_wal();
  EXPECT_EQ(w.tail(), 0u);
  EXPECT_EQ(w.next_lsn(), 1u);
  EXPECT_EQ(w.state_path(), state_path());
  auto a = sample_records(0, 3);
  auto r = w.append_committed(a);
  ASSERT_TRUE(r.is_ok());
  // `append_committed` returns the last LSN of the batch: three records starting at LSN 1 end at
  // 3, and the next two end at 5.
  EXPECT_EQ(*r, 3u);
  auto b = sample_records(3, 2);
  EXPECT_EQ(ok_lsn(w.append_committed(b)), 5u);
  EXPECT_EQ(w.tail(), file_size(log_path()));
  expect_replay(w.replay_after(0), 1, sample_records(0, 5));
  expect_replay(w.replay_after(3), 4, b);
  EXPECT_TRUE(w.replay_after(5).empty());
  EXPECT_TRUE(w.replay_after(100).empty());
}

TEST_F(WalTest, EmptyBatchConsumesOneLsn) {
  Wal w = open_wal();
  append_frames(w, {4});
  ASSERT_EQ(w.next_lsn(), 5u);
  // An empty batch still writes a frame and takes LSN 5. The reopen below reports next LSN 7,
  // which shows that this frame is durable.
  EXPECT_EQ(ok_lsn(w.append_committed({})), 5u);
  EXPECT_EQ(w.next_lsn(), 6u);
  EXPECT_EQ(ok_lsn(w.append_committed(sample_records(9, 1))), 6u);
  Wal again = open_wal();
  EXPECT_EQ(again.next_lsn(), 7u);
  auto replay = again.replay_after(4);
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0].first, 6u);
}

TEST_F(WalTest, ReopenReplaysEverything) {
  std::vector<WalRecord> all;
  {
    Wal w = open_wal();
    all = append_frames(w, {3, 1, 5});
  }
  Wal w = open_wal();
  // The frames hold 3 + 1 + 5 = 9 records, so the next LSN is 10.
  EXPECT_EQ(w.next_lsn(), 10u);
  EXPECT_EQ(w.tail(), file_size(log_path()));
  expect_replay(w.replay_after(0), 1, all);
}

// A crash in the middle of an append leaves a partial last frame: only that
// frame is lost, and the next append goes exactly where it began.
TEST_F(WalTest, TornLastFrameIsDroppedAndOverwritten) {
  uint64_t end_of_second = 0;
  uint64_t full = 0;
  std::vector<WalRecord> kept;
  {
    Wal w = open_wal();
    kept = append_frames(w, {2, 3});
    end_of_second = w.tail();
    append_frames(w, {4}, 100);
    full = w.tail();
  }
  const std::string original = read_all(log_path());
  // The cuts are: 1 byte of the header, 11 bytes (one byte short of the 12-byte header), the bare
  // header, a cut inside the payload, a complete payload without its CRC and commit byte, and
  // everything except the commit byte.
  for (uint64_t cut : {end_of_second + 1, end_of_second + 11, end_of_second + 12, end_of_second + 40, full - 5,
                       full - 1}) {
    SCOPED_TRACE(numbered("cut at ", cut));
    write_all(log_path(), original.substr(0, cut));
    {
      Wal w = open_wal();
      EXPECT_EQ(w.tail(), end_of_second);
      // The two surviving frames hold 2 + 3 = 5 records, so the torn frame's LSNs are given out
      // again starting at 6, and the new two-record batch ends at 7.
      EXPECT_EQ(w.next_lsn(), 6u);
      expect_replay(w.replay_after(0), 1, kept);
      auto fresh = sample_records(200, 2);
      auto r = w.append_committed(fresh);
      ASSERT_TRUE(r.is_ok()) << r.message();
      EXPECT_EQ(*r, 7u);
      // The file ending exactly at the tail shows that the torn bytes did not stay in front of the
      // new frame.
      EXPECT_EQ(file_size(log_path()), w.tail());
    }
    Wal w = open_wal();
    auto want = kept;
    for (auto& rec : sample_records(200, 2)) want.push_back(rec);
    expect_replay(w.replay_after(0), 1, want);
  }
}

TEST_F(WalTest, UncommittedLastFrameIsCutBeforeTheNextAppend) {
  std::vector<WalRecord> kept;
  {
    Wal w = open_wal();
    kept = append_frames(w, {2});
    append_frames(w, {2}, 50);
  }
  std::string bytes = read_all(log_path());
  bytes.back() = '\0';  // the commit byte never reached the disk
  write_all(log_path(), bytes);
  {
    Wal w = open_wal();
    // The frame without its commit byte is not counted, so its LSNs 3 and 4 are given out again.
    EXPECT_EQ(w.next_lsn(), 3u);
    EXPECT_EQ(ok_lsn(w.append_committed(sample_records(60, 1))), 3u);
  }
  Wal w = open_wal();
  kept.push_back(sample_record(60));
  expect_replay(w.replay_after(0), 1, kept);
}

TEST_F(WalTest, CorruptByteEndsReplayAtTheDamagedFrame) {
  std::vector<WalRecord> first;
  uint64_t end_of_first = 0;
  {
    Wal w = open_wal();
    first = append_frames(w, {3});
    end_of_first = w.tail();
    append_frames(w, {3, 3}, 10);
  }
  std::string bytes = read_all(log_path());
  bytes[end_of_first + 30] ^= 0x04;  // inside the second frame's payload
  write_all(log_path(), bytes);
  Wal w = open_wal();
  // The third frame is intact but is never reached; the next LSN is 4, after the three records of
  // the first frame.
  EXPECT_EQ(w.tail(), end_of_first);
  EXPECT_EQ(w.next_lsn(), 4u);
  expect_replay(w.replay_after(0), 1, first);
}

TEST_F(WalTest, CheckpointMustMatchTheCommittedTail) {
  Wal w = open_wal();
  append_frames(w, {8});
  ASSERT_EQ(w.next_lsn(), 9u);
  Status st = w.checkpoint(7);
  ASSERT_FALSE(st.is_ok());
  // Only 8, the last committed LSN, matches. Both 7 here and 9 below are refused, and neither
  // writes a state file or a temporary file.
  EXPECT_EQ(st.message(), "WAL checkpoint must match committed tail");
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("wal.state.tmp")));
  EXPECT_EQ(w.checkpoint_lsn(), 0u);
  EXPECT_FALSE(w.checkpoint(9).is_ok());
}

TEST_F(WalTest, CheckpointMovesWhereOpenStartsReading) {
  std::vector<WalRecord> before, after;
  uint64_t base = 0;
  {
    Wal w = open_wal();
    before = append_frames(w, {2, 2});
    ASSERT_TRUE(w.checkpoint(4).is_ok());
    base = w.tail();
    EXPECT_EQ(w.base(), base);
    EXPECT_EQ(w.checkpoint_lsn(), 4u);
    after = append_frames(w, {3}, 20);
  }
  EXPECT_EQ(file_size(state_path()), 40u);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("wal.state.tmp")));
  // The state records the base, checkpoint LSN 4 and next LSN 5 as they were at the checkpoint,
  // even though three records were appended afterwards.
  EXPECT_EQ(load_wal_state(state_path()), (WalState{base, 4, 5}));
  {
    Wal w = open_wal();
    EXPECT_EQ(w.base(), base);
    EXPECT_EQ(w.checkpoint_lsn(), 4u);
    // Open starts at the base and scans the frame after it: 5 + 3 = next LSN 8.
    EXPECT_EQ(w.next_lsn(), 8u);
    expect_replay(w.replay_after(4), 5, after);
    // Asking for records older than the checkpoint reads from the start.
    auto all = before;
    all.insert(all.end(), after.begin(), after.end());
    // Replay from LSN 1 returns LSNs 2..7, reading past the base from the start of the log.
    expect_replay(w.replay_after(1), 2, std::vector<WalRecord>(all.begin() + 1, all.end()));
  }
  // Damage before the base is never read by open or by a replay from the base.
  std::string bytes = read_all(log_path());
  // Byte 20 lies inside the first frame, well before the base.
  bytes[20] ^= 0x01;
  write_all(log_path(), bytes);
  Wal w = open_wal();
  EXPECT_EQ(w.tail(), file_size(log_path()));
  EXPECT_EQ(w.next_lsn(), 8u);
  expect_replay(w.replay_after(4), 5, after);
}

TEST_F(WalTest, InvalidStateFilesAreIgnored) {
  std::vector<WalRecord> all;
  {
    Wal w = open_wal();
    all = append_frames(w, {2, 3});
    ASSERT_TRUE(w.checkpoint(5).is_ok());
  }
  const std::string good = read_all(state_path());
  std::string v2 = good;
  v2[8] = 2;
  v2.resize(36);
  const uint32_t c = crc32(v2);
  // Appends the recomputed CRC low byte first, so only the version is wrong.
  for (int i = 0; i < 4; ++i) v2.push_back(static_cast<char>(c >> (8 * i)));
  // The base is one byte past the end of the log.
  const std::string beyond = encode_wal_state(WalState{file_size(log_path()) + 1, 5, 6});
  const std::pair<const char*, std::string> cases[] = {
      {"41 bytes", good + "x"}, {"version 2", v2}, {"base beyond the log", beyond}, {"empty", ""}};
  for (const auto& [name, state] : cases) {
    SCOPED_TRACE(name);
    write_all(state_path(), state);
    Wal w = open_wal();
    EXPECT_EQ(w.base(), 0u);
    EXPECT_EQ(w.checkpoint_lsn(), 0u);
    // Each invalid state falls back to base 0 and a full scan of the log, which finds all five
    // records.
    EXPECT_EQ(w.next_lsn(), 6u);
    expect_replay(w.replay_after(0), 1, all);
  }
  write_all(state_path(), good);
  // With the valid state restored, the base is the log end, because the checkpoint was taken at
  // the tail.
  EXPECT_EQ(open_wal().base(), file_size(log_path()));
}

TEST_F(WalTest, RefreshPicksUpAnotherWritersFrames) {
  Wal reader = open_wal();
  Wal writer = open_wal();
  auto mine = append_frames(writer, {2});
  WalRefresh r1 = reader.refresh_from_disk_after(0);
  EXPECT_EQ(r1.last_lsn, 2u);
  expect_replay(r1.records, 1, mine);

  auto two_frames = append_frames(writer, {3, 2}, 10);
  // `two_frames` holds LSNs 3..7; asking after 3 skips its first record.
  WalRefresh r2 = reader.refresh_from_disk_after(3);
  EXPECT_EQ(r2.last_lsn, 7u);
  expect_replay(r2.records, 4, std::vector<WalRecord>(two_frames.begin() + 1, two_frames.end()));
  EXPECT_EQ(reader.tail(), writer.tail());
  EXPECT_EQ(reader.next_lsn(), 8u);

  WalRefresh r3 = reader.refresh_from_disk_after(0);
  EXPECT_EQ(r3.last_lsn, 7u);
  // Records come only from frames read since the last refresh, so asking again from 0 returns
  // nothing, while `last_lsn` still reports 7.
  EXPECT_TRUE(r3.records.empty());
  EXPECT_EQ(reader.refresh_from_disk(), 7u);
  // After catching up the former reader can append at the shared end.
  EXPECT_EQ(ok_lsn(reader.append_committed(sample_records(30, 1))), 8u);
  // The writer now sees the reader's frame as LSN 8.
  EXPECT_EQ(writer.refresh_from_disk(), 8u);
}

TEST_F(WalTest, RefreshIgnoresAFrameStillBeingWritten) {
  Wal reader = open_wal();
  std::string frame;
  ASSERT_TRUE(encode_frame_into(1, sample_records(0, 2), frame));
  // Writes all but the last 3 bytes of the frame; the incomplete frame is not consumed and the
  // tail stays at 0.
  write_all(log_path(), frame.substr(0, frame.size() - 3));
  EXPECT_EQ(reader.refresh_from_disk_after(0).records.size(), 0u);
  EXPECT_EQ(reader.tail(), 0u);
  write_all(log_path(), frame);
  WalRefresh r = reader.refresh_from_disk_after(0);
  expect_replay(r.records, 1, sample_records(0, 2));
  EXPECT_EQ(reader.tail(), frame.size());
}

TEST_F(WalTest, RefreshAfterTheFileShrankRereadsFromTheStart) {
  Wal w = open_wal();
  auto first = append_frames(w, {2});
  const uint64_t end_of_first = w.tail();
  append_frames(w, {2}, 10);
  // Cuts off the second frame, which held LSNs 3 and 4.
  truncate_file(log_path(), end_of_first);
  WalRefresh r = w.refresh_from_disk_after(0);
  expect_replay(r.records, 1, first);
  EXPECT_EQ(w.tail(), end_of_first);
  // LSNs 3 and 4 were handed out once: they are reported lost, never reused.
  EXPECT_EQ(r.last_lsn, 4u);
  EXPECT_EQ(w.next_lsn(), 5u);
  auto loss = w.take_loss();
  ASSERT_TRUE(loss.has_value());
  EXPECT_EQ(loss->lost_from, 3u);
  EXPECT_EQ(loss->lost_to, 4u);
  EXPECT_EQ(ok_lsn(w.append_committed(sample_records(20, 1))), 5u);
}

// Appending without first catching up must not destroy another writer's
// committed frames: the append is refused and nothing is written.
TEST_F(WalTest, AppendRefusesToOverwriteUnreadFrames) {
  Wal stale = open_wal();
  Wal writer = open_wal();
  auto theirs = append_frames(writer, {2});
  const std::string before = read_all(log_path());
  // `stale` still has tail 0 while the file already holds frames, so the append is refused and
  // nothing is written.
  auto r = stale.append_committed(sample_records(50, 1));
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(r.message().find("refresh before appending"), std::string::npos) << r.message();
  EXPECT_EQ(read_all(log_path()), before);
  EXPECT_EQ(stale.next_lsn(), 1u);
  stale.refresh_from_disk();
  // After catching up, the append follows the writer's two records.
  EXPECT_EQ(ok_lsn(stale.append_committed(sample_records(50, 1))), 3u);
  theirs.push_back(sample_record(50));
  expect_replay(open_wal().replay_after(0), 1, theirs);
}

// Tears the frame being written: writes the first half, then the process
// dies without running any cleanup.
class DieMidWrite : public PosixFileSystem {
 public:
  // Writes half the bytes and exits with status 0, so exit status 0 means the torn write happened.
  // No destructors or cleanup run.
  Status pwrite(int fd, std::string_view bytes, uint64_t offset, const std::string& path) override {
    (void)PosixFileSystem::pwrite(fd, bytes.substr(0, bytes.size() / 2), offset, path);
    ::_exit(0);
  }
};

TEST_F(WalTest, ProcessDyingMidFrameLosesOnlyThatFrame) {
  Wal observer = open_wal();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, exit codes 2 to 5 mark each step that failed before the torn write.
  if (pid == 0) {
    auto w = Wal::open(log_path());
    if (!w.is_ok()) ::_exit(2);
    for (uint64_t i = 0; i < 2; ++i) {
      if (!w->append_committed(sample_records(i * 10, 2)).is_ok()) ::_exit(3);
    }
    DieMidWrite die;
    auto torn = Wal::open(log_path(), &die);
    if (!torn.is_ok()) ::_exit(4);
    (void)torn->append_committed(sample_records(90, 3));
    ::_exit(5);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<WalRecord> durable = sample_records(0, 2);
  for (auto& r : sample_records(10, 2)) durable.push_back(r);
  WalRefresh r = observer.refresh_from_disk_after(0);
  expect_replay(r.records, 1, durable);
  // The observer stops at the end of the last complete frame, before the torn half.
  EXPECT_LT(observer.tail(), file_size(log_path()));  // the torn half is still there

  EXPECT_EQ(ok_lsn(observer.append_committed(sample_records(70, 1))), 5u);
  // The append replaced the torn half: the file ends exactly at the new tail.
  EXPECT_EQ(file_size(log_path()), observer.tail());
  durable.push_back(sample_record(70));
  expect_replay(open_wal().replay_after(0), 1, durable);
}

}  // namespace
}  // namespace zr
