// Reader pins: one file per pin with this process's owner record, removed on
// release; pins of dead processes are swept by the next pin or active-reader
// check; pid-less pin files are left alone until the grace has passed, and
// directories always.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "util/file_util.h"
#include "process_lock/process_lock.h"
#include "tests/cpp/process_lock/test_util.h"

namespace zr {
namespace {

using testing::fork_child;
using testing::ScratchDir;
using testing::wait_child;

// Only regular files are counted, so subdirectories are ignored; the error_code form makes a
// missing directory count as 0 instead of throwing.
size_t count_files(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// The per-process number in "reader-{pid}-{n}.json".
uint64_t pin_number(const std::string& path) {
  // Takes the digits between the last dash and the 5-character ".json" suffix, e.g.
  // "reader-42-7.json": the last dash is at 9 and the size is 16, so the length is 16-9-1-5=1,
  // giving "7".
  const std::string name = std::filesystem::path(path).filename().string();
  const size_t dash = name.rfind('-');
  return std::stoull(name.substr(dash + 1, name.size() - dash - 1 - 5));
}

// The member order matters: dir_ is declared before m_, so the scratch directory exists before m_
// is built from its path.
class ReaderPinTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  ProcessLockManager m_{dir_.path()};
  std::string readers() const { return dir_.path() + "/.zarnith.readers"; }
};

TEST_F(ReaderPinTest, PinsAreDistinctFilesRemovedOnRelease) {
  EXPECT_FALSE(m_.has_active_readers());  // no readers directory yet
  auto a = m_.pin_reader();
  auto b = m_.pin_reader();
  ASSERT_TRUE(a.is_ok()) << a.message();
  ASSERT_TRUE(b.is_ok()) << b.message();
  EXPECT_NE(a->path(), b->path());
  // Each pin must be named after this process's pid; rfind(prefix, 0) == 0 is a starts-with test.
  const std::string prefix = readers() + "/reader-" + std::to_string(::getpid()) + "-";
  for (const auto* g : {&a.value(), &b.value()}) {
    EXPECT_EQ(g->path().rfind(prefix, 0), 0u) << g->path();
    EXPECT_EQ(g->path().substr(g->path().size() - 5), ".json");
    auto rec = read_file(g->path());
    ASSERT_TRUE(rec.is_ok());
    EXPECT_EQ(ProcessLockManager::parse_json_u32(rec.value()), static_cast<uint32_t>(::getpid()));
  }
  EXPECT_EQ(m_.metrics()->reader_pin_count, 2u);
  EXPECT_TRUE(m_.has_active_readers());

  const std::string a_path = a->path();
  a->release();
  EXPECT_FALSE(std::filesystem::exists(a_path));
  EXPECT_TRUE(m_.has_active_readers());
  b->release();
  EXPECT_FALSE(m_.has_active_readers());
  EXPECT_EQ(m_.metrics()->stale_reader_cleared_count, 0u);  // live pins are never swept
}

TEST_F(ReaderPinTest, PinNumbersAreSharedByAllManagersOfTheProcess) {
  ProcessLockManager other(dir_.path());
  auto a = m_.pin_reader();
  auto b = other.pin_reader();
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  // Both managers of one process draw numbers from one shared sequence, so the later pin gets the
  // larger number even though it comes from a separate manager.
  EXPECT_GT(pin_number(b->path()), pin_number(a->path()));
}

// A child pins and dies without releasing; whichever of pin_reader and
// has_active_readers runs next deletes its pin.
TEST_F(ReaderPinTest, PinsOfDeadProcessesAreSwept) {
  // Both rounds share the scratch directory; each round builds a fresh manager, so its stale
  // counter starts at 0 and must reach exactly 1.
  for (bool via_pin : {false, true}) {
    SCOPED_TRACE(via_pin ? "pin_reader" : "has_active_readers");
    ProcessLockManager m(dir_.path());
    // The child returns 2 if pinning fails; otherwise _exit(0) skips the pin's destructor, leaving
    // the file behind as a killed process would.
    pid_t child = fork_child([&] {
      ProcessLockManager cm(dir_.path());
      auto pin = cm.pin_reader();
      if (!pin.is_ok()) return 2;
      ::_exit(0);
    });
    ASSERT_EQ(wait_child(child), 0);
    ASSERT_EQ(count_files(readers()), 1u);

    if (via_pin) {
      auto mine = m.pin_reader();
      ASSERT_TRUE(mine.is_ok());
      // Still one file: the dead child's pin was swept, and this process's new pin was added.
      EXPECT_EQ(count_files(readers()), 1u);
      EXPECT_TRUE(m.has_active_readers());
    } else {
      EXPECT_FALSE(m.has_active_readers());
      EXPECT_EQ(count_files(readers()), 0u);
    }
    EXPECT_EQ(m.metrics()->stale_reader_cleared_count, 1u);
  }
}

TEST_F(ReaderPinTest, PidlessFilesAreKeptAndDirectoriesIgnored) {
  std::filesystem::create_directories(readers() + "/subdir");
  EXPECT_FALSE(m_.has_active_readers());
  // Empty, a string pid and garbage all lack a usable numeric pid; with the default grace, such
  // files count as readers and are not swept.
  for (const char* content : {"", "{\"pid\":\"12\"}", "garbage"}) {
    std::ofstream(readers() + "/foreign.json") << content;
    EXPECT_TRUE(m_.has_active_readers()) << content;
    EXPECT_EQ(m_.metrics()->stale_reader_cleared_count, 0u);
  }
}

// A pin file without a usable record (its writer killed before the record
// was written) no longer holds off reclaim once the grace has passed.
TEST_F(ReaderPinTest, PidlessFilesAreSweptAfterTheGrace) {
  // The 200 ms grace is shorter than the 250 ms sleep below, so the file is young at the first
  // check and past the grace at the second.
  ProcessLockManager m(dir_.path(), std::chrono::seconds(1), std::chrono::milliseconds(200));
  std::filesystem::create_directories(readers());
  for (const char* content : {"", "{\"pid\":\"12\"}"}) {
    // The first round's file was swept, so each round writes a fresh file whose age starts again
    // from zero.
    std::ofstream(readers() + "/reader-1-1.json") << content;
    EXPECT_TRUE(m.has_active_readers()) << content;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(m.has_active_readers()) << content;
  }
  EXPECT_EQ(m.metrics()->stale_reader_cleared_count, 2u);
}

TEST_F(ReaderPinTest, TakenNamesAreSkippedUntilTheAttemptsRunOut) {
  auto first = m_.pin_reader();
  ASSERT_TRUE(first.is_ok());
  const uint64_t n = pin_number(first->path());
  const std::string prefix = readers() + "/reader-" + std::to_string(::getpid()) + "-";
  // Occupies the next five numbers, so the second pin skips them and lands on n+6; the check on
  // n+3 shows that taken files are not overwritten.
  for (uint64_t k = n + 1; k <= n + 5; ++k) std::ofstream(prefix + std::to_string(k) + ".json") << "taken";
  auto second = m_.pin_reader();
  ASSERT_TRUE(second.is_ok());
  EXPECT_EQ(pin_number(second->path()), n + 6);
  EXPECT_EQ(read_file(prefix + std::to_string(n + 3) + ".json").value(), "taken");

  // The counter now stands at n+7; filling kMaxPinAttempts names from there makes every attempt
  // collide, and the failed pin is not counted in the metric.
  const uint64_t next = n + 7;
  for (uint64_t k = next; k < next + ProcessLockManager::kMaxPinAttempts; ++k) {
    std::ofstream(prefix + std::to_string(k) + ".json") << "taken";
  }
  auto exhausted = m_.pin_reader();
  ASSERT_FALSE(exhausted.is_ok());
  EXPECT_EQ(exhausted.message(), "could not allocate Zarnith reader pin file");
  EXPECT_EQ(m_.metrics()->reader_pin_count, 2u);
}

TEST_F(ReaderPinTest, UnusableReadersDirectoryIsAnError) {
  // A regular file sits where the readers directory belongs, so no pin file can be created under
  // it.
  std::ofstream(readers()) << "a file where the directory belongs";
  auto pin = m_.pin_reader();
  EXPECT_FALSE(pin.is_ok());
  EXPECT_EQ(m_.metrics()->reader_pin_count, 0u);
}

}  // namespace
}  // namespace zr
