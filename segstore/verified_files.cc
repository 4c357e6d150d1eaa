// VerifiedFiles: the remembered whole-file checks of segment files, and
// their small checksummed file (format at the top of verified_files.h).
#include "segstore/verified_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "util/file_util.h"
#include "util/olog.h"
#include "segstore/segment_format.h"
#include "util/crc32.h"

namespace zr {
namespace {

constexpr char kMagic[8] = {'Z', 'R', 'S', 'G', 'V', 'R', 'F', '1'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 24;
constexpr uint32_t kHasIndex = 1;
constexpr uint32_t kDataWritten = 2;
constexpr uint32_t kIndexWritten = 4;

int64_t stamp_ns(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileIdentity identity_of_stat(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size), stamp_ns(st.st_mtim), stamp_ns(st.st_ctim)};
}

char* put_identity(char* p, const FileIdentity& f) {
  store_u64(p, f.dev);
  store_u64(p + 8, f.ino);
  store_u64(p + 16, f.size);
  store_u64(p + 24, static_cast<uint64_t>(f.mtime_ns));
  store_u64(p + 32, static_cast<uint64_t>(f.ctime_ns));
  return p + 40;
}

const char* get_identity(const char* p, FileIdentity& f) {
  f.dev = load_u64(p);
  f.ino = load_u64(p + 8);
  f.size = load_u64(p + 16);
  f.mtime_ns = static_cast<int64_t>(load_u64(p + 24));
  f.ctime_ns = static_cast<int64_t>(load_u64(p + 32));
  return p + 40;
}

}  // namespace

std::optional<FileIdentity> identity_of_path(const std::string& path, FileSystem& fs) {
  Result<struct stat> st = fs.stat(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return identity_of_stat(*st);
}

std::optional<FileIdentity> identity_of_fd(int fd, FileSystem& fs) {
  Result<struct stat> st = fs.fstat(fd, "");
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return identity_of_stat(*st);
}

std::optional<int64_t> stamp_written_file(AtomicFileWriter& out) {
  const int64_t stamp = static_cast<int64_t>(unix_now_ns()) - VerifiedFiles::kWriterBackdate;
  if (stamp <= 0) return std::nullopt;
  if (!out.set_mtime(stamp).is_ok()) return std::nullopt;
  return stamp;
}

bool VerifiedFiles::settled(const FileIdentity& f, uint64_t checked_at_ns, bool written) {
  // A stamped file's witness is its modification time alone (see the
  // header); its change time is that of the writer's own rename.
  const int64_t last_change = written ? f.mtime_ns : std::max(f.mtime_ns, f.ctime_ns);
  return last_change >= 0 && checked_at_ns >= static_cast<uint64_t>(last_change) + kStampMargin;
}

std::string VerifiedFiles::encode(const std::map<SegmentId, VerifiedSegment>& entries) {
  std::string out(kHeaderSize + entries.size() * kEntrySize + 4, '\0');
  char* p = out.data();
  std::memcpy(p, kMagic, 8);
  store_u32(p + 8, kVersion);
  store_u32(p + 12, kEntrySize);
  store_u64(p + 16, entries.size());
  p += kHeaderSize;
  for (const auto& [id, e] : entries) {
    store_u64(p, id);
    p = put_identity(p + 8, e.data);
    store_u64(p, e.info.len);
    store_u32(p + 8, e.info.crc);
    store_u32(p + 12, (e.index ? kHasIndex : 0) | (e.data_written ? kDataWritten : 0) |
                          (e.index && e.index_written ? kIndexWritten : 0));
    store_u64(p + 16, e.data_checked_at_ns);
    p = put_identity(p + 24, e.index.value_or(FileIdentity{}));
    store_u64(p, e.index_entries);
    store_u64(p + 8, e.index_checked_at_ns);
    p += 16;
  }
  store_u32(p, crc32(std::string_view(out).substr(0, out.size() - 4)));
  return out;
}

Result<std::map<SegmentId, VerifiedSegment>> VerifiedFiles::decode(std::string_view bytes) {
  using Decoded = Result<std::map<SegmentId, VerifiedSegment>>;
  if (bytes.size() < kHeaderSize + 4) return Decoded::error("shorter than its header");
  const char* p = bytes.data();
  if (std::memcmp(p, kMagic, 8) != 0) return Decoded::error("unknown magic");
  if (load_u32(p + 8) != kVersion || load_u32(p + 12) != kEntrySize) return Decoded::error("unsupported version");
  const uint64_t count = load_u64(p + 16);
  if (count > (bytes.size() - kHeaderSize - 4) / kEntrySize ||
      bytes.size() != kHeaderSize + count * kEntrySize + 4) {
    return Decoded::error("entry count " + std::to_string(count) + " does not fit the file's length");
  }
  if (crc32(bytes.substr(0, bytes.size() - 4)) != load_u32(p + bytes.size() - 4)) {
    return Decoded::error("checksum mismatch");
  }
  std::map<SegmentId, VerifiedSegment> out;
  p += kHeaderSize;
  for (uint64_t i = 0; i < count; ++i) {
    const SegmentId id = load_u64(p);
    VerifiedSegment e;
    p = get_identity(p + 8, e.data);
    e.info.len = load_u64(p);
    e.info.crc = load_u32(p + 8);
    const uint32_t flags = load_u32(p + 12);
    e.data_checked_at_ns = load_u64(p + 16);
    FileIdentity index;
    p = get_identity(p + 24, index);
    if (flags & kHasIndex) e.index = index;
    e.data_written = (flags & kDataWritten) != 0;
    e.index_written = e.index && (flags & kIndexWritten) != 0;
    e.index_entries = load_u64(p);
    e.index_checked_at_ns = load_u64(p + 8);
    p += 16;
    out.insert_or_assign(id, e);
  }
  return out;
}

void VerifiedFiles::refresh() {
  std::optional<FileIdentity> now = identity_of_path(path_, *fs_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (now == loaded_from_) return;
  }
  std::map<SegmentId, VerifiedSegment> loaded;
  if (now) {
    if (Result<std::string> bytes = read_file(*fs_, path_)) {
      if (auto decoded = decode(*bytes)) loaded = std::move(*decoded);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Checks this process made since are kept where they are newer than
  // what the file says.
  for (auto& [id, mine] : entries_) {
    auto it = loaded.find(id);
    if (it == loaded.end() || mine.data_checked_at_ns > it->second.data_checked_at_ns ||
        (mine.data == it->second.data && mine.index_checked_at_ns > it->second.index_checked_at_ns)) {
      loaded.insert_or_assign(id, mine);
    }
  }
  entries_ = std::move(loaded);
  loaded_from_ = now;
}

std::optional<SegmentDataInfo> VerifiedFiles::trusted_data(SegmentId id, const FileIdentity& identity,
                                                           const std::optional<SegmentDataInfo>& expected) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  const VerifiedSegment& e = it->second;
  if (e.data != identity || !settled(e.data, e.data_checked_at_ns, e.data_written)) return std::nullopt;
  if (expected && *expected != e.info) return std::nullopt;
  return e.info;
}

std::optional<uint64_t> VerifiedFiles::trusted_index(SegmentId id, const FileIdentity& data,
                                                     const FileIdentity& index) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  const VerifiedSegment& e = it->second;
  if (e.data != data || !e.index || *e.index != index || !settled(index, e.index_checked_at_ns, e.index_written)) {
    return std::nullopt;
  }
  return e.index_entries;
}

void VerifiedFiles::record_data(SegmentId id, const FileIdentity& data, const SegmentDataInfo& info,
                                uint64_t checked_at_ns) {
  put_data(id, data, info, checked_at_ns, false);
}

void VerifiedFiles::record_written_data(SegmentId id, const FileIdentity& data, const SegmentDataInfo& info,
                                        int64_t stamp_ns) {
  // A modification time after the stamp: somebody wrote after the writer.
  if (data.mtime_ns > stamp_ns || data.size != info.len) return;
  put_data(id, data, info, unix_now_ns(), true);
}

void VerifiedFiles::put_data(SegmentId id, const FileIdentity& data, const SegmentDataInfo& info, uint64_t at_ns,
                             bool written) {
  std::lock_guard<std::mutex> lock(mu_);
  VerifiedSegment& e = entries_[id];
  if (e.data != data) e.index.reset();
  e.data = data;
  e.info = info;
  e.data_checked_at_ns = at_ns;
  e.data_written = written;
  dirty_ = true;
}

void VerifiedFiles::record_index(SegmentId id, const FileIdentity& data, const FileIdentity& index,
                                 uint64_t entries, uint64_t checked_at_ns) {
  put_index(id, data, index, entries, checked_at_ns, false);
}

void VerifiedFiles::record_written_index(SegmentId id, const FileIdentity& data, const FileIdentity& index,
                                         uint64_t entries, int64_t stamp_ns) {
  if (index.mtime_ns > stamp_ns) return;
  put_index(id, data, index, entries, unix_now_ns(), true);
}

void VerifiedFiles::put_index(SegmentId id, const FileIdentity& data, const FileIdentity& index, uint64_t entries,
                              uint64_t at_ns, bool written) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  // An index is recorded only beside the data file it was checked against.
  if (it == entries_.end() || it->second.data != data) return;
  it->second.index = index;
  it->second.index_entries = entries;
  it->second.index_checked_at_ns = at_ns;
  it->second.index_written = written;
  dirty_ = true;
}

void VerifiedFiles::forget(SegmentId id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.erase(id) != 0) dirty_ = true;
}

size_t VerifiedFiles::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void VerifiedFiles::save_if_changed() {
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dirty_) return;
    bytes = encode(entries_);
    dirty_ = false;
  }
  // Derived: a save lost in a crash only costs checking the files again.
  Status st = write_file_atomic(*fs_, path_, bytes, with_extension(path_, "tmp"), DirSync::kNo);
  const std::optional<FileIdentity> saved = st.is_ok() ? identity_of_path(path_, *fs_) : std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (st.is_ok()) {
      loaded_from_ = saved;
    } else {
      dirty_ = true;
    }
  }
  if (!st.is_ok()) olog::log(olog::WARN, "segment_checks_save_failed", {{"path", path_}, {"error", st.message()}});
}

}  // namespace zr
