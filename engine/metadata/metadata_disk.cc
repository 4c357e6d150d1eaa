// File stamps, stamped reads, rejection reasons and setting damaged files
// aside for "metadata.dat"; see metadata_disk.h.
#include "engine/metadata/metadata_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_util.h"
#include "engine/metadata/metadata_file.h"
#include "engine/metadata/metadata_format.h"
#include "wal/bytes.h"
#include "wal/crc32.h"

namespace zr::metadata_disk {

namespace fmt = metadata_format;

namespace {

// Turns a stat timespec into one nanosecond count, e.g. {2 s, 5 ns} gives 2000000005, so the mtime
// and ctime of two stamps compare as plain integers.
uint64_t ns_of(const struct timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

// Closes the descriptor on every path out.
struct Fd {
  int fd;
  // A negative descriptor, left by a failed open, is not closed, so the early returns after a
  // failed open, fstat or read need no close of their own.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The stamp takes the stat and the head of one open descriptor, so both describe the same file;
// stored_crc is set only when a full CRC prefix was read, and an empty or shorter file gets a
// stamp without it.
FileStamp stamp_of(const struct stat& st, std::string_view head) {
  FileStamp s;
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = ns_of(st.st_mtim);
  s.ctime_ns = ns_of(st.st_ctim);
  if (head.size() >= fmt::kCrcBytes) s.stored_crc = load_u32(head.data());
  return s;
}

}  // namespace

std::optional<FileStamp> stamp(const std::string& path) {
  // Reads no more than the CRC prefix, not the whole file; a failure to open, stat or read gives
  // no stamp at all, never a partial one.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::nullopt;
  char head[fmt::kCrcBytes];
  Result<size_t> got = read_up_to(f.fd, head, sizeof head, path);
  if (!got.is_ok()) return std::nullopt;
  return stamp_of(st, std::string_view(head, *got));
}

std::optional<StampedBytes> read_stamped(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::nullopt;
  StampedBytes out;
  // The buffer is sized from fstat and then trimmed to what was really read, so a file that shrank
  // in between yields the shorter bytes, while the stamp keeps the stat's size.
  out.bytes.resize(static_cast<size_t>(st.st_size));
  Result<size_t> got = read_up_to(f.fd, out.bytes.data(), out.bytes.size(), path);
  if (!got.is_ok()) return std::nullopt;
  out.bytes.resize(*got);
  out.stamp = stamp_of(st, out.bytes);
  return out;
}

// Makes the checks of decode_file in the same order and names the first that fails; e.g. a
// matching CRC with a wrong magic gives "unknown magic". When the header passes, the records
// themselves must have failed to decode.
std::string rejection_reason(std::string_view file_bytes) {
  if (file_bytes.size() < fmt::kCrcBytes) return "shorter than 4 bytes";
  const std::string_view body = file_bytes.substr(fmt::kCrcBytes);
  if (load_u32(file_bytes.data()) != crc32(body)) return "checksum mismatch";
  if (body.size() < 4 || load_u32(body.data()) != fmt::kMagic) return "unknown magic";
  if (body.size() < 8) return "undecodable records";
  const uint32_t version = load_u32(body.data() + 4);
  if (version != fmt::kVersion1 && version != fmt::kVersion) return "unsupported version " + std::to_string(version);
  return "undecodable records";
}

Result<std::string> set_aside(const std::string& path) {
  // The name gets the current time; when that name is taken, "-1", "-2" and so on are tried until
  // one is free, so an earlier set-aside copy is never overwritten. When the rename fails, the
  // file stays at `path`.
  const std::string base = path + ".damaged-" + std::to_string(unix_now_ns());
  std::string target = base;
  for (int n = 1; file_exists(target); ++n) target = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), target.c_str()) != 0) return Result<std::string>::error(os_error("rename", path));
  return target;
}

}  // namespace zr::metadata_disk
