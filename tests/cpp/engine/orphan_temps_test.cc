// Temporaries of killed saves: which names tell their writer, what a sweep
// removes (files of dead processes, old fixed-name temporaries) and keeps
// (anything a live process may be writing, data files), and that opening a
// directory and saving the filter index both sweep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/file_util.h"
#include "engine/coordinator.h"
#include "engine/orphan_temps.h"
#include "engine_test_util.h"
#include "tests/cpp/util/fault_file_system.h"

namespace zr {
namespace {

using testing_util::record;
using testing_util::TempDir;
namespace fs = std::filesystem;

// The pid of a process that has exited and been reaped.
uint32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<uint32_t>(pid);
}

void write_bytes(const std::string& path, size_t n) { std::ofstream(path, std::ios::binary) << std::string(n, 'x'); }

void set_mtime_ago(const std::string& path, std::chrono::seconds ago) {
  auto t = fs::file_time_type::clock::now() - ago;
  fs::last_write_time(path, t);
}

std::string run_name(uint32_t pid, int n) {
  return "filter_attrs.postings-" + std::to_string(pid) + "-1700000000000000000.run-" + std::to_string(n);
}

TEST(OrphanTemps, NamesThatTellTheirWriter) {
  struct Case {
    std::string_view name;
    std::optional<uint32_t> pid;
    bool unowned;
  };
  const Case cases[] = {
      {"filter_attrs.postings-123-1700000000000000000.run-0", 123, false},
      {"x.postings-7-0.run-12", 7, false},
      {"filter_attrs.postings-123-17.run-", std::nullopt, false},
      {"filter_attrs.postings-123.run-0", std::nullopt, false},
      {"filter_attrs.postings-99999999999-1.run-0", std::nullopt, false},
      {"seg-4.321.0.idx.tmp", 321, false},
      {"seg-4.tmp", std::nullopt, true},
      {"seg-4.321.idx.tmp", std::nullopt, true},
      {".zarnith.write.lock.d.stale-55-3", 55, false},
      {".zarnith.open.lock.d.released-56-0", 56, false},
      {".zarnith.write.lock.d.owner-57-2", 57, false},
      {"manifest.tmp", std::nullopt, true},
      {"wal.state.tmp", std::nullopt, true},
      {".tmp", std::nullopt, false},
      {"manifest.dat", std::nullopt, false},
      {"filter_attrs.dat", std::nullopt, false},
      {".zarnith.write.lock.d", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temp_owner_pid(c.name), c.pid) << c.name;
    EXPECT_EQ(is_unowned_temp(c.name), c.unowned) << c.name;
  }
}

TEST(OrphanTemps, SweepRemovesOnlyWhatNoLiveProcessWrites) {
  TempDir dir;
  const std::string segs = dir.file("segments");
  fs::create_directories(segs);
  const uint32_t dead = dead_pid();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const uint32_t parent = static_cast<uint32_t>(::getppid());

  // Removed by either scope.
  write_bytes(dir.file(run_name(dead, 0)), 100);
  write_bytes(dir.file(run_name(dead, 1)), 50);
  write_bytes(dir.file(run_name(self, 0)), 7);  // this pid, but older than this process
  set_mtime_ago(dir.file(run_name(self, 0)), std::chrono::hours(24 * 400));
  const std::string aside = dir.file(".zarnith.write.lock.d.stale-" + std::to_string(dead) + "-0");
  fs::create_directories(aside);
  write_bytes(aside + "/owner.json", 10);
  write_bytes(dir.file(".zarnith.write.lock.d.owner-" + std::to_string(dead) + "-4"), 3);  // a prepared record
  // Removed by the full sweep only.
  write_bytes(segs + "/seg-3." + std::to_string(dead) + ".0.idx.tmp", 20);
  write_bytes(dir.file("manifest.tmp"), 30);
  set_mtime_ago(dir.file("manifest.tmp"), std::chrono::hours(2));
  write_bytes(segs + "/seg-9.tmp", 40);
  set_mtime_ago(segs + "/seg-9.tmp", std::chrono::hours(2));
  // Never removed: live writers, young fixed-name temporaries, data.
  const std::vector<std::string> kept = {
      dir.file(run_name(parent, 0)),
      dir.file(run_name(self, 1)),
      segs + "/seg-3." + std::to_string(parent) + ".0.idx.tmp",
      dir.file("filter_attrs.tmp"),
      dir.file("filter_attrs.dat"),
      dir.file("wal.log"),
      segs + "/seg-1.dat",
  };
  for (const auto& k : kept) write_bytes(k, 5);
  set_mtime_ago(dir.file("filter_attrs.dat"), std::chrono::hours(2));
  set_mtime_ago(segs + "/seg-1.dat", std::chrono::hours(2));

  OrphanSweep owned = remove_orphan_temps(*FileSystem::posix(), dir.str(), segs, OrphanScope::kOwned);
  EXPECT_EQ(owned.removed, 5u);
  EXPECT_EQ(owned.bytes, 160u);
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_TRUE(fs::exists(dir.file("manifest.tmp")));
  EXPECT_TRUE(fs::exists(segs + "/seg-3." + std::to_string(dead) + ".0.idx.tmp"));

  OrphanSweep all = remove_orphan_temps(*FileSystem::posix(), dir.str(), segs, OrphanScope::kAll);
  EXPECT_EQ(all.removed, 3u);
  EXPECT_EQ(all.bytes, 90u);
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir.str())) left += e.path().filename() != "segments";
  for (const auto& e : fs::directory_iterator(segs)) left += 1, (void)e;
  EXPECT_EQ(left, kept.size());
}

// The sweep lists and removes through the file system it is given: on the
// fault-injecting one, a removal whose directory was not synced is undone by
// a crash (the next sweep removes the file again), and a crashed file system
// removes nothing.
TEST(OrphanTemps, SweepGoesThroughTheFileSystem) {
  TempDir dir;
  const uint32_t dead = dead_pid();
  write_bytes(dir.file(run_name(dead, 0)), 64);
  write_bytes(dir.file("manifest.tmp"), 32);
  set_mtime_ago(dir.file("manifest.tmp"), std::chrono::hours(2));
  testing_util::FaultFileSystem faulty;
  OrphanSweep first = remove_orphan_temps(faulty, dir.str(), "", OrphanScope::kAll);
  EXPECT_EQ(first.removed, 2u);
  EXPECT_FALSE(fs::exists(dir.file(run_name(dead, 0))));
  faulty.crash();
  EXPECT_EQ(remove_orphan_temps(faulty, dir.str(), "", OrphanScope::kAll).removed, 0u);
  faulty.reboot();
  EXPECT_TRUE(fs::exists(dir.file(run_name(dead, 0))));
  EXPECT_TRUE(fs::exists(dir.file("manifest.tmp")));
  set_mtime_ago(dir.file("manifest.tmp"), std::chrono::hours(2));  // the reboot wrote it anew
  OrphanSweep again = remove_orphan_temps(faulty, dir.str(), "", OrphanScope::kAll);
  EXPECT_EQ(again.removed, 2u);
  EXPECT_EQ(again.bytes, 96u);
}

// Opening a directory sweeps it; a flush that saves the filter index sweeps
// posting runs left meanwhile by another killed process.
TEST(OrphanTemps, OpenAndFilterSaveSweep) {
  TempDir dir;
  const uint32_t dead = dead_pid();
  {
    auto engine = WriteCoordinator::open_durable_inner(dir.str(), std::chrono::seconds(5));
    ASSERT_TRUE(engine.is_ok()) << engine.message();
  }
  write_bytes(dir.file(run_name(dead, 0)), 64);
  write_bytes(dir.file(run_name(dead, 1)), 64);
  auto engine = WriteCoordinator::open_durable_inner(dir.str(), std::chrono::seconds(5));
  ASSERT_TRUE(engine.is_ok()) << engine.message();
  ASSERT_TRUE(engine.value()->recover().is_ok());
  EXPECT_FALSE(fs::exists(dir.file(run_name(dead, 0))));
  EXPECT_FALSE(fs::exists(dir.file(run_name(dead, 1))));

  write_bytes(dir.file(run_name(dead, 2)), 64);
  ASSERT_TRUE(engine.value()->ingest({record(1, 1, 1000), record(1, 2, 1001)}).is_ok());
  ASSERT_TRUE(engine.value()->flush_memtable().is_ok());
  EXPECT_TRUE(fs::exists(dir.file("filter/catalog.dat")));
  EXPECT_FALSE(fs::exists(dir.file(run_name(dead, 2))));
}

}  // namespace
}  // namespace zr
