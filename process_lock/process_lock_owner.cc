// Owner records of lock directories and reader pins: writing this process's
// record (atomically into a lock directory), reading the holder's pid back out
// of a record, and probing whether that process still exists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "util/file_util.h"
#include "process_lock/lock_files.h"
#include "process_lock/process_lock.h"

namespace zr {
namespace {

// Escapes one owner-record text: quote and backslash, \t \n \r, and every
// other control character (below U+0020 or U+007F..U+009F) as \u00xx.
void append_escaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  auto append_u = [&](unsigned code) {
    out.append("\\u00");
    out.push_back(kHex[(code >> 4) & 0xF]);
    out.push_back(kHex[code & 0xF]);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_u(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F arrive as the two UTF-8 bytes C2 80..C2 9F.
      append_u(static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string host_name() {
  if (const char* h = std::getenv("HOSTNAME")) return h;
  if (const char* h = std::getenv("COMPUTERNAME")) return h;
  return "unknown";
}

std::string executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "unknown";
  return std::string(buf, static_cast<size_t>(n));
}

uint64_t unix_now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

std::string ProcessLockManager::owner_json(std::string_view data_dir) {
  std::string out;
  out.reserve(128 + data_dir.size());
  out.append("{\"pid\":");
  out.append(std::to_string(static_cast<uint64_t>(::getpid())));
  out.append(",\"host\":\"");
  append_escaped(out, host_name());
  out.append("\",\"created_unix_ms\":");
  out.append(std::to_string(unix_now_ms()));
  out.append(",\"data_dir\":\"");
  append_escaped(out, data_dir);
  out.append("\",\"executable\":\"");
  append_escaped(out, executable_path());
  out.append("\"}\n");
  return out;
}

Status ProcessLockManager::write_owner(const std::string& lock_dir, std::string_view data_dir) {
  int dir_fd = ::open(lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Status::error(os_error("open", lock_dir));
  Status st = write_owner_at(dir_fd, lock_dir, data_dir);
  ::close(dir_fd);
  return st;
}

Status ProcessLockManager::write_owner_at(int lock_dir_fd, const std::string& lock_dir, std::string_view data_dir) {
  // A finder treats a lock directory without a readable record as ownerless
  // once it is old enough, so the record must never be seen half written: it
  // is written whole under a temporary name and renamed into place.
  static constexpr const char* kTmp = "owner.json.tmp";
  const std::string tmp_path = path_join(lock_dir, kTmp);
  int fd = ::openat(lock_dir_fd, kTmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::error(os_error("create", tmp_path));
  Status st = lockfiles::write_all(fd, owner_json(data_dir), tmp_path);
  if (::close(fd) != 0 && st.is_ok()) st = Status::error(os_error("close", tmp_path));
  if (st.is_ok() && ::renameat(lock_dir_fd, kTmp, lock_dir_fd, "owner.json") != 0) {
    st = Status::error(os_error("rename", tmp_path));
  }
  if (!st.is_ok()) ::unlinkat(lock_dir_fd, kTmp, 0);
  return st;
}

std::optional<uint32_t> ProcessLockManager::parse_json_u32(std::string_view text) {
  constexpr std::string_view kKey = "\"pid\":";
  size_t pos = text.find(kKey);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += kKey.size();
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\f' || text[pos] == '\r')) {
    ++pos;
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool ProcessLockManager::process_alive(uint32_t pid) {
  // 0 and values beyond the pid_t range would probe process groups, not one
  // process; such a record cannot have come from a live holder's own write,
  // so it is never taken as proof that the holder died.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return true;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: the process exists but belongs to another user; it is alive.
  return errno == EPERM;
}

}  // namespace zr
