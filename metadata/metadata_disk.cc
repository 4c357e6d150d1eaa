// File stamps, stamped reads, rejection reasons and setting damaged files
// aside for "metadata.dat"; see metadata_disk.h.
#include "metadata/metadata_disk.h"

#include <sys/stat.h>

#include "util/file_util.h"
#include "metadata/metadata_file.h"
#include "metadata/metadata_format.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr::metadata_disk {

namespace fmt = metadata_format;

namespace {

uint64_t ns_of(const struct timespec& t) {
  // For example, 2 s and 5 ns give 2000000005 ns.
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}


FileStamp stamp_of(const struct stat& st, std::string_view head) {
  FileStamp s;
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = ns_of(st.st_mtim);
  s.ctime_ns = ns_of(st.st_ctim);
  // A file shorter than the CRC field keeps stored_crc zero, as FileStamp describes.
  if (head.size() >= fmt::kCrcBytes) s.stored_crc = load_u32(head.data());
  return s;
}

}  // namespace

std::optional<FileStamp> stamp(const std::string& path, FileSystem& fs) {
  Result<ScopedFd> f = fs.open(path, OpenMode::kRead);
  if (!f) return std::nullopt;
  Result<struct stat> st = fs.fstat(f->get(), path);
  if (!st) return std::nullopt;
  char head[fmt::kCrcBytes];
  // Reads at most the CRC field at offset 0; a shorter file yields fewer bytes, passed on with
  // their real count.
  Result<size_t> got = fs.pread(f->get(), head, sizeof head, 0, path);
  if (!got.is_ok()) return std::nullopt;
  return stamp_of(*st, std::string_view(head, *got));
}

std::optional<StampedBytes> read_stamped(const std::string& path, FileSystem& fs) {
  Result<ScopedFd> f = fs.open(path, OpenMode::kRead);
  if (!f) return std::nullopt;
  Result<struct stat> st = fs.fstat(f->get(), path);
  if (!st) return std::nullopt;
  StampedBytes out;
  // The buffer is sized from the same fstat and trimmed to what pread returned, so a short read
  // leaves no padding.
  out.bytes.resize(static_cast<size_t>(st->st_size));
  Result<size_t> got = fs.pread(f->get(), out.bytes.data(), out.bytes.size(), 0, path);
  if (!got.is_ok()) return std::nullopt;
  out.bytes.resize(*got);
  // The stamp comes from the stat taken before the read and from the bytes actually read, all
  // through one descriptor.
  out.stamp = stamp_of(*st, out.bytes);
  return out;
}

// The checks run in the same order as decode_file and decode, so the first failing one names the
// reason; when the whole header passes, only the records can be at fault.
std::string rejection_reason(std::string_view file_bytes) {
  if (file_bytes.size() < fmt::kCrcBytes) return "shorter than 4 bytes";
  const std::string_view body = file_bytes.substr(fmt::kCrcBytes);
  if (load_u32(file_bytes.data()) != crc32(body)) return "checksum mismatch";
  if (body.size() < 4 || load_u32(body.data()) != fmt::kMagic) return "unknown magic";
  // Valid magic with no room for a version is reported as undecodable records.
  if (body.size() < 8) return "undecodable records";
  const uint32_t version = load_u32(body.data() + 4);
  if (version != fmt::kVersion1 && version != fmt::kVersion) return "unsupported version " + std::to_string(version);
  return "undecodable records";
}

Result<std::string> set_aside(const std::string& path, FileSystem& fs) {
  const std::string base = path + ".damaged-" + std::to_string(unix_now_ns());
  std::string target = base;
  // If the base name exists, tries "{base}-1", "{base}-2" and so on until a name is free.
  for (int n = 1; file_exists(fs, target); ++n) target = base + "-" + std::to_string(n);
  RETURN_IF_ERROR(fs.rename(path, target));
  return target;
}

}  // namespace zr::metadata_disk
