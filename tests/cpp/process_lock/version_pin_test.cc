// Version pins: the reads of one process that use one manifest version share
// one pin file; it holds a flock while any read runs, stays between reads,
// goes when a newer version is pinned or when a finder sees it unlocked.
// Another process must see the version pinned exactly while a read uses it,
// and the pin of a killed process is swept.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/file_util.h"
#include "process_lock/process_lock.h"
#include "tests/cpp/process_lock/test_util.h"

namespace zr {
namespace {

using testing::fork_child;
using testing::ScratchDir;
using testing::wait_child;

std::vector<std::string> pin_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One byte through a pipe: lets a parent and a child take turns.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void send() const { EXPECT_EQ(::write(fd[1], "x", 1), 1); }
  bool wait() const {
    char c;
    return ::read(fd[0], &c, 1) == 1;
  }
};

class VersionPinTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string readers() const { return dir_.path() + "/.zarnith.readers"; }
};

TEST_F(VersionPinTest, ReadsOfOneVersionShareOneFileKeptBetweenReads) {
  ProcessLockManager m(dir_.path());
  ProcessLockManager other(dir_.path());  // another open file description, as another process would have
  auto a = m.pin_version(5);
  auto b = m.pin_version(5);
  ASSERT_TRUE(a.is_ok() && b.is_ok()) << a.message() << b.message();
  std::vector<std::string> files = pin_files(readers());
  ASSERT_EQ(files.size(), 1u);
  auto record = read_file(files[0]);
  ASSERT_TRUE(record.is_ok());
  EXPECT_EQ(ProcessLockManager::parse_json_u32(*record), static_cast<uint32_t>(::getpid()));
  EXPECT_NE(record->find(",\"version\":5}\n"), std::string::npos) << *record;
  EXPECT_EQ(m.metrics()->reader_pin_count, 1u);

  EXPECT_TRUE(other.has_active_readers());
  a->release();
  EXPECT_TRUE(other.has_active_readers()) << "one read of the version still runs";
  b->release();
  EXPECT_EQ(pin_files(readers()), files) << "kept for the next read";

  // The next reads reuse it without creating, listing or writing anything.
  for (int i = 0; i < 3; ++i) {
    auto again = m.pin_version(5);
    ASSERT_TRUE(again.is_ok());
    EXPECT_TRUE(other.has_active_readers());
  }
  EXPECT_EQ(m.metrics()->reader_pin_count, 1u);
  EXPECT_EQ(pin_files(readers()), files);

  // Idle, it is no reader: a finder removes it; the next read pins anew.
  EXPECT_FALSE(other.has_active_readers());
  EXPECT_TRUE(pin_files(readers()).empty());
  auto fresh = m.pin_version(5);
  ASSERT_TRUE(fresh.is_ok()) << fresh.message();
  EXPECT_EQ(pin_files(readers()).size(), 1u);
  EXPECT_TRUE(other.has_active_readers());
  EXPECT_EQ(m.metrics()->reader_pin_count, 2u);
}

TEST_F(VersionPinTest, SupersededVersionsGoOnceUnused) {
  ProcessLockManager m(dir_.path());
  auto old_read = m.pin_version(5);
  ASSERT_TRUE(old_read.is_ok());
  const std::vector<std::string> v5 = pin_files(readers());
  {
    auto newer = m.pin_version(6);
    ASSERT_TRUE(newer.is_ok());
    EXPECT_EQ(pin_files(readers()).size(), 2u) << "version 5 is still read";
  }
  old_read->release();
  std::vector<std::string> left = pin_files(readers());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left, v5);
  EXPECT_NE(read_file(left[0])->find("\"version\":6}"), std::string::npos);

  // An idle pin goes as soon as a newer version is pinned.
  auto v7 = m.pin_version(7);
  ASSERT_TRUE(v7.is_ok());
  left = pin_files(readers());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(read_file(left[0])->find("\"version\":7}"), std::string::npos);
  // A late read of an older version pins it, and lets it go when done.
  {
    auto late = m.pin_version(6);
    ASSERT_TRUE(late.is_ok());
    EXPECT_EQ(pin_files(readers()).size(), 2u);
  }
  EXPECT_EQ(pin_files(readers()).size(), 1u);
}

TEST_F(VersionPinTest, ManagerGoneLeavesNoPin) {
  {
    ProcessLockManager m(dir_.path());
    ASSERT_TRUE(m.pin_version(3).is_ok());
    EXPECT_EQ(pin_files(readers()).size(), 1u);
  }
  EXPECT_TRUE(pin_files(readers()).empty());
  // A use that outlives its manager keeps the pin until it ends.
  VersionPinUse use;
  {
    ProcessLockManager m(dir_.path());
    auto pinned = m.pin_version(4);
    ASSERT_TRUE(pinned.is_ok());
    use = std::move(pinned).value();
  }
  EXPECT_EQ(pin_files(readers()).size(), 1u);
  ProcessLockManager other(dir_.path());
  EXPECT_TRUE(other.has_active_readers());
  use.release();
  EXPECT_TRUE(pin_files(readers()).empty());
}

TEST_F(VersionPinTest, PinsWithoutVersionStillCountWhileTheyExist) {
  ProcessLockManager m(dir_.path());
  auto plain = m.pin_reader();
  ASSERT_TRUE(plain.is_ok());
  ProcessLockManager other(dir_.path());
  EXPECT_TRUE(other.has_active_readers());
  EXPECT_TRUE(other.has_active_readers()) << "never removed as idle";
  plain->release();
  EXPECT_FALSE(other.has_active_readers());
}

// Another process sees the version pinned exactly while one of its reads
// runs: a read begins, the other process checks, the read ends, it checks
// again, a second read begins on the kept file.
TEST_F(VersionPinTest, AnotherProcessSeesThePinWhileAReadRuns) {
  Pipe to_child, to_parent;
  pid_t child = fork_child([&] {
    ProcessLockManager cm(dir_.path());
    for (int round = 0; round < 2; ++round) {
      auto use = cm.pin_version(9);
      if (!use.is_ok()) return 2;
      to_parent.send();  // reading
      if (!to_child.wait()) return 3;
      use->release();
      to_parent.send();  // done
      if (!to_child.wait()) return 4;
    }
    return 0;
  });
  ProcessLockManager m(dir_.path());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(to_parent.wait());
    EXPECT_TRUE(m.has_active_readers());
    EXPECT_TRUE(m.has_active_readers());
    to_child.send();
    ASSERT_TRUE(to_parent.wait());
    EXPECT_FALSE(m.has_active_readers());
    EXPECT_TRUE(pin_files(readers()).empty()) << "the idle pin was removed by the finder";
    to_child.send();
  }
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(m.metrics()->stale_reader_cleared_count, 0u);
}

// kill -9 during a read leaves its pin; the next finder or new pin sweeps it.
TEST_F(VersionPinTest, PinOfAKilledReaderIsSwept) {
  for (bool via_pin : {false, true}) {
    SCOPED_TRACE(via_pin ? "pin_version" : "has_active_readers");
    Pipe to_parent;
    pid_t child = fork_child([&] {
      ProcessLockManager cm(dir_.path());
      auto use = cm.pin_version(2);
      if (!use.is_ok()) return 2;
      to_parent.send();
      ::pause();
      return 0;
    });
    ASSERT_TRUE(to_parent.wait());
    ProcessLockManager m(dir_.path());
    EXPECT_TRUE(m.has_active_readers()) << "alive and reading";
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_EQ(wait_child(child), -1);
    ASSERT_EQ(pin_files(readers()).size(), 1u) << "the kill left the pin behind";
    if (via_pin) {
      auto mine = m.pin_version(3);
      ASSERT_TRUE(mine.is_ok());
      EXPECT_EQ(pin_files(readers()).size(), 1u);
    } else {
      EXPECT_FALSE(m.has_active_readers());
      EXPECT_TRUE(pin_files(readers()).empty());
    }
    EXPECT_EQ(m.metrics()->stale_reader_cleared_count, 1u);
  }
}

TEST_F(VersionPinTest, UnusablePinDirectoryFailsTheRead) {
  ProcessLockManager m(dir_.path());
  ASSERT_TRUE(m.pin_version(1).is_ok());  // idle pin kept
  std::filesystem::remove_all(readers());
  std::ofstream(readers()) << "not a directory";
  // The kept pin was removed with the directory: the read must pin anew,
  // and cannot.
  auto again = m.pin_version(1);
  EXPECT_FALSE(again.is_ok());
}

}  // namespace
}  // namespace zr
