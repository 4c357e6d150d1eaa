// Cross-process coordination on one data directory. A named lock is a
// directory that only one process can create (".zarnith.{name}.lock.d") with
// an "owner.json" record of its holder; a lock whose holder process is gone is
// cleared by whoever finds it. Readers register one pin file each under
// ".zarnith.readers" so a writer can tell whether another process may still
// read old segment files. Nothing here runs in the background: waiting is a
// 20 ms poll on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zr {

// Counters of one manager, updated with atomic additions and never reset.
struct ProcessLockMetrics {
  std::atomic<uint64_t> acquire_count{0};
  std::atomic<uint64_t> try_acquire_count{0};
  std::atomic<uint64_t> wait_count{0};
  std::atomic<uint64_t> active_wait_count{0};
  std::atomic<uint64_t> wait_ns{0};
  std::atomic<uint64_t> timeout_count{0};
  std::atomic<uint64_t> try_busy_count{0};
  std::atomic<uint64_t> stale_lock_cleared_count{0};
  std::atomic<uint64_t> reader_pin_count{0};
  std::atomic<uint64_t> stale_reader_cleared_count{0};

  // The lock metrics JSON ("enabled":true), counters read one by one.
  std::string to_json() const;
  // The fixed text reported by an engine that has no lock manager.
  static std::string_view disabled_json();
};

// A held lock directory. Releasing (or destroying) the guard removes the
// directory with everything in it; failures are ignored. Move-only.
class ProcessLockGuard {
 public:
  ProcessLockGuard() = default;
  explicit ProcessLockGuard(std::string lock_dir) : lock_dir_(std::move(lock_dir)) {}
  ProcessLockGuard(ProcessLockGuard&& other) noexcept;
  ProcessLockGuard& operator=(ProcessLockGuard&& other) noexcept;
  ProcessLockGuard(const ProcessLockGuard&) = delete;
  ProcessLockGuard& operator=(const ProcessLockGuard&) = delete;
  ~ProcessLockGuard() { release(); }

  void release();
  bool held() const { return !lock_dir_.empty(); }
  const std::string& path() const { return lock_dir_; }

 private:
  std::string lock_dir_;
};

// One registered reader pin. Releasing (or destroying) the guard deletes the
// pin file; failures are ignored. Move-only.
class ProcessReaderGuard {
 public:
  ProcessReaderGuard() = default;
  explicit ProcessReaderGuard(std::string pin_file) : pin_file_(std::move(pin_file)) {}
  ProcessReaderGuard(ProcessReaderGuard&& other) noexcept;
  ProcessReaderGuard& operator=(ProcessReaderGuard&& other) noexcept;
  ProcessReaderGuard(const ProcessReaderGuard&) = delete;
  ProcessReaderGuard& operator=(const ProcessReaderGuard&) = delete;
  ~ProcessReaderGuard() { release(); }

  void release();
  bool held() const { return !pin_file_.empty(); }
  const std::string& path() const { return pin_file_; }

 private:
  std::string pin_file_;
};

// Thread-safe: any number of threads may call every operation at once. A
// thread whose own process holds a lock waits for it like any other process.
class ProcessLockManager {
 public:
  static constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kPollInterval{20};
  static constexpr uint64_t kMaxPinAttempts = 1024;

  explicit ProcessLockManager(std::string data_dir, std::chrono::nanoseconds timeout = kDefaultTimeout);

  const std::string& data_dir() const { return data_dir_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  const std::shared_ptr<ProcessLockMetrics>& metrics() const { return metrics_; }
  std::string metrics_json() const { return metrics_->to_json(); }

  // Path of the lock directory of `name` ("open", "write").
  std::string lock_dir(std::string_view name) const;
  std::string readers_dir() const;

  // Takes the lock, clearing a stale holder and polling every 20 ms while a
  // live process holds it. Fails with the timed-out text once `timeout` has
  // passed, or with the OS error when the directory cannot be created.
  Result<ProcessLockGuard> acquire(std::string_view name);
  // One attempt without waiting: a guard, nullopt when a live process holds
  // the lock ("busy"), or an error.
  Result<std::optional<ProcessLockGuard>> try_acquire(std::string_view name);

  // Registers this process as a reader with a fresh pin file.
  Result<ProcessReaderGuard> pin_reader();
  // True when a pin file of a live process (this one included) exists.
  bool has_active_readers();
  // Deletes the pin files of processes that no longer exist.
  void clear_stale_readers();

  // The owner record of this process: one JSON line ending in a line feed.
  static std::string owner_json(std::string_view data_dir);
  // Creates or truncates lock_dir/"owner.json" with the owner record (not synced).
  static Status write_owner(const std::string& lock_dir, std::string_view data_dir);
  // Removes a lock directory whose owner record names a process that no longer
  // exists; true when it was removed. A missing or pid-less record is never stale.
  static bool clear_stale_lock(const std::string& lock_dir);
  // The number after the first `"pid":` (white space skipped), if it fits u32.
  static std::optional<uint32_t> parse_json_u32(std::string_view text);
  // Whether `pid` names a process that exists (signal-0 probe).
  static bool process_alive(uint32_t pid);

 private:
  void finish_wait(std::chrono::steady_clock::time_point wait_start);
  std::string timeout_message(std::string_view name, const std::string& dir) const;

  std::string data_dir_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<ProcessLockMetrics> metrics_;
};

}  // namespace zr
