// Failed writes, syncs, truncations and renames: the error reaches the
// caller, nothing is acknowledged (tail and next LSN stay), no partial frame
// is left in front of the next one, and a failed checkpoint keeps the
// previous state file in force.
#include <gtest/gtest.h>

#include "tests/cpp/wal/wal_test_util.h"
#include "wal/wal.h"

namespace zr {
namespace {

using namespace testing_util;

// Fails chosen operations; a failing write may first put part of its bytes.
class FaultIo : public PosixFileSystem {
 public:
  bool fail_write = false;
  size_t bytes_before_failure = 0;
  bool fail_sync = false;
  bool fail_truncate = false;
  bool fail_rename = false;

  Status pwrite(int fd, std::string_view bytes, uint64_t offset, const std::string& path) override {
    if (!fail_write) return PosixFileSystem::pwrite(fd, bytes, offset, path);
    if (bytes_before_failure > 0) {
      (void)PosixFileSystem::pwrite(fd, bytes.substr(0, std::min(bytes_before_failure, bytes.size())), offset, path);
    }
    return Status::error("write " + path + ": No space left on device");
  }
  Status sync(int fd, const std::string& path) override {
    if (fail_sync) return Status::error("sync " + path + ": Input/output error");
    return PosixFileSystem::sync(fd, path);
  }
  Status truncate(int fd, uint64_t length, const std::string& path) override {
    if (fail_truncate) return Status::error("truncate " + path + ": Input/output error");
    return PosixFileSystem::truncate(fd, length, path);
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (fail_rename) return Status::error("rename " + from + ": Permission denied");
    return PosixFileSystem::rename(from, to);
  }
  void heal() { fail_write = fail_sync = fail_truncate = fail_rename = false; }
};

class WalFaultTest : public ::testing::Test {
 protected:
  Wal open_wal() {
    auto w = Wal::open(dir_.file("wal.log"), &io_);
    EXPECT_TRUE(w.is_ok()) << w.message();
    return std::move(w).value();
  }
  std::string log_path() const { return dir_.file("wal.log"); }

  // Reopens and checks that exactly `want` is durable, at LSNs 1, 2, ...
  void expect_durable(const std::vector<WalRecord>& want) {
    Wal w = open_wal();
    auto got = w.replay_after(0);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, i + 1);
      EXPECT_EQ(got[i].second, want[i]);
    }
    EXPECT_EQ(w.tail(), file_size(log_path()));
  }

  TempDir dir_;
  FaultIo io_;
};

TEST_F(WalFaultTest, FailedAppendIsReportedAndLeavesNoGarbage) {
  struct Case {
    const char* name;
    bool fail_write;
    size_t partial;
    bool fail_sync;
    bool fail_truncate;
  } cases[] = {
      {"write fails before any byte", true, 0, false, false},
      {"write fails after 20 bytes", true, 20, false, false},
      {"write fails after all but one byte", true, 100000, false, false},
      {"sync fails after a full write", false, 0, true, false},
      {"sync fails and the cut fails too", false, 0, true, true},
      {"partial write and the cut fails too", true, 30, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    io_.heal();
    Wal w = open_wal();
    std::vector<WalRecord> durable = sample_records(0, 2);
    ASSERT_TRUE(w.append_committed(durable).is_ok());
    const uint64_t tail = w.tail();

    io_.fail_write = c.fail_write;
    io_.bytes_before_failure = c.partial;
    io_.fail_sync = c.fail_sync;
    io_.fail_truncate = c.fail_truncate;
    auto failed = w.append_committed(sample_records(40, 3));
    ASSERT_FALSE(failed.is_ok());
    EXPECT_EQ(failed.message().rfind("WAL append failed: ", 0), 0u) << failed.message();
    EXPECT_EQ(w.tail(), tail);
    EXPECT_EQ(w.next_lsn(), 3u);
    if (!c.fail_truncate) {
      EXPECT_EQ(file_size(log_path()), tail);
    }

    io_.heal();
    auto ok = w.append_committed(sample_records(60, 1));
    ASSERT_TRUE(ok.is_ok()) << ok.message();
    EXPECT_EQ(*ok, 3u);  // the failed batch's LSNs are given out again
    durable.push_back(sample_record(60));
    expect_durable(durable);
  }
}

// A frame whose sync failed may still be complete on disk when the cut fails
// as well; once another writer has adopted it and written behind it, this
// Wal must no longer cut at its old tail.
TEST_F(WalFaultTest, PendingCutNeverDestroysAnotherWritersFrames) {
  Wal w = open_wal();
  ASSERT_TRUE(w.append_committed(sample_records(0, 1)).is_ok());
  io_.fail_sync = io_.fail_truncate = true;
  ASSERT_FALSE(w.append_committed(sample_records(1, 1)).is_ok());
  io_.heal();

  auto other = Wal::open(log_path());
  ASSERT_TRUE(other.is_ok());
  EXPECT_EQ(other->next_lsn(), 3u);  // the failed frame reached the disk whole
  ASSERT_TRUE(other->append_committed(sample_records(2, 1)).is_ok());
  EXPECT_EQ(w.refresh_from_disk(), 3u);
  ASSERT_TRUE(other->append_committed(sample_records(3, 1)).is_ok());
  const std::string before = read_all(log_path());

  auto r = w.append_committed(sample_records(9, 1));
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(read_all(log_path()), before);
  EXPECT_EQ(w.refresh_from_disk(), 4u);
  ASSERT_TRUE(w.append_committed(sample_records(9, 1)).is_ok());
  auto want = sample_records(0, 4);
  want.push_back(sample_record(9));
  expect_durable(want);
}

TEST_F(WalFaultTest, FailedCheckpointKeepsThePreviousState) {
  Wal w = open_wal();
  ASSERT_TRUE(w.append_committed(sample_records(0, 2)).is_ok());
  ASSERT_TRUE(w.checkpoint(2).is_ok());
  const std::string state_before = read_all(dir_.file("wal.state"));
  const uint64_t base = w.base();
  ASSERT_TRUE(w.append_committed(sample_records(2, 2)).is_ok());

  for (int which = 0; which < 3; ++which) {
    io_.heal();
    io_.fail_write = which == 0;
    io_.fail_sync = which == 1;
    io_.fail_rename = which == 2;
    Status st = w.checkpoint(4);
    EXPECT_FALSE(st.is_ok()) << which;
    EXPECT_EQ(w.base(), base);
    EXPECT_EQ(w.checkpoint_lsn(), 2u);
    EXPECT_EQ(read_all(dir_.file("wal.state")), state_before);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("wal.state.tmp")));
  }
  io_.heal();
  ASSERT_TRUE(w.checkpoint(4).is_ok());
  EXPECT_EQ(w.checkpoint_lsn(), 4u);
  EXPECT_EQ(open_wal().base(), w.tail());
}

// After the log was lost, the state file must stop naming the old base
// before a new frame goes out; while it cannot be rewritten, nothing is
// appended or acknowledged.
TEST_F(WalFaultTest, StateThatCannotBeRewrittenAfterALostLogBlocksAppends) {
  {
    Wal w = open_wal();
    ASSERT_TRUE(w.append_committed(sample_records(0, 4)).is_ok());
    ASSERT_TRUE(w.checkpoint(4).is_ok());
  }
  const std::string stale_state = read_all(dir_.file("wal.state"));
  std::filesystem::remove(log_path());
  Wal w = open_wal();
  for (int which = 0; which < 3; ++which) {
    io_.heal();
    io_.fail_write = which == 0;
    io_.fail_sync = which == 1;
    io_.fail_rename = which == 2;
    EXPECT_FALSE(w.append_committed(sample_records(4, 1)).is_ok()) << which;
    EXPECT_EQ(w.next_lsn(), 5u);
    EXPECT_EQ(file_size(log_path()), 0u);
    EXPECT_EQ(read_all(dir_.file("wal.state")), stale_state);
  }
  io_.heal();
  EXPECT_EQ(w.append_committed(sample_records(4, 1)).value(), 5u);
  EXPECT_EQ(load_wal_state(dir_.file("wal.state")), (WalState{0, 0, 5}));
}

}  // namespace
}  // namespace zr
