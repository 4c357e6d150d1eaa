// Named process locks between real processes: stale holders are cleared, live
// holders make others wait and time out with the full message, two processes
// take turns, and the owner records and metrics have their exact forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "util/file_util.h"
#include "process_lock/process_lock.h"
#include "tests/cpp/process_lock/test_util.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using testing::EnvVar;
using testing::fork_child;
using testing::Pipe;
using testing::ScratchDir;
using testing::wait_child;

// Checks whether a path exists.
bool exists(const std::string& p) { return std::filesystem::exists(p); }

// Gives an empty string when the read fails, so a missing file compares as empty text.
std::string read_text(const std::string& p) {
  auto r = read_file(p);
  return r.is_ok() ? r.value() : std::string();
}

// Binary mode writes the text exactly as given, with no newline translation.
void write_text(const std::string& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// parse_json_u32 takes the first "pid" key. It reads digits right after the colon, allowing
// whitespace after the colon but not before it. Leading zeros are fine, and the record need not be
// complete JSON. Quoted, negative, empty or above 4294967295 values give nullopt, and "ppid" does
// not count as the key.
TEST(ProcessLockParse, PidFromOwnerRecords) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> pid;
  };
  const Case cases[] = {
      {R"({"pid":123,"host":"x"})", 123},
      {R"({"pid": 123,)", 123},
      {"{\"pid\":\n\t\r\f 77}", 77},
      {R"({"host":"a","pid":4294967295})", 4294967295u},
      {R"({"pid":007})", 7},
      {R"({"pid":12,"pid":34})", 12},
      {R"({"pid":"123"})", std::nullopt},
      {R"({"pid" : 5})", std::nullopt},
      {R"({"pid":4294967296})", std::nullopt},
      {R"({"pid":99999999999999999999999})", std::nullopt},
      {R"({"pid":})", std::nullopt},
      {R"({"pid":-3})", std::nullopt},
      {R"({"ppid":9})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessLockManager::parse_json_u32(c.text), c.pid) << c.text;
  }
}

TEST(ProcessLockOwner, RecordEscapesTextsAndNamesThisProcess) {
  EnvVar host("HOSTNAME"), computer("COMPUTERNAME");
  ::setenv("HOSTNAME", "h\"1\x01", 1);
  const std::string dir = "d\\q\"n\nt\tr\rc\x1f" "d\x7f" "e\xc2\x85" "f\xc3\xa9";
  const std::string rec = ProcessLockManager::owner_json(dir);

  const std::string head =
      "{\"pid\":" + std::to_string(::getpid()) + ",\"host\":\"h\\\"1\\u0001\",\"created_unix_ms\":";
  ASSERT_EQ(rec.substr(0, head.size()), head);
  const std::string mid =
      ",\"data_dir\":\"d\\\\q\\\"n\\nt\\tr\\rc\\u001fd\\u007fe\\u0085f\xc3\xa9\",\"executable\":\"";
  size_t mid_at = rec.find(mid);
  ASSERT_NE(mid_at, std::string::npos) << rec;
  // The creation time must be above 1.6e12 ms, which rules out zero or a count in seconds.
  EXPECT_GT(std::stoull(rec.substr(head.size(), mid_at - head.size())), 1'600'000'000'000ull);
  // The record closes with the executable's quote, a brace and a newline.
  EXPECT_EQ(rec.substr(rec.size() - 3), "\"}\n");
  const std::string exe = rec.substr(mid_at + mid.size(), rec.size() - 3 - mid_at - mid.size());
  // The executable must be a real path to an existing file, not the "unknown" fallback.
  EXPECT_NE(exe, "unknown");
  EXPECT_TRUE(exists(exe)) << exe;
  // The record parses back to this process's pid.
  EXPECT_EQ(ProcessLockManager::parse_json_u32(rec), static_cast<uint32_t>(::getpid()));
}

// With HOSTNAME unset, COMPUTERNAME is used; with neither set, host is "unknown".
TEST(ProcessLockOwner, HostNameFallsBackToComputerNameThenUnknown) {
  EnvVar host("HOSTNAME"), computer("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
  ::setenv("COMPUTERNAME", "winbox", 1);
  EXPECT_NE(ProcessLockManager::owner_json("x").find("\"host\":\"winbox\""), std::string::npos);
  ::unsetenv("COMPUTERNAME");
  EXPECT_NE(ProcessLockManager::owner_json("x").find("\"host\":\"unknown\""), std::string::npos);
}

class ProcessLockTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  // Gives the lock directory path for a name, using a temporary manager on the scratch dir.
  std::string lock_dir(std::string_view name) { return ProcessLockManager(dir_.path()).lock_dir(name); }
};

TEST_F(ProcessLockTest, AcquireCreatesOwnedDirectoryAndReleaseRemovesIt) {
  ProcessLockManager m(dir_.path());
  // A lock lives in a hidden directory, under the data dir, whose name includes the lock name.
  const std::string write_dir = dir_.path() + "/.zarnith.write.lock.d";
  EXPECT_EQ(m.lock_dir("write"), write_dir);
  {
    auto g = m.acquire("write");
    ASSERT_TRUE(g.is_ok()) << g.message();
    EXPECT_EQ(g->path(), write_dir);
    // The owner record inside names this process and ends in a newline.
    const std::string owner = read_text(write_dir + "/owner.json");
    EXPECT_EQ(ProcessLockManager::parse_json_u32(owner), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(owner.back(), '\n');

    // Another name is an independent lock.
    auto open_lock = m.try_acquire("open");
    ASSERT_TRUE(open_lock.is_ok());
    ASSERT_TRUE(open_lock->has_value());
    EXPECT_TRUE(exists(dir_.path() + "/.zarnith.open.lock.d/owner.json"));

    // Moving the guard hands over the lock; the moved-from guard releases nothing.
    ProcessLockGuard moved = std::move(g.value());
    // Releasing the moved-from guard leaves the directory in place.
    g->release();
    EXPECT_TRUE(exists(write_dir));
    moved.release();
    EXPECT_FALSE(exists(write_dir));
  }
  // The open lock was released when its guard went out of scope.
  EXPECT_FALSE(exists(dir_.path() + "/.zarnith.open.lock.d"));
  // Each entry point has its own counter, and an uncontended acquire records no wait.
  EXPECT_EQ(m.metrics()->acquire_count, 1u);
  EXPECT_EQ(m.metrics()->try_acquire_count, 1u);
  EXPECT_EQ(m.metrics()->wait_count, 0u);
}

// A child takes the lock and dies without releasing it; the next taker
// clears it without waiting, through either entry point.
TEST_F(ProcessLockTest, LockOfDeadProcessIsClearedByNextTaker) {
  // Each pass makes a fresh dead holder. The previous pass's guard released the lock at the end of
  // its loop body.
  for (bool use_try : {false, true}) {
    SCOPED_TRACE(use_try ? "try_acquire" : "acquire");
    pid_t child = fork_child([&] {
      ProcessLockManager m(dir_.path());
      auto g = m.acquire("write");
      if (!g.is_ok()) return 2;
      ::_exit(0);  // the guard is abandoned, as by a killed process
    });
    ASSERT_EQ(wait_child(child), 0);
    const std::string d = lock_dir("write");
    // The abandoned owner record still names the exited child.
    ASSERT_EQ(ProcessLockManager::parse_json_u32(read_text(d + "/owner.json")), static_cast<uint32_t>(child));

    // A 10 s timeout would make any wait obvious, so the metrics must show a cleared lock and no
    // wait.
    ProcessLockManager m(dir_.path(), 10s);
    std::optional<ProcessLockGuard> guard;
    if (use_try) {
      auto r = m.try_acquire("write");
      ASSERT_TRUE(r.is_ok()) << r.message();
      ASSERT_TRUE(r->has_value());
      guard = std::move(*r.value());
    } else {
      auto r = m.acquire("write");
      ASSERT_TRUE(r.is_ok()) << r.message();
      guard = std::move(r.value());
    }
    EXPECT_EQ(m.metrics()->stale_lock_cleared_count, 1u);
    EXPECT_EQ(m.metrics()->wait_count, 0u);
    EXPECT_EQ(m.metrics()->try_busy_count, 0u);
    EXPECT_EQ(ProcessLockManager::parse_json_u32(read_text(d + "/owner.json")), static_cast<uint32_t>(::getpid()));
    // Nothing of the dead holder's directory is left beside the lock.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      (void)e;
      ++entries;
    }
    // The only entry left is the new lock directory.
    EXPECT_EQ(entries, 1u);
  }
}

// The child holds the lock until the parent signals release.
TEST_F(ProcessLockTest, LiveHolderMakesOthersTimeOutAndBusy) {
  Pipe ready, release;
  pid_t child = fork_child([&] {
    ProcessLockManager m(dir_.path());
    auto g = m.acquire("write");
    if (!g.is_ok()) return 2;
    ready.send();
    release.wait();
    g->release();
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  const std::string d = lock_dir("write");
  const std::string owner = read_text(d + "/owner.json");
  ASSERT_EQ(ProcessLockManager::parse_json_u32(owner), static_cast<uint32_t>(child));

  // A 60 ms timeout keeps the failing wait short.
  ProcessLockManager m(dir_.path(), 60ms);
  auto r = m.acquire("write");
  ASSERT_FALSE(r.is_ok());
  // The timeout message quotes the owner record with its trailing newlines removed.
  std::string trimmed = owner;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  EXPECT_EQ(r.message(), "timed out after 60ms waiting for Zarnith write lock at " + d +
                             "; another local process is using this embedded data dir. If this keeps happening, "
                             "inspect owner.json or ZarnithRuntime.health()['lock']; owner: " +
                             trimmed);
  // Exactly one wait was counted and none is still active. Some wait time was recorded, and the
  // live holder was not treated as stale.
  EXPECT_EQ(m.metrics()->timeout_count, 1u);
  EXPECT_EQ(m.metrics()->wait_count, 1u);
  EXPECT_EQ(m.metrics()->active_wait_count, 0u);
  EXPECT_GT(m.metrics()->wait_ns, 0u);
  EXPECT_EQ(m.metrics()->stale_lock_cleared_count, 0u);

  // try_acquire on a busy lock returns ok with no guard instead of an error.
  auto busy = m.try_acquire("write");
  ASSERT_TRUE(busy.is_ok());
  EXPECT_FALSE(busy->has_value());
  EXPECT_EQ(m.metrics()->try_busy_count, 1u);
  EXPECT_EQ(read_text(d + "/owner.json"), owner);  // the live lock was left alone

  release.send();
  ASSERT_EQ(wait_child(child), 0);
  // Once the child has released, acquire succeeds.
  auto after = m.acquire("write");
  ASSERT_TRUE(after.is_ok()) << after.message();
}

// Lock directories whose owner cannot be identified are not cleared while
// they are younger than the grace (the default 10 s here).
TEST_F(ProcessLockTest, UnidentifiableYoungOwnerIsKeptAndIsNamedInTimeout) {
  struct Case {
    std::optional<std::string> owner;  // nullopt: no owner.json at all
    std::string suffix;
  };
  const Case cases[] = {
      {"  \n", "; owner: <empty>"},
      {"{\"pid\":\"1\"}\n", "; owner: {\"pid\":\"1\"}"},
      {std::nullopt, "; owner unreadable: "},
  };
  // Each case leaves a lock directory whose owner cannot be identified: a blank record, a quoted
  // pid, or no record at all. clear_stale_lock refuses each while the directory is within the
  // grace.
  for (const auto& c : cases) {
    const std::string d = lock_dir("write");
    std::filesystem::create_directory(d);
    if (c.owner) write_text(d + "/owner.json", *c.owner);
    EXPECT_FALSE(ProcessLockManager::clear_stale_lock(d));

    // A 0 ms timeout fails at once and names the owner.
    ProcessLockManager m(dir_.path(), 0ms);
    auto r = m.acquire("write");
    ASSERT_FALSE(r.is_ok());
    const std::string& msg = r.message();
    EXPECT_EQ(msg.rfind("timed out after 0ms waiting for Zarnith write lock at " + d + "; another", 0), 0u) << msg;
    const size_t at = msg.find("['lock']");
    ASSERT_NE(at, std::string::npos);
    // 8 is the length of "['lock']", so the suffix starts right after it.
    EXPECT_EQ(msg.substr(at + 8, c.suffix.size()), c.suffix);
    if (!c.owner) {
      EXPECT_GT(msg.size(), at + 8 + c.suffix.size());  // carries the read error
    }
    EXPECT_TRUE(exists(d));
    // Removed so the next case starts without a lock directory.
    std::filesystem::remove_all(d);
  }
}

TEST_F(ProcessLockTest, DeadOwnerDetectionUsesThePidInTheRecord) {
  // A child that has already exited gives a pid with no live process.
  pid_t child = fork_child([] { return 0; });
  ASSERT_EQ(wait_child(child), 0);
  const std::string d = lock_dir("open");

  std::filesystem::create_directory(d);
  // The parent process is alive (this process's own pid would name a lock
  // that this process does not hold: one left by an earlier process).
  write_text(d + "/owner.json", "{\"pid\": " + std::to_string(::getppid()) + ",\"host\":\"x\"}\n");
  EXPECT_FALSE(ProcessLockManager::clear_stale_lock(d));
  EXPECT_TRUE(exists(d));

  // A tab after the colon is allowed.
  write_text(d + "/owner.json", "{\"pid\":\t" + std::to_string(child) + "}\n");
  // An extra file inside does not block removal; the whole directory goes.
  std::ofstream(d + "/extra") << "left by the holder";
  EXPECT_TRUE(ProcessLockManager::clear_stale_lock(d));
  EXPECT_FALSE(exists(d));
  EXPECT_FALSE(ProcessLockManager::clear_stale_lock(d));  // already gone
}

// The data dir does not exist, so creating the lock directory fails. That error comes back at once
// despite the 10 s timeout and counts no wait or timeout.
TEST_F(ProcessLockTest, CreationErrorsAreReturnedWithoutWaiting) {
  ProcessLockManager m(dir_.path() + "/missing", 10s);
  auto r = m.acquire("write");
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(r.message().find("create lock directory"), std::string::npos) << r.message();
  auto t = m.try_acquire("write");
  ASSERT_FALSE(t.is_ok());
  EXPECT_EQ(m.metrics()->timeout_count, 0u);
  EXPECT_EQ(m.metrics()->wait_count, 0u);
  EXPECT_EQ(m.metrics()->active_wait_count, 0u);
}

// A thread of the holding process waits like any other process and gets the
// lock once the holder lets go.
TEST_F(ProcessLockTest, ThreadOfHoldingProcessWaitsForRelease) {
  ProcessLockManager m(dir_.path());
  auto held = m.acquire("write");
  ASSERT_TRUE(held.is_ok());
  std::atomic<bool> got{false};
  // A thread of the same process blocks on the held lock like any other taker.
  std::thread waiter([&] {
    auto g = m.acquire("write");
    got = g.is_ok();
  });
  while (m.metrics()->active_wait_count.load() == 0) std::this_thread::sleep_for(1ms);
  // active_wait_count has risen, so the waiter is inside acquire and must not have the lock yet.
  EXPECT_FALSE(got.load());
  held->release();
  waiter.join();
  EXPECT_TRUE(got.load());
  // One wait, now finished, and no timeout.
  EXPECT_EQ(m.metrics()->wait_count, 1u);
  EXPECT_EQ(m.metrics()->active_wait_count, 0u);
  EXPECT_EQ(m.metrics()->timeout_count, 0u);
}

// Two processes increment a shared counter file under the lock. A marker
// file created exclusively inside the critical section detects any overlap.
TEST_F(ProcessLockTest, TwoProcessesTakeTurns) {
  constexpr int kRounds = 25;
  const std::string counter = dir_.path() + "/counter";
  const std::string marker = dir_.path() + "/inside";
  write_text(counter, "0");
  auto work = [&]() -> int {
    ProcessLockManager m(dir_.path());
    for (int i = 0; i < kRounds; ++i) {
      auto g = m.acquire("write");
      if (!g.is_ok()) return 2;
      // O_EXCL fails if the marker already exists, so any overlap returns 3.
      int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0) return 3;  // someone else is inside
      ::close(fd);
      int value = std::stoi(read_text(counter));
      // Yielding between the read and the write widens the window in which a broken lock would
      // lose an increment.
      std::this_thread::yield();
      write_text(counter, std::to_string(value + 1));
      ::unlink(marker.c_str());
    }
    return 0;
  };
  Pipe start;
  pid_t child = fork_child([&] { return start.wait() ? work() : 4; });
  start.send();
  EXPECT_EQ(work(), 0);
  EXPECT_EQ(wait_child(child), 0);
  // 2 × 25 = 50 increments with none lost.
  EXPECT_EQ(read_text(counter), std::to_string(2 * kRounds));
}

// The path is never touched. A live manager prints wait_ms as 0, while the disabled text prints
// 0.0 and enabled false.
TEST(ProcessLockMetricsJson, FreshEnabledAndDisabledTexts) {
  ProcessLockManager m("unused");
  EXPECT_EQ(m.metrics_json(),
            "{\"enabled\":true,\"acquire_count\":0,\"try_acquire_count\":0,\"wait_count\":0,"
            "\"active_wait_count\":0,\"wait_ns\":0,\"wait_ms\":0,\"timeout_count\":0,\"try_busy_count\":0,"
            "\"stale_lock_cleared_count\":0,\"reader_pin_count\":0,\"stale_reader_cleared_count\":0}");
  EXPECT_EQ(ProcessLockMetrics::disabled_json(),
            "{\"enabled\":false,\"acquire_count\":0,\"try_acquire_count\":0,\"wait_count\":0,"
            "\"active_wait_count\":0,\"wait_ns\":0,\"wait_ms\":0.0,\"timeout_count\":0,\"try_busy_count\":0,"
            "\"stale_lock_cleared_count\":0,\"reader_pin_count\":0,\"stale_reader_cleared_count\":0}");
}

// wait_ms is wait_ns divided by 1'000'000 in its shortest decimal: 1'500'000 gives 1.5, 1 gives
// 0.000001, and whole values have no fraction. Counters appear in a fixed order.
TEST(ProcessLockMetricsJson, CountersInOrderAndWaitMsInShortestDecimal) {
  struct Case {
    uint64_t wait_ns;
    std::string_view wait_ms;
  };
  const Case cases[] = {{1'500'000, "1.5"}, {1, "0.000001"}, {20'000'000, "20"}, {123'456'789, "123.456789"}};
  for (const auto& c : cases) {
    ProcessLockMetrics mt;
    mt.acquire_count = 1;
    mt.try_acquire_count = 2;
    mt.wait_count = 3;
    mt.active_wait_count = 4;
    mt.wait_ns = c.wait_ns;
    mt.timeout_count = 5;
    mt.try_busy_count = 6;
    mt.stale_lock_cleared_count = 7;
    mt.reader_pin_count = 8;
    mt.stale_reader_cleared_count = 9;
    EXPECT_EQ(mt.to_json(), "{\"enabled\":true,\"acquire_count\":1,\"try_acquire_count\":2,\"wait_count\":3,"
                            "\"active_wait_count\":4,\"wait_ns\":" + std::to_string(c.wait_ns) +
                                ",\"wait_ms\":" + std::string(c.wait_ms) +
                                ",\"timeout_count\":5,\"try_busy_count\":6,\"stale_lock_cleared_count\":7,"
                                "\"reader_pin_count\":8,\"stale_reader_cleared_count\":9}");
  }
}

}  // namespace
}  // namespace zr
