// Cross-process coordination on one data directory. A named lock is a
// directory that only one process can create (".zarnith.{name}.lock.d") with
// an "owner.json" record of its holder, written whole beforehand and renamed
// into the directory right after creating it. A lock whose holder process is gone, or which has had no
// readable owner record for a grace period, is cleared by whoever finds it.
// Readers register one pin file each under ".zarnith.readers" so a writer can
// tell whether another process may still read old segment files. Nothing here
// runs in the background: waiting is a 20 ms poll on the calling thread.
//
// Environment, read each time a manager is created: "ZR_LOCK_TIMEOUT_MS"
// (unsigned decimal milliseconds, default 30000) bounds every wait;
// "ZR_LOCK_STALE_GRACE_MS" (default 10000) is the grace an ownerless lock
// directory gets; it exists for tests, which cannot age a change time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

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

// A held lock directory, kept open so that its identity is known. Releasing
// (or destroying) the guard first renames the directory aside, so the lock
// name disappears in one step with its owner record still inside, and then
// removes it; a directory that is no longer the one this guard created is
// left alone. Failures are ignored. Move-only.
class ProcessLockGuard {
 public:
  ProcessLockGuard() = default;
  // Takes ownership of `dir_fd`, an open descriptor of `lock_dir`.
  ProcessLockGuard(std::string lock_dir, int dir_fd);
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
  int dir_fd_ = -1;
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

class VersionPins;

// One read's use of the pin of its manifest version (see pin_version).
// Releasing (or destroying) it ends the use. Move-only.
class VersionPinUse {
 public:
  VersionPinUse() = default;
  VersionPinUse(std::shared_ptr<VersionPins> pins, uint64_t version) : pins_(std::move(pins)), version_(version) {}
  VersionPinUse(VersionPinUse&& other) noexcept = default;
  VersionPinUse& operator=(VersionPinUse&& other) noexcept;
  VersionPinUse(const VersionPinUse&) = delete;
  VersionPinUse& operator=(const VersionPinUse&) = delete;
  ~VersionPinUse() { release(); }

  void release();
  bool held() const { return pins_ != nullptr; }
  uint64_t version() const { return version_; }

 private:
  std::shared_ptr<VersionPins> pins_;
  uint64_t version_ = 0;
};

// Thread-safe: any number of threads may call every operation at once. A
// thread whose own process holds a lock waits for it like any other process.
class ProcessLockManager {
 public:
  static constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);
  // Far longer than the gap between creating a lock directory and renaming
  // its owner record into it.
  static constexpr std::chrono::nanoseconds kDefaultStaleGrace = std::chrono::seconds(10);
  static constexpr std::chrono::milliseconds kPollInterval{20};
  static constexpr uint64_t kMaxPinAttempts = 1024;
  static constexpr const char* kTimeoutEnv = "ZR_LOCK_TIMEOUT_MS";
  static constexpr const char* kStaleGraceEnv = "ZR_LOCK_STALE_GRACE_MS";

  explicit ProcessLockManager(std::string data_dir, std::chrono::nanoseconds timeout = configured_timeout(),
                              std::chrono::nanoseconds stale_grace = configured_stale_grace());

  // The wait bound and the ownerless grace from the environment (see the top
  // of this file); an unset or unparsable variable gives the default.
  static std::chrono::nanoseconds configured_timeout();
  static std::chrono::nanoseconds configured_stale_grace();

  const std::string& data_dir() const { return data_dir_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  std::chrono::nanoseconds stale_grace() const { return stale_grace_; }
  const std::shared_ptr<ProcessLockMetrics>& metrics() const { return metrics_; }
  std::string metrics_json() const { return metrics_->to_json(); }

  // Path of the lock directory of `name` ("open", "write").
  std::string lock_dir(std::string_view name) const;
  std::string readers_dir() const;

  // Takes the lock, clearing a stale lock and polling every 20 ms while a
  // live process holds it (or an ownerless lock is younger than the grace). Fails with the timed-out text once `timeout` has
  // passed, or with the OS error when the directory cannot be created.
  Result<ProcessLockGuard> acquire(std::string_view name);
  // One attempt without waiting: a guard, nullopt when a live process holds
  // the lock ("busy"), or an error.
  Result<std::optional<ProcessLockGuard>> try_acquire(std::string_view name);

  // Registers this process as a reader with a fresh pin file.
  Result<ProcessReaderGuard> pin_reader();
  // Registers one read of manifest `version`. All reads of this process
  // that use one version share one pin file (its record names the version),
  // created at the first use. While any of them runs, the file holds a
  // shared flock; once the last one ends, the file stays, unlocked, for the
  // next read of the version, and is removed when a newer version is pinned
  // (or at once if one already was), when the manager goes, or by a
  // has_active_readers that finds it unlocked. A pin file that a finder
  // removed is created again at the next use.
  Result<VersionPinUse> pin_version(uint64_t version);
  // True when a pin file of a live process (this one included) is in use:
  // every pin file but a version pin no read holds (which is removed).
  bool has_active_readers();
  // Deletes the pin files of processes that no longer exist.
  void clear_stale_readers();

  // The owner record of this process: one JSON line ending in a line feed.
  static std::string owner_json(std::string_view data_dir);
  // Writes lock_dir/"owner.json" with the owner record: the whole record under
  // a temporary name, then renamed into place, so the record is either absent
  // or complete (not synced).
  static Status write_owner(const std::string& lock_dir, std::string_view data_dir);
  static Status write_owner_at(int lock_dir_fd, const std::string& lock_dir, std::string_view data_dir);
  // Removes a stale lock directory: its owner record names a process that no
  // longer exists (or an earlier process that had this process's pid), or it
  // has had no readable owner record with a usable pid for `grace` (measured
  // by the directory's change time). True when the lock name was freed.
  // Clearers of one data directory take turns, so a lock judged stale by two
  // processes is cleared once and a holder that came after is never touched.
  static bool clear_stale_lock(const std::string& lock_dir, std::chrono::nanoseconds grace = kDefaultStaleGrace);
  // The number after the first `"pid":` (white space skipped), if it fits u32.
  static std::optional<uint32_t> parse_json_u32(std::string_view text);
  // Whether `pid` names a process that exists (signal-0 probe).
  static bool process_alive(uint32_t pid);
  // Whether a file named after process `pid` and last modified at
  // `mtime_unix_ns` may belong to a live process: `pid` is alive, and when it
  // is this process, the file is not older than this process's start.
  static bool owner_may_be_alive(uint32_t pid, uint64_t mtime_unix_ns);
  // The writer pid in the name of a lock directory moved aside for removal
  // (".zarnith.{name}.lock.d.stale-{pid}-{n}" or "...released-{pid}-{n}") or
  // of an owner record prepared beside the lock ("...owner-{pid}-{n}").
  static std::optional<uint32_t> aside_owner_pid(std::string_view file_name);

 private:
  void finish_wait(std::chrono::steady_clock::time_point wait_start);
  std::string timeout_message(std::string_view name, const std::string& dir) const;
  // One mkdir attempt: a guard, nullopt when the name exists, or an error.
  Result<std::optional<ProcessLockGuard>> create_lock_dir(const std::string& dir);

  std::string data_dir_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds stale_grace_;
  std::shared_ptr<ProcessLockMetrics> metrics_;
  std::shared_ptr<VersionPins> version_pins_;  // shared with every VersionPinUse
};

}  // namespace zr
