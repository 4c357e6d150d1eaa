// Named process locks: acquire (poll until free or timed out), try_acquire
// (one attempt), the guards that remove a held lock directory, and the lock
// metrics JSON.
#include "engine/process_lock/process_lock.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "core/file_util.h"

namespace zr {
namespace {

// compare_exchange_weak reloads `cur` on failure, including spurious failure, so the capped sum is
// recomputed on each pass. Example: cur = UINT64_MAX - 2 and delta = 5 give UINT64_MAX instead of
// wrapping to 2.
void add_saturating(std::atomic<uint64_t>& counter, uint64_t delta) {
  uint64_t cur = counter.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = cur > UINT64_MAX - delta ? UINT64_MAX : cur + delta;
  } while (!counter.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

// Strips ASCII whitespace from both ends; an all-blank string becomes empty.
std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- guards ----

ProcessLockGuard::ProcessLockGuard(ProcessLockGuard&& other) noexcept : lock_dir_(std::move(other.lock_dir_)) {
  // Emptying the source makes its release a no-op, so only this guard removes the directory.
  other.lock_dir_.clear();
}

ProcessLockGuard& ProcessLockGuard::operator=(ProcessLockGuard&& other) noexcept {
  // The self check keeps release from deleting the lock this guard is about to keep. Otherwise any
  // lock already held is released before taking over.
  if (this != &other) {
    release();
    lock_dir_ = std::move(other.lock_dir_);
    other.lock_dir_.clear();
  }
  return *this;
}

void ProcessLockGuard::release() {
  if (lock_dir_.empty()) return;
  std::error_code ec;
  // Removal errors are swallowed into `ec`. The path is cleared anyway, so a second release does
  // nothing.
  std::filesystem::remove_all(lock_dir_, ec);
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
  // Each counter is loaded separately and relaxed, so the output is not one consistent snapshot
  // across counters.
  auto get = [](const std::atomic<uint64_t>& c) { return std::to_string(c.load(std::memory_order_relaxed)); };
  const uint64_t ns = wait_ns.load(std::memory_order_relaxed);
  // Shortest round-trip digits in plain decimal notation: 0, 1.5, 0.000001.
  char ms_buf[64];
  // The same wait_ns value feeds both wait_ns and wait_ms, so the two agree: 1500000 ns prints as
  // 1.5.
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
  // Same keys in the same order as to_json, with enabled false and every count zero.
  return "{\"enabled\":false,\"acquire_count\":0,\"try_acquire_count\":0,\"wait_count\":0,"
         "\"active_wait_count\":0,\"wait_ns\":0,\"wait_ms\":0.0,\"timeout_count\":0,\"try_busy_count\":0,"
         "\"stale_lock_cleared_count\":0,\"reader_pin_count\":0,\"stale_reader_cleared_count\":0}";
}

// ---- manager ----

ProcessLockManager::ProcessLockManager(std::string data_dir, std::chrono::nanoseconds timeout)
    : data_dir_(std::move(data_dir)), timeout_(timeout), metrics_(std::make_shared<ProcessLockMetrics>()) {}

// For name "write" this gives {data_dir}/.zarnith.write.lock.d; the directory's existence is the
// lock.
std::string ProcessLockManager::lock_dir(std::string_view name) const {
  std::string file = ".zarnith.";
  file.append(name);
  file.append(".lock.d");
  return path_join(data_dir_, file);
}

std::string ProcessLockManager::readers_dir() const { return path_join(data_dir_, ".zarnith.readers"); }

void ProcessLockManager::finish_wait(std::chrono::steady_clock::time_point wait_start) {
  // Paired with the active_wait_count increment made when a wait starts, so it must run exactly
  // once per started wait. A negative duration adds 0.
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
  // The holder's owner.json is appended trimmed, or else the read error or <empty>, to help
  // identify the holder.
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

Result<ProcessLockGuard> ProcessLockManager::acquire(std::string_view name) {
  metrics_->acquire_count.fetch_add(1, std::memory_order_relaxed);
  const std::string dir = lock_dir(name);
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> wait_start;
  for (;;) {
    // mkdir either creates the directory or fails, so at most one caller succeeds on a free lock;
    // EEXIST means it is held.
    if (::mkdir(dir.c_str(), 0777) == 0) {
      if (wait_start) finish_wait(*wait_start);
      Status st = write_owner(dir, data_dir_);
      // Without an owner record the directory is removed again, so a failed acquire leaves no held
      // lock behind.
      if (!st.is_ok()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return st;
      }
      return ProcessLockGuard(dir);
    }
    // Any error other than EEXIST ends the attempt at once, closing the wait accounting if a wait
    // had begun.
    if (errno != EEXIST) {
      std::string err = os_error("create lock directory", dir);
      if (wait_start) finish_wait(*wait_start);
      return Result<ProcessLockGuard>::error(std::move(err));
    }
    // When clear_stale_lock reports success, the lock is retried at once, without sleeping or
    // starting a wait.
    if (clear_stale_lock(dir)) {
      metrics_->stale_lock_cleared_count.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // A wait is counted once per call, at the first busy attempt.
    if (!wait_start) {
      metrics_->wait_count.fetch_add(1, std::memory_order_relaxed);
      metrics_->active_wait_count.fetch_add(1, std::memory_order_relaxed);
      wait_start = std::chrono::steady_clock::now();
    }
    // The timeout counts from the call's start, not from the first wait. With a zero timeout, the
    // first busy attempt counts one wait and then times out.
    if (std::chrono::steady_clock::now() - start >= timeout_) {
      finish_wait(*wait_start);
      metrics_->timeout_count.fetch_add(1, std::memory_order_relaxed);
      return Result<ProcessLockGuard>::error(timeout_message(name, dir));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Unlike acquire, a busy lock is not an error: the result is ok with an empty optional. Only
// creation or owner-write failures are errors.
Result<std::optional<ProcessLockGuard>> ProcessLockManager::try_acquire(std::string_view name) {
  using R = Result<std::optional<ProcessLockGuard>>;
  metrics_->try_acquire_count.fetch_add(1, std::memory_order_relaxed);
  const std::string dir = lock_dir(name);
  for (;;) {
    if (::mkdir(dir.c_str(), 0777) == 0) {
      Status st = write_owner(dir, data_dir_);
      if (!st.is_ok()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return st;
      }
      return R(std::optional<ProcessLockGuard>(ProcessLockGuard(dir)));
    }
    if (errno != EEXIST) return R::error(os_error("create lock directory", dir));
    // After clear_stale_lock succeeds the loop retries, so a freed lock can still be taken within
    // this single call.
    if (clear_stale_lock(dir)) {
      metrics_->stale_lock_cleared_count.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    metrics_->try_busy_count.fetch_add(1, std::memory_order_relaxed);
    return R(std::optional<ProcessLockGuard>());
  }
}

}  // namespace zr
