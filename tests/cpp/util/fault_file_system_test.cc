// The fault-injecting file system itself: rules fail the calls they name,
// and a crash keeps exactly what was synced (file data by file syncs,
// directory entries by directory syncs).
#include "tests/cpp/util/fault_file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace zr::testing_util {
namespace {

// Each instance owns a fresh directory under the temporary directory. The process id and a counter
// shared across instances keep names from clashing between tests and between concurrent processes.
class Dir {
 public:
  Dir() {
    static std::atomic<int> n{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("zr-faultfs-" + std::to_string(::getpid()) + "-" + std::to_string(n++)))
                .string();
    // Leftovers from an earlier run with the same pid are cleared first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

// Reads through the plain POSIX file system, so faults and the crash freeze do not apply. A failed
// read gives the "<missing>" marker that the cases compare against.
std::string content(const std::string& path) {
  Result<std::string> got = read_file(*FileSystem::posix(), path);
  return got ? *got : "<missing>";
}

// Makes the file data durable at most. It never syncs the directory, so whether the entry survives
// is left to each caller.
Status write_new(FileSystem& fs, const std::string& path, std::string_view bytes, bool sync) {
  ASSIGN_OR_RETURN(ScopedFd fd, fs.open(path, OpenMode::kWriteTruncate));
  RETURN_IF_ERROR(fs.pwrite(fd.get(), bytes, 0, path));
  if (sync) RETURN_IF_ERROR(fs.sync(fd.get(), path));
  return Status::ok();
}

TEST(FaultFileSystem, CrashKeepsOnlyWhatWasSynced) {
  struct Case {
    const char* name;
    bool sync_file;
    bool sync_dir;
    const char* after_reboot;  // content of the new file, or "<missing>"
  } cases[] = {
      {"file and directory synced", true, true, "new"},
      {"directory entry not synced", true, false, "<missing>"},
      {"data not synced", false, true, ""},
      {"nothing synced", false, false, "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    FaultFileSystem fs;
    ASSERT_TRUE(write_new(fs, dir.file("f"), "new", c.sync_file).is_ok());
    if (c.sync_dir) {
      ASSERT_TRUE(fs.sync_dir(dir.str()).is_ok());
    }
    fs.crash();
    // Descriptor 0 is never written. The frozen check refuses the call before any descriptor is
    // used.
    EXPECT_FALSE(fs.pwrite(0, "x", 0, dir.file("f")).is_ok());
    fs.reboot();
    EXPECT_EQ(content(dir.file("f")), c.after_reboot);
  }
}

TEST(FaultFileSystem, UnsyncedRenamesAndUnlinksComeUndone) {
  Dir dir;
  {
    // Files that existed before the file system touched them are durable.
    FaultFileSystem setup;
    ASSERT_TRUE(write_file_atomic(setup, dir.file("target"), "old").is_ok());
    ASSERT_TRUE(write_file_atomic(setup, dir.file("doomed"), "keep me").is_ok());
  }
  FaultFileSystem fs;
  // Without the directory sync, reboot restores the old bytes under the old name, brings back the
  // unlinked file and removes the temporary name checked below.
  ASSERT_TRUE(write_file_atomic(fs, dir.file("target"), "new", "", DirSync::kNo).is_ok());
  ASSERT_TRUE(fs.unlink(dir.file("doomed")).is_ok());
  EXPECT_EQ(content(dir.file("target")), "new");
  fs.crash();
  fs.reboot();
  EXPECT_EQ(content(dir.file("target")), "old");
  EXPECT_EQ(content(dir.file("doomed")), "keep me");
  EXPECT_EQ(content(dir.file("target.tmp")), "<missing>");

  // Reboot cleared all tracking, so this run starts from fresh snapshots. With the directory
  // synced, the new content survives.
  ASSERT_TRUE(write_file_atomic(fs, dir.file("target"), "new", "", DirSync::kYes).is_ok());
  fs.crash();
  fs.reboot();
  EXPECT_EQ(content(dir.file("target")), "new");
}

TEST(FaultFileSystem, RulesFailMatchingCallsAfterSkipForCount) {
  Dir dir;
  FaultFileSystem fs;
  // With skip 1 and count 2, the first matching append passes, the next two fail with ENOSPC and
  // the fourth passes again.
  const int rule = fs.add_fault({FaultOp::kWrite, "log", "", 1, 2, ENOSPC});
  // Creating a directory is not a write, so it neither counts toward skip nor fires.
  ASSERT_TRUE(fs.create_dirs(dir.file("sub")).is_ok());
  Result<ScopedFd> fd = fs.open(dir.file("log"), OpenMode::kAppend);
  ASSERT_TRUE(fd.is_ok());
  Result<ScopedFd> other = fs.open(dir.file("other"), OpenMode::kAppend);
  ASSERT_TRUE(other.is_ok());
  EXPECT_TRUE(fs.append(other->get(), "x", dir.file("other")).is_ok());  // no match
  EXPECT_TRUE(fs.append(fd->get(), "a", dir.file("log")).is_ok());       // skipped
  Status full = fs.append(fd->get(), "b", dir.file("log"));
  EXPECT_NE(full.message().find("No space left on device"), std::string::npos) << full.message();
  EXPECT_FALSE(fs.append(fd->get(), "c", dir.file("log")).is_ok());
  EXPECT_TRUE(fs.append(fd->get(), "d", dir.file("log")).is_ok());  // count used up
  EXPECT_EQ(fs.hits(rule), 2);
  // Only the appends that were let through reached the file, so it reads "ad".
  EXPECT_EQ(content(dir.file("log")), "ad");

  // The empty substring matches any path, and the ending "/moved" matches only the rename's target
  // name.
  const int crash = fs.add_fault({FaultOp::kRename, "", "/moved", 0, 1, EIO, true});
  EXPECT_FALSE(fs.rename(dir.file("log"), dir.file("moved")).is_ok());
  EXPECT_EQ(fs.hits(crash), 1);
  EXPECT_TRUE(fs.crashed());
  EXPECT_FALSE(fs.sync(fd->get(), dir.file("log")).is_ok());
  // The crash fires before the real rename, so the new name never exists.
  EXPECT_EQ(content(dir.file("moved")), "<missing>");
}

// Reads and modification times have rules of their own; each kind fails
// only its own calls on matching paths.
TEST(FaultFileSystem, ReadAndSetTimeRulesFailTheirCalls) {
  struct Case {
    const char* name;
    FaultOp op;
    bool open_fails, read_fails, set_time_fails, write_fails;
  } cases[] = {
      {"read", FaultOp::kRead, true, true, false, false},
      {"set time", FaultOp::kSetTime, false, false, true, false},
      {"write", FaultOp::kWrite, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    FaultFileSystem fs;
    ASSERT_TRUE(write_new(fs, dir.file("f"), "bytes", true).is_ok());
    ASSERT_TRUE(write_new(fs, dir.file("g"), "other", true).is_ok());
    Result<ScopedFd> rw = fs.open(dir.file("f"), OpenMode::kReadWrite);
    ASSERT_TRUE(rw.is_ok());
    // A count of -1 fails every matching call. Because the paths differ at their last name, only f
    // matches and g does not.
    const int rule = fs.add_fault({c.op, "/f", "", 0, -1, EIO});
    // Under a read rule, opening for reading fails as well as positioned reads.
    EXPECT_EQ(fs.open(dir.file("f"), OpenMode::kRead).is_ok(), !c.open_fails);
    char buf[5];
    Result<size_t> got = fs.pread(rw->get(), buf, sizeof buf, 0, dir.file("f"));
    EXPECT_EQ(got.is_ok(), !c.read_fails);
    if (got.is_ok()) EXPECT_EQ(std::string(buf, *got), "bytes");
    EXPECT_EQ(read_file(fs, dir.file("f")).is_ok(), !c.read_fails);
    EXPECT_EQ(fs.set_mtime(rw->get(), 1'000'000'000, dir.file("f")).is_ok(), !c.set_time_fails);
    EXPECT_EQ(fs.pwrite(rw->get(), "B", 0, dir.file("f")).is_ok(), !c.write_fails);
    EXPECT_GT(fs.hits(rule), 0);
    // Another path is untouched by the rule.
    EXPECT_EQ(read_file(fs, dir.file("g")).value(), "other");
  }
}

TEST(FaultFileSystem, SetTimeSetsTheModificationTimeAndStopsAtACrash) {
  Dir dir;
  FaultFileSystem fs;
  ASSERT_TRUE(write_new(fs, dir.file("f"), "x", true).is_ok());
  Result<ScopedFd> fd = fs.open(dir.file("f"), OpenMode::kReadWrite);
  ASSERT_TRUE(fd.is_ok());
  const int64_t stamp = 1'234'567'890'123'456'789;
  ASSERT_TRUE(fs.set_mtime(fd->get(), stamp, dir.file("f")).is_ok());
  Result<struct stat> st = fs.stat(dir.file("f"));
  ASSERT_TRUE(st.is_ok());
  // The seconds and nanoseconds from st_mtim are joined back into one nanosecond count to compare
  // with the stamp.
  EXPECT_EQ(int64_t{st->st_mtim.tv_sec} * 1'000'000'000 + st->st_mtim.tv_nsec, stamp);
  fs.crash();
  EXPECT_FALSE(fs.set_mtime(fd->get(), stamp + 1, dir.file("f")).is_ok());
  // Reads still work on a crashed file system: only changes are frozen.
  EXPECT_EQ(read_file(fs, dir.file("f")).value(), "x");
}

TEST(FaultFileSystem, NewDirectoriesSurviveOnlyOnceTheirParentIsSynced) {
  Dir dir;
  FaultFileSystem fs;
  // create_dirs syncs each new directory's parent.
  ASSERT_TRUE(fs.create_dirs(dir.file("a/b")).is_ok());
  // The test expects write_file_atomic's default form to make both the file data and its entry
  // durable, since the content survives the reboot.
  ASSERT_TRUE(write_file_atomic(fs, dir.file("a/b/f"), "kept").is_ok());
  fs.crash();
  fs.reboot();
  EXPECT_EQ(content(dir.file("a/b/f")), "kept");
}

// Other processes keep their entries in the temporary directory: a directory
// created there and synced through the fault file system must not make a
// reboot undo what others created beside it since.
TEST(FaultFileSystem, RebootLeavesTheSharedTemporaryDirectoryAlone) {
  const std::string tmp = std::filesystem::temp_directory_path().string();
  const std::string mine = tmp + "/zr-faultfs-mine-" + std::to_string(::getpid());
  const std::string other = tmp + "/zr-faultfs-other-" + std::to_string(::getpid());
  std::filesystem::remove_all(mine);
  std::filesystem::remove_all(other);
  FaultFileSystem fs;
  // The new directory's parent is the temporary directory itself. shared_dir keeps it from being
  // snapshotted, so the directory sync that create_dirs performs records nothing.
  ASSERT_TRUE(fs.create_dirs(mine).is_ok());  // syncs the temporary directory
  ASSERT_TRUE(fs.sync_dir(tmp).is_ok());
  // Created after the syncs and outside the fault file system. A reboot that rewrote the temporary
  // directory would delete it.
  std::filesystem::create_directories(other);  // another process's entry
  fs.crash();
  fs.reboot();
  EXPECT_TRUE(std::filesystem::is_directory(other));
  // The new directory also survives, because the temporary directory's listing is never rewritten.
  EXPECT_TRUE(std::filesystem::is_directory(mine));
  std::filesystem::remove_all(mine);
  std::filesystem::remove_all(other);
}

}  // namespace
}  // namespace zr::testing_util
