// Owner records of lock directories and reader pins: writing this process's
// record, reading the holder's pid back out of a record, probing whether that
// process still exists, and clearing a lock directory left by a dead holder.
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

#include "core/file_util.h"
#include "engine/process_lock/process_lock.h"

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

// Numbers the side names that stale lock directories are moved to.
std::atomic<uint64_t> g_stale_move_seq{0};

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
  const std::string path = path_join(lock_dir, "owner.json");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::error(os_error("create", path));
  const std::string record = owner_json(data_dir);
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Status st = Status::error(os_error("write", path));
      ::close(fd);
      return st;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Status::error(os_error("close", path));
  return Status::ok();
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

bool ProcessLockManager::clear_stale_lock(const std::string& lock_dir) {
  const std::string owner_path = path_join(lock_dir, "owner.json");
  auto record = read_file(owner_path);
  if (!record.is_ok()) return false;
  auto pid = parse_json_u32(record.value());
  if (!pid || process_alive(*pid)) return false;

  // Another process may clear the same dead holder and take the lock between
  // our read and our removal. Removing the path directly could then delete
  // the new holder's directory, so the directory is first moved aside (an
  // atomic step) and only deleted when it still carries the dead record.
  const std::string aside = lock_dir + ".stale-" + std::to_string(static_cast<uint64_t>(::getpid())) + "-" +
                            std::to_string(g_stale_move_seq.fetch_add(1, std::memory_order_relaxed));
  if (::rename(lock_dir.c_str(), aside.c_str()) != 0) return false;
  auto moved = read_file(path_join(aside, "owner.json"));
  if (moved.is_ok() && moved.value() == record.value()) {
    std::error_code ec;
    std::filesystem::remove_all(aside, ec);
    return !ec;
  }
  // We moved a directory that a new holder had just created: put it back
  // without replacing anything. Only if a third process created the name in
  // the short meantime can it not return; it is then dropped.
  int rc = ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lock_dir.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) rc = ::rename(aside.c_str(), lock_dir.c_str());  // no NOREPLACE support
  if (rc != 0) {
    std::error_code ec;
    std::filesystem::remove_all(aside, ec);
  }
  return false;
}

}  // namespace zr
