// FaultFileSystem: fault rules, durable-state tracking and the rewrite that
// a reboot performs; see fault_file_system.h.
#include "tests/cpp/util/fault_file_system.h"

#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/file_util.h"

namespace zr::testing_util {
namespace {

// Names the operation in error messages. The "?" return only runs for a value outside the
// enumeration.
const char* op_name(FaultOp op) {
  switch (op) {
    case FaultOp::kWrite: return "write";
    case FaultOp::kSync: return "sync";
    case FaultOp::kRename: return "rename";
    case FaultOp::kTruncate: return "truncate";
    case FaultOp::kSetTime: return "set time";
    case FaultOp::kRead: return "read";
  }
  return "?";
}

// Strips trailing slashes but keeps a lone "/", so "/a//" and "/a" share one key in dirs_ and the
// root stays "/".
std::string trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Device and inode identify the file object itself. Durable content therefore follows a file
// through renames, and reboot writes an object's bytes back under whatever names the durable
// listings give it.
std::pair<uint64_t, uint64_t> key_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}


// This is the unwrapped POSIX file system. Calls made through it skip every rule, the crash freeze
// and all tracking, which is how the bookkeeping and reboot reach the disk.
PosixFileSystem& real() { return static_cast<PosixFileSystem&>(*FileSystem::posix()); }

}  // namespace

// rfind with start position 0 is a prefix test.
bool FaultFileSystem::ignored(const std::string& name) { return name.rfind(".zarnith.", 0) == 0; }

namespace {

// The system's temporary directory and its ancestors hold other processes'
// entries (concurrent tests among them): a reboot must never undo or restore
// anything there, so their listings are never recorded.
bool shared_dir(const std::string& dir) {
  // lexically_normal keeps a trailing slash, so "/tmp/" and "/tmp" can both appear. The d + "/"
  // and tmp + "/" comparisons below treat them as equal.
  static const std::string tmp = std::filesystem::temp_directory_path().lexically_normal().string();
  const std::string d = std::filesystem::path(dir).lexically_normal().string();
  if (d.empty() || d == "/" || d == tmp || d + "/" == tmp || tmp + "/" == d) return true;
  const std::string prefix = d.back() == '/' ? d : d + "/";
  // For example, with a temporary directory of "/var/tmp", the directory "/var" gives the prefix
  // "/var/", which matches, so "/var" is also shared.
  return tmp.rfind(prefix, 0) == 0;  // an ancestor of the temporary directory
}

}  // namespace

// A rule's id is its index in rules_. Rules are only removed by reboot, so ids stay valid until
// then.
int FaultFileSystem::add_fault(FaultRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{std::move(rule)});
  return static_cast<int>(rules_.size()) - 1;
}

int FaultFileSystem::hits(int rule_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown id reports 0 hits instead of failing.
  return rule_id >= 0 && static_cast<size_t>(rule_id) < rules_.size() ? rules_[rule_id].hits : 0;
}

void FaultFileSystem::clear_faults() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Rule& r : rules_) r.rule.count = 0;  // ids stay valid for `hits`
}

void FaultFileSystem::crash() {
  std::lock_guard<std::mutex> lock(mu_);
  crashed_ = true;
}

bool FaultFileSystem::crashed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return crashed_;
}

Status FaultFileSystem::frozen_error(const std::string& what, const std::string& path) const {
  // The same message is used for every call refused after a crash, whatever fault caused it.
  return Status::error(what + " " + path + ": Input/output error (the machine crashed)");
}

std::optional<Status> FaultFileSystem::fault_locked(FaultOp op, const std::string& path, const std::string& other) {
  // Every change that reaches fault_locked fails once the machine has crashed, even when no rule
  // matches.
  if (crashed_) return frozen_error(op_name(op), path);
  for (Rule& r : rules_) {
    if (r.rule.op != op) continue;
    // An empty candidate never matches, so a call with no second path cannot match on it. An empty
    // path_contains matches any non-empty path.
    auto matches = [&](const std::string& candidate) {
      const std::string& end = r.rule.path_ends_with;
      return !candidate.empty() && candidate.find(r.rule.path_contains) != std::string::npos &&
             (end.empty() || (candidate.size() >= end.size() &&
                              candidate.compare(candidate.size() - end.size(), end.size(), end) == 0));
    };
    if (!matches(path) && !matches(other)) continue;
    // seen counts every matching call, including those after the count is used up. Example with
    // skip 1 and count 2: call 1 passes, calls 2 and 3 fail, and from call 4 on hits is 2, so
    // calls pass again.
    if (r.seen++ < r.rule.skip) continue;
    // A count of -1 never runs out. A count of 0, as set by clear_faults, disables the rule.
    if (r.rule.count >= 0 && r.hits >= r.rule.count) continue;
    ++r.hits;
    // A crash rule fails this call with the frozen message rather than the rule's errno, and every
    // later change fails too.
    if (r.rule.crash) {
      crashed_ = true;
      return frozen_error(op_name(op), path);
    }
    // The first rule that fires ends the scan, so later rules neither count this call nor fire on
    // it.
    return Status::error(std::string(op_name(op)) + " " + path + ": " + std::strerror(r.rule.error));
  }
  return std::nullopt;
}

// On first sight, a file's content as it is now counts as durable, so files present before this
// file system touched them survive a reboot. Content that cannot be read counts as empty.
int FaultFileSystem::object_of_locked(const std::string& path, const struct stat& st) {
  auto it = objects_.find(key_of(st));
  if (it != objects_.end()) return it->second;
  Result<std::string> now = read_file(real(), path);
  durable_.push_back(now ? *now : std::string());
  const int id = static_cast<int>(durable_.size()) - 1;
  objects_[key_of(st)] = id;
  return id;
}

// If the directory cannot be listed, the listing is empty. An entry whose stat fails, for example
// one removed in between, is left out.
FaultFileSystem::Listing FaultFileSystem::list_locked(const std::string& dir) {
  Listing out;
  Result<std::vector<DirEntry>> entries = real().list_dir(dir);
  if (!entries) return out;
  for (const DirEntry& e : *entries) {
    if (ignored(e.name)) continue;
    const std::string path = path_join(dir, e.name);
    if (e.is_dir) {
      out[e.name] = Entry{true, -1};
    } else if (Result<struct stat> st = real().stat(path)) {
      out[e.name] = Entry{false, object_of_locked(path, *st)};
    }
  }
  return out;
}

void FaultFileSystem::track_dir_locked(const std::string& dir) {
  const std::string d = trimmed(dir);
  // Only the first snapshot counts. Later calls are no-ops, so changes made since then are undone
  // at reboot unless sync_dir refreshes the snapshot.
  if (dirs_.count(d) || shared_dir(d)) return;
  dirs_[d] = list_locked(d);
}

// Walks a directory about to be renamed or removed and snapshots every subdirectory. Reboot can
// then rebuild the whole subtree under its durable name. A path that is not a directory adds
// nothing.
void FaultFileSystem::track_tree_locked(const std::string& path) {
  Result<struct stat> st = real().stat(path);
  if (!st || !S_ISDIR(st->st_mode)) return;
  track_dir_locked(path);
  Result<std::vector<DirEntry>> entries = real().list_dir(path);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.is_dir && !ignored(e.name)) track_tree_locked(path_join(path, e.name));
  }
}

Result<ScopedFd> FaultFileSystem::open(const std::string& path, OpenMode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  // Opening for reading neither changes nor tracks anything, so it skips the parent snapshot.
  if (mode == OpenMode::kRead) {
    // Reads go on after a crash: only changes are frozen.
    if (!crashed_) {
      if (auto failed = fault_locked(FaultOp::kRead, path)) return *failed;
    }
    return PosixFileSystem::open(path, mode);
  }
  if (crashed_) return frozen_error("create", path);
  // The parent is snapshotted before the file can be created, so a new entry is removed at reboot
  // unless the parent is synced.
  track_dir_locked(parent_dir(path));
  // Whether the file existed must be checked before the open, which may create it.
  const bool existed = real().stat(path).is_ok();
  Result<ScopedFd> fd = PosixFileSystem::open(path, mode);
  if (!fd) return fd;
  // If fstat fails, the file is not registered. It is then picked up later by sync or by a
  // directory listing.
  if (Result<struct stat> st = PosixFileSystem::fstat(fd->get(), path)) {
    if (!existed) {
      durable_.emplace_back();  // a new file: nothing of it is durable yet
      objects_[key_of(*st)] = static_cast<int>(durable_.size()) - 1;
    } else {
      (void)object_of_locked(path, *st);
    }
  }
  return fd;
}

Result<size_t> FaultFileSystem::pread(int fd, char* out, size_t len, uint64_t offset, const std::string& path) {
  {
    // The lock covers only the fault check. The real read runs unlocked.
    std::lock_guard<std::mutex> lock(mu_);
    if (!crashed_) {
      if (auto failed = fault_locked(FaultOp::kRead, path)) return *failed;
    }
  }
  return PosixFileSystem::pread(fd, out, len, offset, path);
}

Status FaultFileSystem::pwrite(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Writes are neither recorded nor copied. Only sync changes what is durable, so unsynced bytes
  // are lost at reboot.
  if (auto failed = fault_locked(FaultOp::kWrite, path)) return *failed;
  return PosixFileSystem::pwrite(fd, bytes, offset, path);
}

Status FaultFileSystem::append(int fd, std::string_view bytes, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto failed = fault_locked(FaultOp::kWrite, path)) return *failed;
  return PosixFileSystem::append(fd, bytes, path);
}

Status FaultFileSystem::truncate(int fd, uint64_t length, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto failed = fault_locked(FaultOp::kTruncate, path)) return *failed;
  return PosixFileSystem::truncate(fd, length, path);
}

Status FaultFileSystem::set_mtime(int fd, int64_t mtime_ns, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto failed = fault_locked(FaultOp::kSetTime, path)) return *failed;
  return PosixFileSystem::set_mtime(fd, mtime_ns, path);
}

Status FaultFileSystem::sync(int fd, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto failed = fault_locked(FaultOp::kSync, path)) return *failed;
  // The content is captured after the real sync succeeds. A failed sync leaves the durable copy as
  // it was.
  RETURN_IF_ERROR(PosixFileSystem::sync(fd, path));
  ASSIGN_OR_RETURN(struct stat st, PosixFileSystem::fstat(fd, path));
  // The descriptor may be write-only: read the content back through /proc.
  Result<std::string> now = read_file(real(), "/proc/self/fd/" + std::to_string(fd));
  if (!now) return now.status();
  auto it = objects_.find(key_of(st));
  // A file not seen before, for example one opened for reading, becomes an object now.
  if (it == objects_.end()) {
    durable_.push_back(std::move(*now));
    objects_[key_of(st)] = static_cast<int>(durable_.size()) - 1;
  } else {
    durable_[it->second] = std::move(*now);
  }
  return Status::ok();
}

Status FaultFileSystem::sync_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto failed = fault_locked(FaultOp::kSync, dir)) return *failed;
  RETURN_IF_ERROR(PosixFileSystem::sync_dir(dir));
  // The whole current listing becomes durable, including entries for files never synced. Those
  // come back with their durable bytes, which are empty for files created through open.
  if (!shared_dir(trimmed(dir))) dirs_[trimmed(dir)] = list_locked(trimmed(dir));
  return Status::ok();
}

Status FaultFileSystem::rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  // A rule matches on either name. When it fires, nothing is tracked and the rename does not
  // happen.
  if (auto failed = fault_locked(FaultOp::kRename, from, to)) return *failed;
  track_dir_locked(parent_dir(from));
  track_dir_locked(parent_dir(to));
  // The source is snapshotted before it moves, so a renamed directory's own entries can be
  // restored under the old name.
  track_tree_locked(from);
  return PosixFileSystem::rename(from, to);
}

Status FaultFileSystem::unlink(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Unlink has no rule kind of its own. Only a crash stops it.
  if (crashed_) return frozen_error("unlink", path);
  track_dir_locked(parent_dir(path));
  return PosixFileSystem::unlink(path);
}

Status FaultFileSystem::remove_all(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (crashed_) return frozen_error("remove", path);
  track_dir_locked(parent_dir(path));
  track_tree_locked(path);
  return PosixFileSystem::remove_all(path);
}

Status FaultFileSystem::create_dirs(const std::string& path) {
  {
    // The lock is scoped so it is released before the POSIX walk. That walk calls back into
    // create_dirs and sync_dir, which take this non-recursive mutex again.
    std::lock_guard<std::mutex> lock(mu_);
    // A path that already exists succeeds even after a crash, because nothing would change.
    if (real().stat(path).is_ok()) return Status::ok();
    if (crashed_) return frozen_error("create directory", path);
    track_dir_locked(parent_dir(path));
  }
  // The POSIX walk comes back here for each missing parent and syncs each
  // new directory's parent through sync_dir above.
  return PosixFileSystem::create_dirs(path);
}

void FaultFileSystem::reboot() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> order;
  for (const auto& [dir, listing] : dirs_) order.push_back(dir);
  // Parents first: a directory that did not survive in its parent is gone
  // before its own entries would be restored.
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    // Depth is the count of slashes. For example, "/a/b" (2) is rebuilt before "/a/b/c" (3). The
    // sort is not stable, so the order among directories of equal depth is arbitrary.
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& dir : order) {
    Result<struct stat> st = real().stat(dir);
    // A directory that is missing now, for example one removed while its parent was rebuilt, is
    // skipped.
    if (!st || !S_ISDIR(st->st_mode)) continue;
    const Listing& durable = dirs_[dir];
    Result<std::vector<DirEntry>> now = real().list_dir(dir);
    if (now) {
      for (const DirEntry& e : *now) {
        if (ignored(e.name)) continue;
        auto it = durable.find(e.name);
        // An entry the durable listing lacks, or that has changed between file and directory, is
        // removed with everything under it.
        if (it == durable.end() || it->second.is_dir != e.is_dir) (void)real().remove_all(path_join(dir, e.name));
      }
    }
    for (const auto& [name, entry] : durable) {
      const std::string path = path_join(dir, name);
      if (entry.is_dir) {
        // A missing durable directory is recreated empty. It gets its entries back only if it has
        // a listing of its own.
        if (!real().stat(path)) ::mkdir(path.c_str(), 0777);
        continue;
      }
      const std::string& bytes = durable_[entry.object];
      // Each durable file is truncated and rewritten with its recorded bytes, even if it is still
      // present, through the raw system call so no rule or freeze applies. A file that cannot be
      // opened is skipped.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      (void)pwrite_all(fd, bytes, 0, path);
      ::close(fd);
    }
  }
  // With all state cleared, what is on disk now is the next durable state. The first later touch
  // takes new snapshots, and ids from earlier add_fault calls are no longer valid.
  dirs_.clear();
  objects_.clear();
  durable_.clear();
  rules_.clear();
  crashed_ = false;
}

}  // namespace zr::testing_util
