// The reader pin files of one process lock manager, one per manifest
// version in use, shared by the reads of that version (see
// ProcessLockManager::pin_version). Internal to the process lock library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/result.h"
#include "process_lock/process_lock.h"

namespace zr {

class VersionPins : public std::enable_shared_from_this<VersionPins> {
 public:
  VersionPins(std::string data_dir, std::string readers_dir, std::shared_ptr<ProcessLockMetrics> metrics)
      : data_dir_(std::move(data_dir)), readers_dir_(std::move(readers_dir)), metrics_(std::move(metrics)) {}
  ~VersionPins();
  VersionPins(const VersionPins&) = delete;
  VersionPins& operator=(const VersionPins&) = delete;

  // One more use of `version`; `before_create` runs before a new pin file
  // is created (the sweep of stale pins).
  Result<VersionPinUse> acquire(uint64_t version, const std::function<void()>& before_create);
  void release(uint64_t version);

  // Number of pin files this process keeps (in use or idle), for tests.
  size_t file_count() const;

  // The record of a version pin: the owner record with a last member
  // "version". Readers of pin files that only look for "pid" read it as any
  // other pin.
  static std::string record(std::string_view data_dir, uint64_t version);
  // Whether `record` is the record of a version pin (one that a finder may
  // remove when no read holds its flock).
  static bool is_version_record(std::string_view record);

 private:
  struct PinFile {
    std::string path;
    int fd = -1;
    uint64_t users = 0;
  };
  Result<PinFile> create_locked(uint64_t version);
  // Takes the shared flock of an idle pin; false if a finder removed it.
  static bool relock(const PinFile& pin);
  static void remove(PinFile& pin);

  const std::string data_dir_;
  const std::string readers_dir_;
  const std::shared_ptr<ProcessLockMetrics> metrics_;
  // Held for the map and the flock calls of a use beginning or ending (a
  // flock waits only while a finder removes an unlocked pin); nothing else
  // is taken under it.
  mutable std::mutex mu_;
  std::map<uint64_t, PinFile> pins_;  // guarded by mu_
  uint64_t newest_ = 0;               // guarded by mu_: the newest version pinned
};

}  // namespace zr
