// The POSIX file system and the helpers every file format shares: whole and
// ranged reads, exact reads, and the one temporary-then-rename writer.
#include "util/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "util/file_util.h"

namespace zr {
namespace {

// Calls `f` until it returns 0 or fails with something other than EINTR, and hands back the last
// result. It suits calls such as fsync and ftruncate, which return 0 on success and -1 with errno
// set on failure, so errno is looked at only after a nonzero result.
template <typename F>
int retry_eintr(F f) {
  int rc;
  do {
    rc = f();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

// A function-local static is built on the first call, which the language makes thread-safe, and
// every caller gets the same object.
FileSystem* FileSystem::posix() {
  static PosixFileSystem instance;
  return &instance;
}

Result<ScopedFd> PosixFileSystem::open(const std::string& path, OpenMode mode) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started through exec. The 0666
  // mode below matters only to the modes that create, and the process umask narrows it.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead: flags |= O_RDONLY; break;
    case OpenMode::kReadWrite: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::kWriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd = ::open(path.c_str(), flags, 0666);
  // Only kRead can fail purely as an open; every other mode may create the file, so its failure is
  // worded as a create.
  if (fd < 0) return Result<ScopedFd>::error(os_error(mode == OpenMode::kRead ? "open" : "create", path));
  return ScopedFd(fd);
}

Result<size_t> PosixFileSystem::pread(int fd, char* out, size_t len, uint64_t offset, const std::string& path) {
  size_t got = 0;
  while (got < len) {
    // Each retry reads at offset + got, so after a partial read the next call picks up where the
    // last one stopped.
    ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<size_t>::error(os_error("read", path));
    // A zero-byte read is end of file: the short count is returned as success, and pread_exact or
    // read_file decide what a short read means.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// pwrite_all loops until every byte is written, moving the offset forward after each partial
// write.
Status PosixFileSystem::pwrite(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
  return pwrite_all(fd, bytes, offset, path);
}

Status PosixFileSystem::append(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // With O_APPEND each write lands at the current end of the file, so after a partial write the
    // loop only steps through `bytes`; EINTR retries the same remainder.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::error(os_error("write", path));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status::ok();
}

Status PosixFileSystem::sync(int fd, const std::string& path) {
#ifdef __APPLE__
  // fsync alone does not reach the platter on this platform.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return Status::ok();
#endif
  // Every platform other than Apple goes straight here, and on Apple this is also the path when
  // F_FULLFSYNC fails.
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return Status::error(os_error("sync", path));
  return Status::ok();
}

Status PosixFileSystem::sync_dir(const std::string& dir) {
  // Syncing a directory needs a descriptor for the directory itself; O_DIRECTORY makes the open
  // fail when `dir` is not one.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::error(os_error("open", dir));
  ScopedFd owned(fd);
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return Status::error(os_error("sync", dir));
  return Status::ok();
}

Status PosixFileSystem::truncate(int fd, uint64_t length, const std::string& path) {
  if (retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }) != 0) {
    return Status::error(os_error("truncate", path));
  }
  return Status::ok();
}

Status PosixFileSystem::set_mtime(int fd, int64_t mtime_ns, const std::string& path) {
  // Negative times are refused: C++ division truncates toward zero, so -1 ns would give tv_sec 0
  // and tv_nsec -1, which futimens does not accept.
  if (mtime_ns < 0) return Status::error(StatusCode::kInvalidArgument, "set time " + path + ": before the epoch");
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time alone; only times[1], the modification time, is set. For
  // example, 1'500'000'123 ns gives tv_sec 1 and tv_nsec 500'000'123.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime_ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(mtime_ns % 1'000'000'000);
  if (::futimens(fd, times) != 0) return Status::error(os_error("set time", path));
  return Status::ok();
}

Status PosixFileSystem::rename(const std::string& from, const std::string& to) {
  // An existing `to` is replaced in one step, which AtomicFileWriter::commit relies on; the error
  // text names the source path.
  if (::rename(from.c_str(), to.c_str()) != 0) return Status::error(os_error("rename", from));
  return Status::ok();
}

Status PosixFileSystem::unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Status::error(os_error("unlink", path));
  return Status::ok();
}

Status PosixFileSystem::remove_all(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports through `ec` instead of throwing. A missing path removes
  // nothing and leaves `ec` clear, so it is not an error.
  std::filesystem::remove_all(path, ec);
  if (ec) return Status::error("remove " + path + ": " + ec.message());
  return Status::ok();
}

Result<struct stat> PosixFileSystem::stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Result<struct stat>::error(os_error("stat", path));
  return st;
}

Result<struct stat> PosixFileSystem::fstat(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Result<struct stat>::error(os_error("stat", path));
  return st;
}

Result<std::vector<DirEntry>> PosixFileSystem::list_dir(const std::string& dir) {
  using R = Result<std::vector<DirEntry>>;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return R::error(os_error("open", dir));
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave d_type as DT_UNKNOWN. The entry is then stat'ed relative to the open
    // directory without following links, so a link to a directory is not listed as a directory,
    // and a failed stat leaves is_dir false.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), is_dir});
  }
  ::closedir(d);
  return out;
}

Status PosixFileSystem::create_dirs(const std::string& path) {
  // An empty path means there is nothing to create.
  if (path.empty()) return Status::ok();
  struct stat st;
  // An existing directory ends the recursion. An existing non-directory with that name is an error
  // and is never replaced.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::ok();
    return Status::error("create directory " + path + ": a file of that name exists");
  }
  // Parents are created first, from the top down: "a/b/c" recurses to "a/b", then "a", then ".",
  // which exists. The `parent != path` check stops at "/", whose parent is itself.
  const std::string parent = parent_dir(path);
  if (parent != path) RETURN_IF_ERROR(create_dirs(parent));
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return Status::ok();  // another process made it meanwhile
    return Status::error(os_error("create directory", path));
  }
  // The new entry lives in its parent directory, so it is the parent that gets synced, not the new
  // directory.
  return sync_dir(parent);
}

std::string parent_dir(const std::string& path) {
  // Examples: "a/b/" is trimmed to "a/b" and gives "a"; "/x" gives "/"; "x" gives ".". The `end >
  // 1` bound keeps a lone "/" from being trimmed away.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names "a/b"
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> read_file(FileSystem& fs, const std::string& path) {
  using R = Result<std::string>;
  ASSIGN_OR_RETURN(ScopedFd fd, fs.open(path, OpenMode::kRead));
  ASSIGN_OR_RETURN(struct stat st, fs.fstat(fd.get(), path));
  // The buffer is sized from fstat and then cut to what pread returned. A file that shrank after
  // the fstat reads short without an error, and bytes added after it are not read.
  std::string out(static_cast<size_t>(st.st_size), '\0');
  Result<size_t> got = fs.pread(fd.get(), out.data(), out.size(), 0, path);
  if (!got) return R::error(got.message());
  out.resize(*got);
  return out;
}

std::string read_file_range(FileSystem& fs, const std::string& path, uint64_t offset, uint64_t end) {
  std::string out;
  Result<ScopedFd> fd = fs.open(path, OpenMode::kRead);
  if (!fd) return out;
  Result<struct stat> st = fs.fstat(fd->get(), path);
  if (!st || st->st_size < 0) return out;
  // Example: a 100-byte file with offset 40 and the default end reads 60 bytes; offset 120 gives
  // stop 100 <= offset and an empty result.
  const uint64_t stop = std::min<uint64_t>(end, static_cast<uint64_t>(st->st_size));
  if (stop <= offset) return out;
  out.resize(static_cast<size_t>(stop - offset));
  Result<size_t> got = fs.pread(fd->get(), out.data(), out.size(), offset, path);
  out.resize(got ? *got : 0);  // unreadable reads as empty; a file that shrank keeps what was read
  return out;
}

Status pread_exact(FileSystem& fs, int fd, char* out, size_t len, uint64_t offset, const std::string& path) {
  ASSIGN_OR_RETURN(size_t got, fs.pread(fd, out, len, offset, path));
  // FileSystem::pread returns a short count at end of file instead of failing, so this length
  // check is what turns a short read into an error.
  if (got != len) return Status::error("read " + path + ": unexpected end of file");
  return Status::ok();
}

Status read_section(FileSystem& fs, int fd, std::string& out, uint64_t len, uint64_t offset, const std::string& path) {
  // Where size_t is narrower than 64 bits a larger length would wrap in the cast, so it is refused
  // before the resize.
  if (len > SIZE_MAX) return Status::error("read " + path + ": section too large");
  out.resize(static_cast<size_t>(len));
  return pread_exact(fs, fd, out.data(), out.size(), offset, path);
}

bool read_section(int fd, std::string& out, uint64_t len, uint64_t offset) {
  if (len > SIZE_MAX) return false;
  out.resize(static_cast<size_t>(len));
  // This overload bypasses the FileSystem and calls the descriptor-level pread_exact. The empty
  // path only shapes the error text, and the bool result drops that text anyway.
  return pread_exact(fd, out.data(), out.size(), offset, "").is_ok();
}

bool file_exists(FileSystem& fs, const std::string& path) { return fs.stat(path).is_ok(); }

uint64_t file_length_or_zero(FileSystem& fs, const std::string& path) {
  Result<struct stat> st = fs.stat(path);
  if (!st || st->st_size < 0) return 0;
  return static_cast<uint64_t>(st->st_size);
}

AtomicFileWriter::AtomicFileWriter(FileSystem& fs, std::string path, std::string tmp, DirSync dir_sync, ScopedFd fd)
    : fs_(&fs), path_(std::move(path)), tmp_(std::move(tmp)), dir_sync_(dir_sync), fd_(std::move(fd)) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : fs_(o.fs_),
      path_(std::move(o.path_)),
      tmp_(std::move(o.tmp_)),
      dir_sync_(o.dir_sync_),
      fd_(std::move(o.fd_)),
      size_(o.size_),
      done_(o.done_) {
  // The source is marked done, so its destructor's abandon neither closes nor unlinks the
  // temporary this object now owns.
  o.done_ = true;
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

Result<AtomicFileWriter> AtomicFileWriter::create(FileSystem& fs, std::string path, std::string tmp_path,
                                                  DirSync dir_sync) {
  // An empty name picks the default "{path}.tmp". kWriteTruncate empties any temporary left behind
  // by an earlier run.
  if (tmp_path.empty()) tmp_path = path + ".tmp";
  Result<ScopedFd> fd = fs.open(tmp_path, OpenMode::kWriteTruncate);
  if (!fd) {
    (void)fs.unlink(tmp_path);  // a create that failed part-way (no space) may leave the name
    return fd.status();
  }
  return AtomicFileWriter(fs, std::move(path), std::move(tmp_path), dir_sync, std::move(fd).value());
}

// size_ is the furthest point written so far, so append continues past every earlier write.
// Example: append 10 bytes (size 10), write_at 4 bytes at 0 (size stays 10), then append writes at
// 10.
Status AtomicFileWriter::append(std::string_view bytes) { return write_at(bytes, size_); }

Status AtomicFileWriter::write_at(std::string_view bytes, uint64_t offset) {
  if (done_) return Status::error("write " + tmp_ + ": writer already finished");
  RETURN_IF_ERROR(fs_->pwrite(fd_.get(), bytes, offset, tmp_));
  // size_ only grows, so patching earlier bytes never moves the append point back.
  size_ = std::max<uint64_t>(size_, offset + bytes.size());
  return Status::ok();
}

Status AtomicFileWriter::set_mtime(int64_t mtime_ns) {
  if (done_) return Status::error("set time " + tmp_ + ": writer already finished");
  return fs_->set_mtime(fd_.get(), mtime_ns, tmp_);
}

Status AtomicFileWriter::commit(const std::function<void()>& before_rename) {
  if (done_) return Status::error("commit " + tmp_ + ": writer already finished");
  // The order matters. Data is synced and the descriptor closed before the rename, so the target
  // name never points at data that a crash could lose. Each step runs only if every earlier step
  // succeeded.
  Status st = fs_->sync(fd_.get(), tmp_);
  if (st) st = fd_.close(tmp_);
  if (st && before_rename) before_rename();
  if (st) st = fs_->rename(tmp_, path_);
  if (!st) {
    // A failure at any step up to and including the rename removes the temporary and leaves the
    // target as it was.
    abandon();
    return st;
  }
  // After the rename nothing exists under tmp_ any more, so done_ stops abandon and the destructor
  // from unlinking. A failed directory sync is still returned, but the rename has already
  // happened.
  done_ = true;
  if (dir_sync_ == DirSync::kYes) RETURN_IF_ERROR(fs_->sync_dir(parent_dir(path_)));
  return Status::ok();
}

void AtomicFileWriter::abandon() {
  if (done_) return;
  // done_ is set before any work, so a second call, or the destructor after a failed commit, does
  // nothing. The descriptor is released before the name is removed.
  done_ = true;
  fd_.reset();
  (void)fs_->unlink(tmp_);  // failures to remove are ignored
}

Status write_file_atomic(FileSystem& fs, const std::string& path, std::string_view bytes, const std::string& tmp_path,
                         DirSync dir_sync) {
  // If append fails, the early return drops `w`, and its destructor abandons the temporary.
  ASSIGN_OR_RETURN(AtomicFileWriter w, AtomicFileWriter::create(fs, path, tmp_path, dir_sync));
  RETURN_IF_ERROR(w.append(bytes));
  return w.commit();
}

}  // namespace zr
