// Reader pins: one small owner-record file per pinned reader under
// ".zarnith.readers", so that reclaiming old segment files can wait until no
// process may still be reading them. Pins of dead processes, and pin files
// that have had no usable record for the grace, are swept here.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/file_util.h"
#include "engine/process_lock/lock_files.h"
#include "engine/process_lock/process_lock.h"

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

bool ProcessLockManager::has_active_readers() {
  clear_stale_readers();
  bool any = false;
  for_each_regular_file(readers_dir(), [&](const std::string&) {
    any = true;
    return false;
  });
  return any;
}

}  // namespace zr
