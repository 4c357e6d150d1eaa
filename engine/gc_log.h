// GcLog: "gc.log", the text log of segment deletions in progress. A "MARK {id}"
// line is made durable before a dead segment's files are deleted and a
// "DONE {id}" line follows; ids marked but never done are deleted again at the
// next open. Reading is lenient: lines that are not entries are skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/file_system.h"
#include "util/result.h"

namespace zr {

enum class GcEntryKind { Mark, Done };
using GcEntry = std::pair<GcEntryKind, uint64_t>;

class GcLog {
 public:
  // Opens for appending, creating the file when missing. `fs` is not owned
  // and must outlive the log.
  static Result<std::unique_ptr<GcLog>> open(const std::string& path, FileSystem& fs = *FileSystem::posix());
  GcLog(const GcLog&) = delete;
  GcLog& operator=(const GcLog&) = delete;

  // Entries in file order; a missing file is an empty list.
  static Result<std::vector<GcEntry>> scan(const std::string& path, FileSystem& fs = *FileSystem::posix());
  // Parses log text (exposed for tests).
  static std::vector<GcEntry> parse(std::string_view text);

  // Empties the log (at open, once pending deletions were done again).
  Status clear();
  // Appends "MARK {id}\n" / "DONE {id}\n" and syncs the file.
  Status append_mark(uint64_t segment_id);
  Status append_done(uint64_t segment_id);

 private:
  GcLog(FileSystem& fs, ScopedFd fd, std::string path) : fs_(&fs), fd_(std::move(fd)), path_(std::move(path)) {}
  Status append_line(std::string_view line);

  FileSystem* fs_;
  ScopedFd fd_;
  std::string path_;
};

// Ids with a MARK not followed by a later DONE, ascending.
std::vector<uint64_t> pending_deletions(const std::vector<GcEntry>& entries);

}  // namespace zr
