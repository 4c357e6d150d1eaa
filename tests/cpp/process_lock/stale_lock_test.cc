// Locks that lost their owner record: an ownerless lock directory is cleared
// once its change time is older than the grace and waited for before; the
// owner record is never seen half written; processes racing to clear one
// stale lock clear it once and never overlap; names of moved-aside lock
// directories and the environment settings are read back.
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

constexpr auto kGrace = 300ms;

bool exists(const std::string& p) { return std::filesystem::exists(p); }

void write_text(const std::string& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StaleLockTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string lock() const { return dir_.path() + "/.zarnith.write.lock.d"; }
};

// What a killed holder (or a foreign writer) can leave in a lock directory
// without a usable owner record.
struct Leftover {
  const char* what;
  const char* file;  // nullptr: an empty directory
  const char* text;
};
const Leftover kLeftovers[] = {
    {"empty directory (killed before the record)", nullptr, ""},
    {"record cut short under its temporary name", "owner.json.tmp", "{\"pid\":12"},
    {"empty record", "owner.json", ""},
    {"record without a number pid", "owner.json", "{\"pid\":\"1\"}\n"},
    {"record naming pid 0", "owner.json", "{\"pid\":0}\n"},
};

TEST_F(StaleLockTest, OwnerlessLockIsClearedOnceOlderThanTheGrace) {
  for (const Leftover& c : kLeftovers) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(std::filesystem::create_directory(lock()));
    if (c.file) write_text(lock() + "/" + c.file, c.text);
    const auto made = std::chrono::steady_clock::now();

    // Young: not stale, whichever way it is asked.
    EXPECT_FALSE(ProcessLockManager::clear_stale_lock(lock(), kGrace));
    ProcessLockManager quick(dir_.path(), 50ms, kGrace);
    auto busy = quick.try_acquire("write");
    ASSERT_TRUE(busy.is_ok()) << busy.message();
    EXPECT_FALSE(busy->has_value());
    EXPECT_FALSE(quick.acquire("write").is_ok());
    EXPECT_TRUE(exists(lock()));

    // A waiter gets the lock once the directory's change time is older than
    // the grace, and not before.
    ProcessLockManager m(dir_.path(), 5s, kGrace);
    auto g = m.acquire("write");
    ASSERT_TRUE(g.is_ok()) << g.message();
    EXPECT_GE(std::chrono::steady_clock::now() - made, kGrace - 20ms);  // ctime has 1 ms resolution or better
    EXPECT_EQ(m.metrics()->stale_lock_cleared_count, 1u);
    EXPECT_EQ(m.metrics()->wait_count, 1u);
    EXPECT_EQ(entries(lock()), std::vector<std::string>{"owner.json"});
    g->release();
    EXPECT_TRUE(entries(dir_.path()).empty());  // nothing moved aside is left behind
  }
}

// The grace runs from the directory's last change: setting its times into
// the past (which itself changes the change time) does not age it, and any
// entry made in it starts the grace again.
TEST_F(StaleLockTest, GraceIsMeasuredFromTheChangeTime) {
  ASSERT_TRUE(std::filesystem::create_directory(lock()));
  std::this_thread::sleep_for(kGrace / 2);
  const struct timespec long_ago[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock().c_str(), long_ago, 0), 0);
  std::this_thread::sleep_for(kGrace / 2 + 50ms);
  EXPECT_FALSE(ProcessLockManager::clear_stale_lock(lock(), kGrace));

  std::this_thread::sleep_for(kGrace / 2);
  write_text(lock() + "/owner.json.tmp", "");  // a new entry: changed just now
  EXPECT_FALSE(ProcessLockManager::clear_stale_lock(lock(), kGrace));
  std::this_thread::sleep_for(kGrace + 50ms);
  EXPECT_TRUE(ProcessLockManager::clear_stale_lock(lock(), kGrace));
  EXPECT_FALSE(exists(lock()));
}

// A readable record with a live pid is never stale, however old the directory.
TEST_F(StaleLockTest, OldLockOfLiveOwnerIsKept) {
  ASSERT_TRUE(std::filesystem::create_directory(lock()));
  write_text(lock() + "/owner.json", "{\"pid\":" + std::to_string(::getppid()) + "}\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ProcessLockManager::clear_stale_lock(lock(), 1ms));
  EXPECT_TRUE(exists(lock() + "/owner.json"));
}

// A record naming this process in a directory this process does not hold was
// left by an earlier process that had the same pid (a restarted container).
TEST_F(StaleLockTest, RecordOfThisPidNotHeldHereIsStale) {
  ASSERT_TRUE(std::filesystem::create_directory(lock()));
  write_text(lock() + "/owner.json", ProcessLockManager::owner_json(dir_.path()));
  ProcessLockManager m(dir_.path(), 1s);
  auto g = m.acquire("write");
  ASSERT_TRUE(g.is_ok()) << g.message();
  EXPECT_EQ(m.metrics()->stale_lock_cleared_count, 1u);
  EXPECT_EQ(m.metrics()->wait_count, 0u);
  // While held here, the same record is this process's own live lock.
  EXPECT_FALSE(ProcessLockManager::clear_stale_lock(lock(), 0ms));
  auto busy = m.try_acquire("write");
  ASSERT_TRUE(busy.is_ok());
  EXPECT_FALSE(busy->has_value());
}

// Readers of the record see either no record or a whole one, never a torn
// or empty file, while it is rewritten over and over.
TEST_F(StaleLockTest, OwnerRecordIsNeverSeenHalfWritten) {
  ASSERT_TRUE(std::filesystem::create_directory(lock()));
  ASSERT_TRUE(ProcessLockManager::write_owner(lock(), dir_.path()).is_ok());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto text = read_file(lock() + "/owner.json");
      ++reads;
      if (!text.is_ok() || text.value().empty() || text.value().back() != '\n' ||
          !ProcessLockManager::parse_json_u32(text.value())) {
        ++torn;
      }
    }
  });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ProcessLockManager::write_owner(lock(), dir_.path()).is_ok());
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(entries(lock()), std::vector<std::string>{"owner.json"});  // no temporary left
}

// Several processes find one stale lock at the same moment: it is cleared
// exactly once, and the holders that follow never overlap.
TEST_F(StaleLockTest, RacingClearersClearOnceAndNeverOverlap) {
  constexpr int kProcs = 6;
  const std::string marker = dir_.path() + "/inside";
  for (bool ownerless : {false, true}) {
    SCOPED_TRACE(ownerless ? "ownerless" : "dead owner");
    ASSERT_TRUE(std::filesystem::create_directory(lock()));
    if (!ownerless) {
      pid_t dead = fork_child([] { return 0; });
      ASSERT_EQ(wait_child(dead), 0);
      write_text(lock() + "/owner.json", "{\"pid\":" + std::to_string(dead) + "}\n");
    } else {
      std::this_thread::sleep_for(kGrace + 50ms);
    }
    Pipe go;
    std::vector<pid_t> kids;
    for (int k = 0; k < kProcs; ++k) {
      kids.push_back(fork_child([&]() -> int {
        ProcessLockManager m(dir_.path(), 20s, kGrace);
        if (!go.wait()) return 90;
        auto g = m.acquire("write");
        if (!g.is_ok()) return 91;
        int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) return 92;  // another holder is inside
        ::close(fd);
        std::this_thread::sleep_for(5ms);
        ::unlink(marker.c_str());
        return static_cast<int>(m.metrics()->stale_lock_cleared_count.load());
      }));
    }
    for (int k = 0; k < kProcs; ++k) go.send();
    int cleared = 0;
    for (pid_t kid : kids) {
      int rc = wait_child(kid);
      ASSERT_TRUE(rc == 0 || rc == 1) << rc;
      cleared += rc;
    }
    EXPECT_EQ(cleared, 1);
    EXPECT_TRUE(entries(dir_.path()).empty());
  }
}

TEST(StaleLockNames, OwnerPidOfMovedAsideLockDirectories) {
  struct Case {
    std::string_view name;
    std::optional<uint32_t> pid;
  };
  const Case cases[] = {
      {".zarnith.write.lock.d.stale-123-0", 123},
      {".zarnith.open.lock.d.released-4567-89", 4567},
      {".zarnith.write.lock.d.owner-77-1", 77},
      {".zarnith.write.lock.d", std::nullopt},
      {".zarnith.write.lock.d.stale-123", std::nullopt},
      {".zarnith.write.lock.d.stale--1", std::nullopt},
      {".zarnith.write.lock.d.stale-+1-2", std::nullopt},
      {".zarnith.write.lock.d.stale-99999999999-2", std::nullopt},
      {"other.lock.d.stale-1-2", std::nullopt},
      {".zarnith.readers", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessLockManager::aside_owner_pid(c.name), c.pid) << c.name;
}

TEST(StaleLockNames, FilesOfThisPidOlderThanThisProcessAreNotOurs) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  EXPECT_TRUE(ProcessLockManager::owner_may_be_alive(self, unix_now_ns()));
  EXPECT_FALSE(ProcessLockManager::owner_may_be_alive(self, 1'000'000'000));
  EXPECT_TRUE(ProcessLockManager::owner_may_be_alive(static_cast<uint32_t>(::getppid()), 1));
  pid_t dead = fork_child([] { return 0; });
  ASSERT_EQ(wait_child(dead), 0);
  EXPECT_FALSE(ProcessLockManager::owner_may_be_alive(static_cast<uint32_t>(dead), unix_now_ns()));
}

TEST(ProcessLockSettings, TimeoutAndGraceFromTheEnvironment) {
  EnvVar timeout(ProcessLockManager::kTimeoutEnv), grace(ProcessLockManager::kStaleGraceEnv);
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds timeout;
  };
  const Case cases[] = {
      {nullptr, 30s},       {"1500", 1500ms}, {"+20", 20ms}, {"0", 0ms},
      {"", 30s},            {"abc", 30s},     {"-5", 30s},   {"1.5", 30s},
      {"99999999999999999999", 30s},  // beyond u64
      {"18446744073709551615", std::chrono::milliseconds(std::chrono::nanoseconds::max().count() / 1'000'000)},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv(ProcessLockManager::kTimeoutEnv, c.value, 1);
    else ::unsetenv(ProcessLockManager::kTimeoutEnv);
    EXPECT_EQ(ProcessLockManager::configured_timeout(), c.timeout) << (c.value ? c.value : "unset");
    EXPECT_EQ(ProcessLockManager("d").timeout(), c.timeout);
  }
  ::unsetenv(ProcessLockManager::kStaleGraceEnv);
  EXPECT_EQ(ProcessLockManager("d").stale_grace(), 10s);
  ::setenv(ProcessLockManager::kStaleGraceEnv, "250", 1);
  EXPECT_EQ(ProcessLockManager("d").stale_grace(), 250ms);
}

// The timeout from the environment bounds a real wait.
TEST_F(StaleLockTest, EnvironmentTimeoutBoundsTheWait) {
  EnvVar timeout(ProcessLockManager::kTimeoutEnv);
  ::setenv(ProcessLockManager::kTimeoutEnv, "120", 1);
  ProcessLockManager holder(dir_.path());
  auto held = holder.acquire("write");
  ASSERT_TRUE(held.is_ok());
  ProcessLockManager waiter(dir_.path());
  const auto start = std::chrono::steady_clock::now();
  auto r = waiter.acquire("write");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.message().rfind("timed out after 120ms waiting for Zarnith write lock", 0), 0u) << r.message();
  EXPECT_GE(waited, 120ms);
  EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace zr
