// Named process locks: acquire (poll until free or timed out), try_acquire
// (one attempt), the guards that release a held lock directory, the settings
// read from the environment, and the lock metrics JSON.
#include "process_lock/process_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "util/env_number.h"
#include "util/file_util.h"
#include "core/ids.h"
#include "util/saturating.h"
#include "process_lock/lock_files.h"
#include "process_lock/version_pins.h"

namespace zr {
namespace {

void add_saturating(std::atomic<uint64_t>& counter, uint64_t delta) {
  uint64_t cur = counter.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = saturating_add(cur, delta);
  } while (!counter.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Milliseconds from the environment as nanoseconds; unset or unparsable
// gives `fallback`. Values beyond what nanoseconds can count are capped.
std::chrono::nanoseconds env_millis(const char* name, std::chrono::nanoseconds fallback) {
  std::optional<uint64_t> ms = env_u64(name);
  if (!ms) return fallback;
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(*ms, kMaxMs)));
}

}  // namespace

// ---- guards ----

ProcessLockGuard::ProcessLockGuard(std::string lock_dir, int dir_fd)
    : lock_dir_(std::move(lock_dir)), dir_fd_(dir_fd) {}

ProcessLockGuard::ProcessLockGuard(ProcessLockGuard&& other) noexcept
    : lock_dir_(std::move(other.lock_dir_)), dir_fd_(other.dir_fd_) {
  other.lock_dir_.clear();
  other.dir_fd_ = -1;
}

ProcessLockGuard& ProcessLockGuard::operator=(ProcessLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_dir_ = std::move(other.lock_dir_);
    dir_fd_ = other.dir_fd_;
    other.lock_dir_.clear();
    other.dir_fd_ = -1;
  }
  return *this;
}

void ProcessLockGuard::release() {
  if (lock_dir_.empty()) return;
  struct stat mine, now;
  if (dir_fd_ >= 0 && ::fstat(dir_fd_, &mine) == 0) {
    // Removing "owner.json" before the directory would leave, for a moment, a
    // lock without an owner; a kill then would stall every later taker for
    // the grace. Moving the directory aside frees the name in one step.
    if (::lstat(lock_dir_.c_str(), &now) == 0 && lockfiles::same_file(now, mine)) {
      const std::string aside = lockfiles::aside_path(lock_dir_, "released");
      if (::rename(lock_dir_.c_str(), aside.c_str()) == 0) {
        struct stat moved;
        if (::lstat(aside.c_str(), &moved) == 0 && lockfiles::same_file(moved, mine)) {
          std::error_code ec;
          std::filesystem::remove_all(aside, ec);  // a leftover is swept as an orphan
        } else {
          lockfiles::rename_noreplace(aside, lock_dir_);  // someone else's: put it back
        }
      }
    }
    lockfiles::forget_held(mine);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
  lock_dir_.clear();
}

ProcessReaderGuard::ProcessReaderGuard(ProcessReaderGuard&& other) noexcept : pin_file_(std::move(other.pin_file_)) {
  other.pin_file_.clear();
}

ProcessReaderGuard& ProcessReaderGuard::operator=(ProcessReaderGuard&& other) noexcept {
  if (this != &other) {
    release();
    pin_file_ = std::move(other.pin_file_);
    other.pin_file_.clear();
  }
  return *this;
}

void ProcessReaderGuard::release() {
  if (pin_file_.empty()) return;
  ::unlink(pin_file_.c_str());
  pin_file_.clear();
}

// ---- metrics ----

std::string ProcessLockMetrics::to_json() const {
  auto get = [](const std::atomic<uint64_t>& c) { return std::to_string(c.load(std::memory_order_relaxed)); };
  const uint64_t ns = wait_ns.load(std::memory_order_relaxed);
  // Shortest round-trip digits in plain decimal notation: 0, 1.5, 0.000001.
  char ms_buf[64];
  auto res = std::to_chars(ms_buf, ms_buf + sizeof ms_buf, static_cast<double>(ns) / 1'000'000.0,
                           std::chars_format::fixed);
  std::string out;
  out.reserve(320);
  out.append("{\"enabled\":true,\"acquire_count\":").append(get(acquire_count));
  out.append(",\"try_acquire_count\":").append(get(try_acquire_count));
  out.append(",\"wait_count\":").append(get(wait_count));
  out.append(",\"active_wait_count\":").append(get(active_wait_count));
  out.append(",\"wait_ns\":").append(std::to_string(ns));
  out.append(",\"wait_ms\":").append(ms_buf, res.ptr);
  out.append(",\"timeout_count\":").append(get(timeout_count));
  out.append(",\"try_busy_count\":").append(get(try_busy_count));
  out.append(",\"stale_lock_cleared_count\":").append(get(stale_lock_cleared_count));
  out.append(",\"reader_pin_count\":").append(get(reader_pin_count));
  out.append(",\"stale_reader_cleared_count\":").append(get(stale_reader_cleared_count));
  out.push_back('}');
  return out;
}

std::string_view ProcessLockMetrics::disabled_json() {
  return "{\"enabled\":false,\"acquire_count\":0,\"try_acquire_count\":0,\"wait_count\":0,"
         "\"active_wait_count\":0,\"wait_ns\":0,\"wait_ms\":0.0,\"timeout_count\":0,\"try_busy_count\":0,"
         "\"stale_lock_cleared_count\":0,\"reader_pin_count\":0,\"stale_reader_cleared_count\":0}";
}

// ---- manager ----

ProcessLockManager::ProcessLockManager(std::string data_dir, std::chrono::nanoseconds timeout,
                                       std::chrono::nanoseconds stale_grace)
    : data_dir_(std::move(data_dir)),
      timeout_(timeout),
      stale_grace_(stale_grace),
      metrics_(std::make_shared<ProcessLockMetrics>()),
      version_pins_(std::make_shared<VersionPins>(data_dir_, readers_dir(), metrics_)) {}

std::chrono::nanoseconds ProcessLockManager::configured_timeout() {
  return env_millis(kTimeoutEnv, kDefaultTimeout);
}

std::chrono::nanoseconds ProcessLockManager::configured_stale_grace() {
  return env_millis(kStaleGraceEnv, kDefaultStaleGrace);
}

std::string ProcessLockManager::lock_dir(std::string_view name) const {
  std::string file = ".zarnith.";
  file.append(name);
  file.append(".lock.d");
  return path_join(data_dir_, file);
}

std::string ProcessLockManager::readers_dir() const { return path_join(data_dir_, ".zarnith.readers"); }

void ProcessLockManager::finish_wait(std::chrono::steady_clock::time_point wait_start) {
  auto waited = std::chrono::steady_clock::now() - wait_start;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
  add_saturating(metrics_->wait_ns, ns < 0 ? 0 : static_cast<uint64_t>(ns));
  metrics_->active_wait_count.fetch_sub(1, std::memory_order_relaxed);
}

std::string ProcessLockManager::timeout_message(std::string_view name, const std::string& dir) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
  std::string msg = "timed out after " + std::to_string(ms) + "ms waiting for Zarnith ";
  msg.append(name);
  msg.append(" lock at ").append(dir);
  msg.append(
      "; another local process is using this embedded data dir. If this keeps happening, inspect owner.json or "
      "ZarnithRuntime.health()['lock']");
  auto owner = read_file(path_join(dir, "owner.json"));
  if (!owner.is_ok()) {
    msg.append("; owner unreadable: ").append(owner.message());
  } else {
    std::string_view trimmed = trim_ascii(owner.value());
    if (trimmed.empty()) {
      msg.append("; owner: <empty>");
    } else {
      msg.append("; owner: ").append(trimmed);
    }
  }
  return msg;
}

Result<std::optional<ProcessLockGuard>> ProcessLockManager::create_lock_dir(const std::string& dir) {
  using R = Result<std::optional<ProcessLockGuard>>;
  struct stat st;
  // Taken (or stale): nothing to prepare, the caller looks at the holder.
  if (::lstat(dir.c_str(), &st) == 0) return R(std::nullopt);
  // The owner record is written whole beside the lock before the directory
  // exists and renamed into it right after, so a kill leaves a lock without
  // an owner only between those two calls. A record left beside the lock by
  // a kill names this process and is swept as an orphan.
  const std::string prepared = lockfiles::aside_path(dir, "owner");
  struct RemovePrepared {
    const std::string& path;
    ~RemovePrepared() { ::unlink(path.c_str()); }  // fails harmlessly once renamed
  } cleanup{prepared};
  Status ready = lockfiles::write_new_file(prepared, owner_json(data_dir_));
  if (::mkdir(dir.c_str(), 0777) != 0) {
    if (errno == EEXIST) return R(std::nullopt);
    return R::error(os_error("create lock directory", dir));
  }
  if (!ready.is_ok()) {
    ::rmdir(dir.c_str());  // still empty: nobody else writes into a new lock
    return ready;
  }
  if (::lstat(dir.c_str(), &st) != 0) return R(std::nullopt);
  // Noted as ours before the record names this process, so that our own
  // threads never take the record for one left by an earlier process.
  lockfiles::note_held(st);
  int fd = -1;
  if (::rename(prepared.c_str(), path_join(dir, "owner.json").c_str()) != 0) {
    Status err = Status::error(os_error("rename", prepared));
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      ProcessLockGuard remove_ours(dir, fd);  // releases only the directory created here
    } else {
      lockfiles::forget_held(st);
    }
    return err;
  }
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  struct stat now;
  if (fd < 0 || ::fstat(fd, &now) != 0 || !lockfiles::same_file(now, st)) {
    // Taken from us at once, which only a holder stalled for longer than the
    // grace can suffer: try again.
    if (fd >= 0) ::close(fd);
    lockfiles::forget_held(st);
    return R(std::nullopt);
  }
  return R(std::optional<ProcessLockGuard>(ProcessLockGuard(dir, fd)));
}

Result<ProcessLockGuard> ProcessLockManager::acquire(std::string_view name) {
  metrics_->acquire_count.fetch_add(1, std::memory_order_relaxed);
  const std::string dir = lock_dir(name);
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> wait_start;
  for (;;) {
    auto created = create_lock_dir(dir);
    if (!created.is_ok() || created->has_value()) {
      if (wait_start) finish_wait(*wait_start);
      if (!created.is_ok()) return created.status();
      return std::move(*created.value());
    }
    if (clear_stale_lock(dir, stale_grace_)) {
      metrics_->stale_lock_cleared_count.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!wait_start) {
      metrics_->wait_count.fetch_add(1, std::memory_order_relaxed);
      metrics_->active_wait_count.fetch_add(1, std::memory_order_relaxed);
      wait_start = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - start >= timeout_) {
      finish_wait(*wait_start);
      metrics_->timeout_count.fetch_add(1, std::memory_order_relaxed);
      return Result<ProcessLockGuard>::error(timeout_message(name, dir));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<std::optional<ProcessLockGuard>> ProcessLockManager::try_acquire(std::string_view name) {
  metrics_->try_acquire_count.fetch_add(1, std::memory_order_relaxed);
  const std::string dir = lock_dir(name);
  for (;;) {
    auto created = create_lock_dir(dir);
    if (!created.is_ok() || created->has_value()) return created;
    if (clear_stale_lock(dir, stale_grace_)) {
      metrics_->stale_lock_cleared_count.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    metrics_->try_busy_count.fetch_add(1, std::memory_order_relaxed);
    return std::optional<ProcessLockGuard>();
  }
}

}  // namespace zr
