// Reader pins: small owner-record files under ".zarnith.readers", so that
// reclaiming old segment files can wait until no process may still be
// reading them. A read pins its manifest version: one file per process and
// version, shared by every read of the version, holding a shared flock
// while any of them runs and kept, unlocked, between reads (creating,
// writing, listing and removing a file per read cost a fifth of a trace
// detail). A finder treats an unlocked version pin as no reader, and
// removes it. Pins of dead processes, and pin files that have had no
// usable record for the grace, are swept here.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/file_util.h"
#include "process_lock/lock_files.h"
#include "process_lock/process_lock.h"
#include "process_lock/version_pins.h"

namespace zr {
namespace {

// Pin numbers are unique per process, shared by every manager in it.
std::atomic<uint64_t> g_pin_seq{0};

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Calls fn(path) for every regular file in `dir`; false if it cannot be listed.
template <typename Fn>
bool for_each_regular_file(const std::string& dir, Fn&& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    std::string path = path_join(dir, name);
    bool regular = e->d_type == DT_REG || (e->d_type == DT_UNKNOWN && is_regular_file(path));
    if (regular && !fn(path)) break;
  }
  ::closedir(d);
  return true;
}

}  // namespace

Result<ProcessReaderGuard> ProcessLockManager::pin_reader() {
  const std::string dir = readers_dir();
  if (Status st = create_dirs(dir); !st.is_ok()) {
    return Result<ProcessReaderGuard>::error("create " + dir + ": " + st.message());
  }
  clear_stale_readers();
  const std::string prefix = "reader-" + std::to_string(static_cast<uint64_t>(::getpid())) + "-";
  for (uint64_t attempt = 0; attempt < kMaxPinAttempts; ++attempt) {
    const uint64_t n = g_pin_seq.fetch_add(1, std::memory_order_relaxed);
    const std::string path = path_join(dir, prefix + std::to_string(n) + ".json");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Result<ProcessReaderGuard>::error(os_error("create reader pin", path));
    }
    Status st = lockfiles::write_all(fd, owner_json(data_dir_), path);
    if (::close(fd) != 0 && st.is_ok()) st = Status::error(os_error("close", path));
    if (!st.is_ok()) {
      // A pin without a pid is never swept as stale; do not leave one behind.
      ::unlink(path.c_str());
      return st;
    }
    metrics_->reader_pin_count.fetch_add(1, std::memory_order_relaxed);
    return ProcessReaderGuard(path);
  }
  return Result<ProcessReaderGuard>::error("could not allocate Zarnith reader pin file");
}

void ProcessLockManager::clear_stale_readers() {
  const uint64_t now = unix_now_ns();
  const uint64_t grace_ns = stale_grace_.count() < 0 ? 0 : static_cast<uint64_t>(stale_grace_.count());
  for_each_regular_file(readers_dir(), [&](const std::string& path) {
    auto record = read_file(path);
    std::optional<uint32_t> pid;
    if (record.is_ok()) pid = parse_json_u32(record.value());
    if (pid && process_alive(*pid)) return true;
    if (!pid) {
      // A pin killed between creating its file and writing the record would
      // hold off reclaim for ever; like an ownerless lock, it is stale once
      // it has not changed for the grace.
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return true;
      const uint64_t changed = lockfiles::stat_ns(st.st_ctim);
      if (now < changed || now - changed < grace_ns) return true;
    }
    if (::unlink(path.c_str()) == 0) {
      metrics_->stale_reader_cleared_count.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  });
}

namespace {

// Whether the pin file at `path` may belong to a running read. A version pin
// whose flock nobody holds is idle: it is removed (under the exclusive flock,
// so that no read starts using it meanwhile; a read that finds it removed
// creates another) and counts as no reader.
bool pin_in_use(const std::string& path) {
  Result<std::string> record = read_file(path);
  if (!record.is_ok() || !VersionPins::is_version_record(record.value())) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  bool in_use = true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat by_fd, by_name;
    in_use = false;
    if (::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 && lockfiles::same_file(by_fd, by_name)) {
      ::unlink(path.c_str());
    }
  }
  ::close(fd);  // drops the flock
  return in_use;
}

}  // namespace

bool ProcessLockManager::has_active_readers() {
  clear_stale_readers();
  bool any = false;
  for_each_regular_file(readers_dir(), [&](const std::string& path) {
    if (!pin_in_use(path)) return true;
    any = true;
    return false;
  });
  return any;
}

// ---- version pins ----

Result<VersionPinUse> ProcessLockManager::pin_version(uint64_t version) {
  return version_pins_->acquire(version, [this] { clear_stale_readers(); });
}

VersionPinUse& VersionPinUse::operator=(VersionPinUse&& other) noexcept {
  if (this != &other) {
    release();
    pins_ = std::move(other.pins_);
    version_ = other.version_;
  }
  return *this;
}

void VersionPinUse::release() {
  if (!pins_) return;
  pins_->release(version_);
  pins_.reset();
}

std::string VersionPins::record(std::string_view data_dir, uint64_t version) {
  std::string r = ProcessLockManager::owner_json(data_dir);
  // "...}\n" -> "...,"version":N}\n"
  r.insert(r.size() - 2, ",\"version\":" + std::to_string(version));
  return r;
}

bool VersionPins::is_version_record(std::string_view record) {
  return record.find("\"version\":") != std::string_view::npos;
}

VersionPins::~VersionPins() {
  for (auto& [version, pin] : pins_) remove(pin);
}

size_t VersionPins::file_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pins_.size();
}

void VersionPins::remove(PinFile& pin) {
  if (pin.fd < 0) return;
  struct stat by_fd, by_name;
  // Only our own file: a finder may have removed it already.
  if (::fstat(pin.fd, &by_fd) == 0 && ::lstat(pin.path.c_str(), &by_name) == 0 &&
      lockfiles::same_file(by_fd, by_name)) {
    ::unlink(pin.path.c_str());
  }
  ::close(pin.fd);
  pin.fd = -1;
}

bool VersionPins::relock(const PinFile& pin) {
  while (::flock(pin.fd, LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  struct stat st;
  if (::fstat(pin.fd, &st) == 0 && st.st_nlink > 0) return true;
  ::flock(pin.fd, LOCK_UN);
  return false;
}

Result<VersionPins::PinFile> VersionPins::create_locked(uint64_t version) {
  using R = Result<PinFile>;
  if (Status st = create_dirs(readers_dir_); !st.is_ok()) {
    return R::error("create " + readers_dir_ + ": " + st.message());
  }
  const std::string prefix = "reader-" + std::to_string(static_cast<uint64_t>(::getpid())) + "-";
  for (uint64_t attempt = 0; attempt < ProcessLockManager::kMaxPinAttempts; ++attempt) {
    const uint64_t n = g_pin_seq.fetch_add(1, std::memory_order_relaxed);
    PinFile pin{path_join(readers_dir_, prefix + std::to_string(n) + ".json"), -1, 1};
    pin.fd = ::open(pin.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (pin.fd < 0) {
      if (errno == EEXIST) continue;
      return R::error(os_error("create reader pin", pin.path));
    }
    // Locked before the record says it is a version pin: a finder never
    // sees this file unlocked and idle.
    Status st = ::flock(pin.fd, LOCK_SH) == 0 ? Status::ok() : Status::error(os_error("lock reader pin", pin.path));
    if (st.is_ok()) st = lockfiles::write_all(pin.fd, record(data_dir_, version), pin.path);
    if (!st.is_ok()) {
      // A pin without a pid is never swept as stale; do not leave one behind.
      remove(pin);
      return R::error(st.message());
    }
    metrics_->reader_pin_count.fetch_add(1, std::memory_order_relaxed);
    return pin;
  }
  return R::error("could not allocate Zarnith reader pin file");
}

Result<VersionPinUse> VersionPins::acquire(uint64_t version, const std::function<void()>& before_create) {
  std::lock_guard<std::mutex> lock(mu_);
  newest_ = std::max(newest_, version);
  // Idle pins of versions older than the newest are superseded.
  for (auto it = pins_.begin(); it != pins_.end();) {
    if (it->second.users == 0 && it->first < newest_) {
      remove(it->second);
      it = pins_.erase(it);
    } else {
      ++it;
    }
  }
  auto it = pins_.find(version);
  if (it != pins_.end()) {
    PinFile& pin = it->second;
    if (pin.users > 0 || relock(pin)) {
      ++pin.users;
      return VersionPinUse(shared_from_this(), version);
    }
    remove(pin);  // a finder took it while it was idle
    pins_.erase(it);
  }
  before_create();
  ASSIGN_OR_RETURN(PinFile pin, create_locked(version));
  pins_.emplace(version, std::move(pin));
  return VersionPinUse(shared_from_this(), version);
}

void VersionPins::release(uint64_t version) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pins_.find(version);
  if (it == pins_.end() || it->second.users == 0) return;
  PinFile& pin = it->second;
  if (--pin.users > 0) return;
  if (version < newest_) {
    remove(pin);
    pins_.erase(it);
  } else {
    ::flock(pin.fd, LOCK_UN);
  }
}

}  // namespace zr
