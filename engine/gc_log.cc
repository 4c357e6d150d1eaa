// GcLog file handling and the lenient line parser.
#include "engine/gc_log.h"

#include <memory>
#include <set>

#include "core/ids.h"

namespace zr {
namespace {

// Strips the six ASCII whitespace characters from both ends; parse applies it to each line and
// again to the id text, so "DONE  12\r" yields id 12.
std::string_view trim(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::unique_ptr<GcLog>> GcLog::open(const std::string& path, FileSystem& fs) {
  ASSIGN_OR_RETURN(ScopedFd fd, fs.open(path, OpenMode::kAppend));
  return std::unique_ptr<GcLog>(new GcLog(fs, std::move(fd), path));
}

// Each line is split at its first space into kind and id; a line with no space, with an id that
// parse_u64_decimal rejects, or with a kind other than the exact, case-sensitive MARK or DONE adds
// nothing, and parsing goes on with the next line.
std::vector<GcEntry> GcLog::parse(std::string_view text) {
  std::vector<GcEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // With no newline left, the remainder is the last line, so text without a trailing newline
    // still yields its final entry.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view kind = line.substr(0, sp);
    auto id = parse_u64_decimal(trim(line.substr(sp + 1)));
    if (!id) continue;
    if (kind == "MARK") out.emplace_back(GcEntryKind::Mark, *id);
    if (kind == "DONE") out.emplace_back(GcEntryKind::Done, *id);
  }
  return out;
}

Result<std::vector<GcEntry>> GcLog::scan(const std::string& path, FileSystem& fs) {
  if (!file_exists(fs, path)) return std::vector<GcEntry>{};
  auto text = read_file(fs, path);
  if (!text.is_ok()) return text.status();
  return parse(text.value());
}

Status GcLog::append_line(std::string_view line) {
  RETURN_IF_ERROR(fs_->append(fd_.get(), line, path_));
  return fs_->sync(fd_.get(), path_);
}

Status GcLog::clear() { return fs_->truncate(fd_.get(), 0, path_); }

Status GcLog::append_mark(uint64_t id) { return append_line("MARK " + std::to_string(id) + "\n"); }
Status GcLog::append_done(uint64_t id) { return append_line("DONE " + std::to_string(id) + "\n"); }

// Replays the entries in order: a MARK adds its id, a DONE removes it, and a DONE for an id not
// pending changes nothing. For MARK 5, DONE 5, MARK 5, MARK 3 the result is {3, 5}.
std::vector<uint64_t> pending_deletions(const std::vector<GcEntry>& entries) {
  std::set<uint64_t> pending;
  for (const auto& [kind, id] : entries) {
    if (kind == GcEntryKind::Mark) {
      pending.insert(id);
    } else {
      pending.erase(id);
    }
  }
  return {pending.begin(), pending.end()};
}

}  // namespace zr
