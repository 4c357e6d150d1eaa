// Clearing stale lock directories: judging a lock (a dead holder, an earlier
// process that had this pid, or no readable owner record for a grace period),
// taking turns with other clearers, and moving the judged directory aside by
// its identity before removing it. Also the shared lock-file helpers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "util/file_util.h"
#include "core/ids.h"
#include "util/olog.h"
#include "process_lock/lock_files.h"
#include "process_lock/process_lock.h"

namespace zr {
namespace lockfiles {
namespace {

std::atomic<uint64_t> g_aside_seq{0};
const uint64_t g_instance_start_ns = unix_now_ns();

std::mutex g_held_mu;
std::set<std::pair<dev_t, ino_t>>& held_set() {
  static std::set<std::pair<dev_t, ino_t>> held;
  return held;
}

}  // namespace

Status write_all(int fd, std::string_view bytes, const std::string& path_for_errors) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::error(os_error("write", path_for_errors));
    done += static_cast<size_t>(n);
  }
  return Status::ok();
}

Status write_new_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Status::error(os_error("create", path));
  Status st = write_all(fd, bytes, path);
  if (::close(fd) != 0 && st.is_ok()) st = Status::error(os_error("close", path));
  if (!st.is_ok()) ::unlink(path.c_str());
  return st;
}

std::string aside_path(const std::string& lock_dir, std::string_view kind) {
  std::string out = lock_dir;
  out.push_back('.');
  out.append(kind);
  out.push_back('-');
  out.append(std::to_string(static_cast<uint64_t>(::getpid())));
  out.push_back('-');
  out.append(std::to_string(g_aside_seq.fetch_add(1, std::memory_order_relaxed)));
  return out;
}

void note_held(const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_held_mu);
  held_set().emplace(st.st_dev, st.st_ino);
}

void forget_held(const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_held_mu);
  held_set().erase({st.st_dev, st.st_ino});
}

bool is_held(const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_held_mu);
  return held_set().count({st.st_dev, st.st_ino}) != 0;
}

bool rename_noreplace(const std::string& from, const std::string& to) {
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // No RENAME_NOREPLACE on this file system: a plain rename would replace an
    // empty directory, so only move back while the name is free.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return false;
    rc = ::rename(from.c_str(), to.c_str());
  }
  return rc == 0;
}

uint64_t instance_start_ns() { return g_instance_start_ns; }

}  // namespace lockfiles

namespace {

// A margin for coarse file time stamps and small clock steps when a file's
// time is compared with this process's start.
constexpr uint64_t kInstanceMarginNs = 2'000'000'000ull;

enum class Verdict { kLive, kDeadOwner, kOwnerless };

struct Judgement {
  Verdict verdict = Verdict::kLive;
  uint64_t age_ns = 0;  // since the directory's last change
};

// Reads "owner.json" of an open lock directory; nullopt when unreadable.
std::optional<std::string> read_owner_at(int dir_fd) {
  int fd = ::openat(dir_fd, "owner.json", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 64 * 1024) break;  // no record is this long; enough to find the pid
  }
  ::close(fd);
  return text;
}

Judgement judge(int dir_fd, const struct stat& st, std::chrono::nanoseconds grace) {
  Judgement j;
  const uint64_t now = unix_now_ns();
  const uint64_t changed = lockfiles::stat_ns(st.st_ctim);
  j.age_ns = now > changed ? now - changed : 0;
  if (auto record = read_owner_at(dir_fd)) {
    auto pid = ProcessLockManager::parse_json_u32(*record);
    // 0 and values beyond the pid_t range name no single process: such a
    // record identifies no owner, like a missing one.
    if (pid && *pid != 0 && *pid <= static_cast<uint32_t>(INT_MAX)) {
      if (*pid == static_cast<uint32_t>(::getpid())) {
        // Our own pid: ours only if this process holds this very directory;
        // otherwise an earlier process with the same pid left it.
        j.verdict = lockfiles::is_held(st) ? Verdict::kLive : Verdict::kDeadOwner;
      } else {
        j.verdict = ProcessLockManager::process_alive(*pid) ? Verdict::kLive : Verdict::kDeadOwner;
      }
      return j;
    }
  }
  // No owner to ask: the holder may be between creating the directory and
  // renaming its record in, which takes far less than the grace.
  const uint64_t grace_ns = grace.count() < 0 ? 0 : static_cast<uint64_t>(grace.count());
  j.verdict = j.age_ns >= grace_ns ? Verdict::kOwnerless : Verdict::kLive;
  return j;
}

int open_dir(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

// Clearers of one data directory take turns under an advisory lock on the
// directory itself; the kernel drops it when its holder dies, so it can never
// be left behind. Where the file system has no such locks, clearing goes on
// without turns (the identity check below still guards the removal).
class ClearerTurn {
 public:
  explicit ClearerTurn(const std::string& data_dir) : fd_(open_dir(data_dir)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ClearerTurn() { end(); }
  void end() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

bool ProcessLockManager::owner_may_be_alive(uint32_t pid, uint64_t mtime_unix_ns) {
  if (pid == static_cast<uint32_t>(::getpid())) {
    return mtime_unix_ns + kInstanceMarginNs >= lockfiles::instance_start_ns();
  }
  return process_alive(pid);
}

std::optional<uint32_t> ProcessLockManager::aside_owner_pid(std::string_view name) {
  if (!name.starts_with(".zarnith.")) return std::nullopt;
  for (std::string_view kind : {std::string_view(".lock.d.stale-"), std::string_view(".lock.d.released-"),
                                std::string_view(".lock.d.owner-")}) {
    size_t at = name.find(kind);
    if (at == std::string_view::npos) continue;
    std::string_view rest = name.substr(at + kind.size());
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !parse_u64_decimal(rest.substr(dash + 1))) return std::nullopt;
    auto pid = parse_u64_decimal(rest.substr(0, dash));
    if (!pid || *pid > UINT32_MAX || rest.front() == '+') return std::nullopt;
    return static_cast<uint32_t>(*pid);
  }
  return std::nullopt;
}

bool ProcessLockManager::clear_stale_lock(const std::string& lock_dir, std::chrono::nanoseconds grace) {
  // A first look without taking turns: most calls find a live holder.
  {
    int fd = open_dir(lock_dir);
    if (fd < 0) return false;
    struct stat st;
    bool live = ::fstat(fd, &st) != 0 || judge(fd, st, grace).verdict == Verdict::kLive;
    ::close(fd);
    if (live) return false;
  }

  // Judge again in turn: another clearer may have freed the name meanwhile
  // and a new holder taken it. Only clearers move a lock that is not theirs,
  // and they take turns, so the directory judged here is the one moved.
  ClearerTurn turn(std::filesystem::path(lock_dir).parent_path().string());
  int fd = open_dir(lock_dir);
  if (fd < 0) return false;
  struct stat st;
  Judgement j;
  if (::fstat(fd, &st) == 0) j = judge(fd, st, grace);
  const std::string aside = lockfiles::aside_path(lock_dir, "stale");
  // The descriptor stays open until the moved directory is compared with the
  // judged one, so its inode number cannot have been reused meanwhile.
  bool moved_judged = false;
  if (j.verdict != Verdict::kLive && ::rename(lock_dir.c_str(), aside.c_str()) == 0) {
    struct stat moved;
    moved_judged = ::lstat(aside.c_str(), &moved) == 0 && lockfiles::same_file(moved, st);
    // Not the directory judged (only possible if a holder broke the rules):
    // put it back untouched.
    if (!moved_judged) lockfiles::rename_noreplace(aside, lock_dir);
  }
  ::close(fd);
  if (!moved_judged) return false;
  turn.end();
  std::error_code ec;
  std::filesystem::remove_all(aside, ec);  // a leftover is swept as an orphan
  olog::log(olog::WARN, "stale_lock_cleared",
            {{"lock", lock_dir},
             {"reason", j.verdict == Verdict::kDeadOwner ? "owner_dead" : "owner_unreadable"},
             {"age_ms", j.age_ns / 1'000'000}});
  return true;
}

}  // namespace zr
