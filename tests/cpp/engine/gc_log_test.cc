// The segment deletion log: lenient parsing, pending ids, append and scan.
#include <gtest/gtest.h>

#include <filesystem>

#include "util/file_util.h"
#include "engine/gc_log.h"

namespace zr {
namespace {

// Kept lines are MARK 3, DONE 3 (surrounding spaces and a plus sign accepted), MARK 5 (trailing
// carriage return accepted) and DONE 9 without a final newline; a missing id, lowercase kind,
// non-numeric id or id past the uint64 range drops its line.
TEST(GcLog, ParseIsLenient) {
  auto entries = GcLog::parse("MARK 3\n  DONE  +3 \nMARK\nmark 4\nMARK x\nMARK 18446744073709551616\nMARK 5\r\nDONE 9");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (GcEntry{GcEntryKind::Mark, 3}));
  EXPECT_EQ(entries[1], (GcEntry{GcEntryKind::Done, 3}));
  EXPECT_EQ(entries[2], (GcEntry{GcEntryKind::Mark, 5}));
  EXPECT_EQ(entries[3], (GcEntry{GcEntryKind::Done, 9}));
}

TEST(GcLog, PendingDeletions) {
  std::vector<GcEntry> e = {{GcEntryKind::Mark, 7}, {GcEntryKind::Mark, 2}, {GcEntryKind::Done, 7},
                            {GcEntryKind::Done, 4}, {GcEntryKind::Mark, 7}};
  // Segment 7 counts as pending because it is marked again after its DONE; the DONE for 4, which
  // was never marked, adds nothing.
  EXPECT_EQ(pending_deletions(e), (std::vector<uint64_t>{2, 7}));
}

TEST(GcLog, AppendThenScan) {
  // The process id in the name keeps concurrent test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("gclog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "gc.log").string();
  EXPECT_TRUE(GcLog::scan(path).value().empty());  // missing file: no entries
  {
    // The scope ends the log's life before the file is read back.
    auto log = GcLog::open(path);
    ASSERT_TRUE(log.is_ok());
    ASSERT_TRUE(log.value()->append_mark(11).is_ok());
    ASSERT_TRUE(log.value()->append_done(11).is_ok());
    ASSERT_TRUE(log.value()->append_mark(12).is_ok());
  }
  EXPECT_EQ(read_file(path).value(), "MARK 11\nDONE 11\nMARK 12\n");
  // Segment 11 has its DONE, so only 12 is pending.
  EXPECT_EQ(pending_deletions(GcLog::scan(path).value()), (std::vector<uint64_t>{12}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zr
