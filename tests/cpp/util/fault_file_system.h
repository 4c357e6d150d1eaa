// FaultFileSystem: the POSIX file system with faults and crashes injected,
// for tests that drive the real engine through them.
//
// Faults: a rule fails the matching calls of one kind (write, sync, rename,
// truncate, setting a modification time, or reading: opening for reading
// and positioned reads) whose path contains a pattern, after letting `skip` of them
// through, `count` times, with the errno it names (ENOSPC for a full disk).
// A rule may instead crash the machine at that call.
//
// Crash model: only what was made durable survives. A file's durable
// content is what it held at its last sync (empty for a file created since
// and never synced); a directory's durable entries are those it had at its
// last directory sync (creates, renames, unlinks since then are undone).
// `crash()` freezes the file system: every later change fails and nothing
// reaches the disk, so the dying engine can be dropped. `reboot()` then
// rewrites every directory this file system touched to its durable state,
// and what is on disk becomes the new durable state; the rules are dropped.
//
// Names beginning with ".zarnith." (process lock and reader pin files, which
// stay outside the seam) are neither tracked nor rewritten.
// The system's temporary directory and its ancestors are never tracked
// either: other processes' entries live there.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/file_system.h"

namespace zr::testing_util {

enum class FaultOp { kWrite, kSync, kRename, kTruncate, kSetTime, kRead };

struct FaultRule {
  FaultOp op = FaultOp::kWrite;
  std::string path_contains;  // a substring of the path (of either name, for a rename)
  std::string path_ends_with;  // and, when set, how that path ends
  int skip = 0;               // matching calls let through first
  int count = 1;              // calls failed after those; -1 means every one
  int error = EIO;            // the errno reported
  bool crash = false;         // crash at the call instead (it fails, like every later change)
};

class FaultFileSystem : public PosixFileSystem {
 public:
  // Returns the rule's id, for `hits`.
  int add_fault(FaultRule rule);
  // How many calls the rule failed (or crashed at).
  int hits(int rule_id) const;
  void clear_faults();

  void crash();
  bool crashed() const;
  // Undoes everything not durable (see above) and thaws the file system.
  void reboot();

  Result<ScopedFd> open(const std::string& path, OpenMode mode) override;
  Result<size_t> pread(int fd, char* out, size_t len, uint64_t offset, const std::string& path) override;
  Status pwrite(int fd, std::string_view bytes, uint64_t offset, const std::string& path) override;
  Status append(int fd, std::string_view bytes, const std::string& path) override;
  Status sync(int fd, const std::string& path) override;
  Status sync_dir(const std::string& dir) override;
  Status truncate(int fd, uint64_t length, const std::string& path) override;
  Status set_mtime(int fd, int64_t mtime_ns, const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status unlink(const std::string& path) override;
  Status remove_all(const std::string& path) override;
  Status create_dirs(const std::string& path) override;

 private:
  struct Entry {
    bool is_dir = false;
    int object = -1;  // files: index into durable_
  };
  using Listing = std::map<std::string, Entry>;

  // The first rule that matches and fires, as a failure to report.
  std::optional<Status> fault_locked(FaultOp op, const std::string& path, const std::string& other = "");
  Status frozen_error(const std::string& what, const std::string& path) const;
  // Remembers the directory's current entries as durable, once, before the
  // first change in it.
  void track_dir_locked(const std::string& dir);
  void track_tree_locked(const std::string& path);
  // The object of the file named `path`, registered (with its present
  // content as durable) when new.
  int object_of_locked(const std::string& path, const struct stat& st);
  Listing list_locked(const std::string& dir);
  static bool ignored(const std::string& name);

  mutable std::mutex mu_;
  struct Rule {
    FaultRule rule;
    int seen = 0;
    int hits = 0;
  };
  std::vector<Rule> rules_;
  bool crashed_ = false;
  std::vector<std::string> durable_;                        // durable content per object
  std::map<std::pair<uint64_t, uint64_t>, int> objects_;    // (dev, inode) -> object
  std::map<std::string, Listing> dirs_;                     // durable entries per touched directory
};

}  // namespace zr::testing_util
