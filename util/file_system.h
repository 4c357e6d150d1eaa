// FileSystem: the one seam through which the engine changes and reads its
// files (WAL, manifest, segments and their indexes, metadata, sidecars, gc
// log). The POSIX implementation is the default; tests substitute a
// fault-injecting one (tests/cpp/util/fault_file_system.h) to fail chosen
// operations and to simulate a crash that loses whatever was not synced.
//
// Calls are per file or per read batch, never per record: an open file is
// an ordinary descriptor, and hot readers may read it with pread directly.
// Every method is thread-safe; errors carry the OS message.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/scoped_fd.h"

namespace zr {

enum class OpenMode : uint8_t {
  kRead,           // read only; the file must exist
  kReadWrite,      // read and write, created (0666 before umask) when missing
  kWriteTruncate,  // write only, created or emptied
  kAppend,         // write only at the end, created when missing
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<ScopedFd> open(const std::string& path, OpenMode mode) = 0;
  // Reads up to `len` bytes at `offset` (fewer only at the end of the file).
  virtual Result<size_t> pread(int fd, char* out, size_t len, uint64_t offset, const std::string& path) = 0;
  // Writes all of `bytes` at `offset`.
  virtual Status pwrite(int fd, std::string_view bytes, uint64_t offset, const std::string& path) = 0;
  // Writes all of `bytes` at the end of a file opened with kAppend.
  virtual Status append(int fd, std::string_view bytes, const std::string& path) = 0;
  // Flushes the file's data (and the metadata needed to read it back).
  virtual Status sync(int fd, const std::string& path) = 0;
  // Makes the directory's entries (creates, renames, unlinks) durable.
  virtual Status sync_dir(const std::string& dir) = 0;
  virtual Status truncate(int fd, uint64_t length, const std::string& path) = 0;
  // Sets the modification time of an open file to `mtime_ns` (nanoseconds
  // since the Unix epoch); the access time is left as it is.
  virtual Status set_mtime(int fd, int64_t mtime_ns, const std::string& path) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Removes a file; a missing file is an error (callers that do not care
  // ignore the result).
  virtual Status unlink(const std::string& path) = 0;
  // Removes a file or a whole directory tree; missing is not an error.
  virtual Status remove_all(const std::string& path) = 0;
  // Status of the named file (following links) or of an open descriptor.
  virtual Result<struct stat> stat(const std::string& path) = 0;
  virtual Result<struct stat> fstat(int fd, const std::string& path) = 0;
  // The entries of a directory, "." and ".." left out, in no set order.
  virtual Result<std::vector<DirEntry>> list_dir(const std::string& dir) = 0;
  // Creates the directory and its missing parents; each created directory's
  // parent is synced, so the new entries survive a power loss.
  virtual Status create_dirs(const std::string& path) = 0;

  // The process-wide POSIX implementation.
  static FileSystem* posix();
};

// The POSIX implementation; tests derive from it to fail chosen calls.
class PosixFileSystem : public FileSystem {
 public:
  Result<ScopedFd> open(const std::string& path, OpenMode mode) override;
  Result<size_t> pread(int fd, char* out, size_t len, uint64_t offset, const std::string& path) override;
  Status pwrite(int fd, std::string_view bytes, uint64_t offset, const std::string& path) override;
  Status append(int fd, std::string_view bytes, const std::string& path) override;
  Status sync(int fd, const std::string& path) override;
  Status sync_dir(const std::string& dir) override;
  Status truncate(int fd, uint64_t length, const std::string& path) override;
  Status set_mtime(int fd, int64_t mtime_ns, const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status unlink(const std::string& path) override;
  Status remove_all(const std::string& path) override;
  Result<struct stat> stat(const std::string& path) override;
  Result<struct stat> fstat(int fd, const std::string& path) override;
  Result<std::vector<DirEntry>> list_dir(const std::string& dir) override;
  Status create_dirs(const std::string& path) override;
};

// ---- Helpers over any FileSystem -------------------------------------------

// The directory part of `path` ("." when it has none).
std::string parent_dir(const std::string& path);

// Reads the whole file. A missing file is an error like any other.
Result<std::string> read_file(FileSystem& fs, const std::string& path);
// Bytes [offset, min(end, size)) of the file; empty when it cannot be read.
std::string read_file_range(FileSystem& fs, const std::string& path, uint64_t offset, uint64_t end = UINT64_MAX);
// Reads exactly `len` bytes at `offset`; a short file is an error.
Status pread_exact(FileSystem& fs, int fd, char* out, size_t len, uint64_t offset, const std::string& path);
// `out` resized to `len` and filled from `offset` of an open file: through
// `fs` (the reads of a file's open: header, directories), or straight from
// the descriptor (the reads that serve queries, false on any failure).
Status read_section(FileSystem& fs, int fd, std::string& out, uint64_t len, uint64_t offset, const std::string& path);
bool read_section(int fd, std::string& out, uint64_t len, uint64_t offset);
bool file_exists(FileSystem& fs, const std::string& path);
// The file's length, or 0 when it cannot be stat'ed.
uint64_t file_length_or_zero(FileSystem& fs, const std::string& path);

// Whether a replaced file's directory is synced after the rename. Files the
// engine acknowledges from (manifest, metadata, WAL state, segments) need it;
// derived files (read models) may skip it: a lost rename costs a rebuild.
enum class DirSync : uint8_t { kYes, kNo };

// The one write-to-temporary-then-rename routine. Creates the temporary
// file, takes writes, and on `commit` syncs, closes and renames it over the
// target (then syncs the directory when asked). Whenever it does not commit
// (a failed step, or the writer dropped first) the temporary is removed and
// the target is untouched.
class AtomicFileWriter {
 public:
  // `tmp_path` defaults to "{path}.tmp".
  static Result<AtomicFileWriter> create(FileSystem& fs, std::string path, std::string tmp_path = "",
                                         DirSync dir_sync = DirSync::kYes);

  AtomicFileWriter(AtomicFileWriter&& o) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  // Writes at the end of what was written so far.
  Status append(std::string_view bytes);
  // Writes at `offset` (patching a header written earlier, say); the length
  // grows when the write ends past it.
  Status write_at(std::string_view bytes, uint64_t offset);
  uint64_t size() const { return size_; }
  // Sets the temporary's modification time (kept through the rename).
  Status set_mtime(int64_t mtime_ns);
  // The open temporary (reading back what was written).
  int fd() const { return fd_.get(); }
  const std::string& tmp_path() const { return tmp_; }
  const std::string& path() const { return path_; }

  // Sync, close, `before_rename` (a test hook), rename, directory sync.
  Status commit(const std::function<void()>& before_rename = {});
  // Removes the temporary now.
  void abandon();

 private:
  AtomicFileWriter(FileSystem& fs, std::string path, std::string tmp, DirSync dir_sync, ScopedFd fd);

  FileSystem* fs_;
  std::string path_;
  std::string tmp_;
  DirSync dir_sync_;
  ScopedFd fd_;
  uint64_t size_ = 0;
  bool done_ = false;
};

// Replaces `path` whole with `bytes` through an AtomicFileWriter.
Status write_file_atomic(FileSystem& fs, const std::string& path, std::string_view bytes,
                         const std::string& tmp_path = "", DirSync dir_sync = DirSync::kYes);

}  // namespace zr
