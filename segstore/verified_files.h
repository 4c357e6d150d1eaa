// Segment files already checked whole, remembered per file identity
// (device, inode, size, change and modification times) in the small derived
// file "segments/verified". Checking every data file at every open, and
// every data and index file at the first read of each segment in every
// process, reads the whole store; a file whose identity has not changed
// since it was checked cannot have been rewritten, renamed over or cut, so
// only files whose identity changed are read again. Any write through the
// file system moves the change time, which nobody can set back.
//
// An identity is trusted only when the check began at least kStampMargin
// after the file's last change: a file changed again within the same
// timestamp tick as the change that was seen would otherwise keep its
// identity. A file checked too soon is simply checked again next time.
//
// Files this process writes (segment data and index files) are recorded
// without being read: the writer knows the bytes it wrote. Their check would
// "begin" at the moment of their last change, so the rule above cannot hold
// for them; instead the writer sets the file's modification time
// kWriterBackdate in the past before syncing it (stamp_written_file). Every
// later write through the file system sets the modification time to the
// present, which is never that stamp, whatever the timestamp granularity
// (at most 2 s on any file system the store runs on): the identity changes
// even within one tick. Putting the stamp back with utime moves the change
// time, which is part of the identity too (only a foreign write plus utime
// within the tick of the writer's own rename would go unseen, and a read
// still checks every record it serves against the CRC the index holds). A
// file whose modification time is not the stamp when the writer looks after
// the rename was touched by someone else and is not recorded. Damage below
// the file system (a flipped bit on the disk) changes no identity for any
// check; the per-record CRCs catch it at read.
//
// The file is derived state, checksummed, and never required: missing,
// short, corrupt or unknown, it counts as empty. Only the holder of the
// "write" process lock saves it (fixed temporary "verified.tmp").
//
// File format (little-endian): magic "ZRSGVRF1", u32 version 1, u32 entry
// size 128, u64 count, count entries ascending by segment id, u32 CRC-32 of
// every preceding byte. Entry: u64 segment id; data file identity (u64
// device, inode, size, i64 mtime ns, ctime ns); u64 data length, u32 data
// checksum (what the segment was checked as); u32 flags (bit 0: index
// identity present); u64 wall-clock time the data check began (ns); index
// file identity (five fields as above); u64 index entry count; u64
// wall-clock time the index check began (ns). Flags bit 1: the data file
// was recorded by its writer (stamped, see above); bit 2: the index file
// was. A reader that knows neither bit applies the one-second rule to such
// entries, which they fail: it checks those files again, nothing worse.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/file_system.h"
#include "segstore/segment_store.h"

namespace zr {

// What stat says about a file. Equal identities: same file, same bytes.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of_path(const std::string& path, FileSystem& fs);
std::optional<FileIdentity> identity_of_fd(int fd, FileSystem& fs);

// A segment whose data file (and, when present, index file) was checked
// whole and found sound.
struct VerifiedSegment {
  FileIdentity data;
  SegmentDataInfo info;
  std::optional<FileIdentity> index;
  uint64_t index_entries = 0;
  uint64_t data_checked_at_ns = 0;
  uint64_t index_checked_at_ns = 0;
  bool data_written = false;   // recorded by its writer: trusted by its stamped mtime
  bool index_written = false;
};

// Sets the modification time of the file `out` has just written (through
// its file system) to kWriterBackdate before now, and returns that stamp
// (ns); nothing when the file system refuses. Called before the file is
// synced and published.
std::optional<int64_t> stamp_written_file(AtomicFileWriter& out);

class VerifiedFiles {
 public:
  static constexpr int64_t kStampMargin = 1'000'000'000;  // 1 s
  static constexpr int64_t kWriterBackdate = 2 * kStampMargin;
  static constexpr uint32_t kEntrySize = 128;

  // `fs` (not owned; null: POSIX) carries the file.
  explicit VerifiedFiles(std::string path, FileSystem* fs = nullptr)
      : path_(std::move(path)), fs_(fs ? fs : FileSystem::posix()) {}

  // Loads the file again when its own identity changed since the last load
  // (another process saved it). Cheap: one stat when nothing changed.
  void refresh();

  // Whether the data file with `identity` is the one checked for segment
  // `id` and found to be `expected` (when known); its checked length and
  // checksum if so.
  std::optional<SegmentDataInfo> trusted_data(SegmentId id, const FileIdentity& identity,
                                              const std::optional<SegmentDataInfo>& expected) const;
  // Whether the index file with `identity` is the one checked for segment
  // `id`, next to the data file `data`; its entry count if so.
  std::optional<uint64_t> trusted_index(SegmentId id, const FileIdentity& data, const FileIdentity& index) const;

  // Records a whole-file check that began at `checked_at_ns`. A data file
  // recorded anew drops the index identity recorded with an older one.
  void record_data(SegmentId id, const FileIdentity& data, const SegmentDataInfo& info, uint64_t checked_at_ns);
  void record_index(SegmentId id, const FileIdentity& data, const FileIdentity& index, uint64_t entries,
                    uint64_t checked_at_ns);
  // Records files this process has just written and published, stamped by
  // stamp_written_file with `stamp_ns`: nothing when the identity shows a
  // write after the stamp. The index only beside the data file recorded.
  void record_written_data(SegmentId id, const FileIdentity& data, const SegmentDataInfo& info, int64_t stamp_ns);
  void record_written_index(SegmentId id, const FileIdentity& data, const FileIdentity& index, uint64_t entries,
                            int64_t stamp_ns);
  void forget(SegmentId id);
  // Keeps only the segments `keep` returns true for.
  template <typename Keep>
  void retain(Keep&& keep) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (keep(it->first)) {
        ++it;
      } else {
        it = entries_.erase(it);
        dirty_ = true;
      }
    }
  }

  // Saves the table when it changed since it was loaded or saved. The
  // caller holds the "write" process lock. Failure is not an error: the
  // files are checked again next time.
  void save_if_changed();

  size_t size() const;

  // Encoding, exposed for tests.
  static std::string encode(const std::map<SegmentId, VerifiedSegment>& entries);
  static Result<std::map<SegmentId, VerifiedSegment>> decode(std::string_view bytes);

 private:
  static bool settled(const FileIdentity& f, uint64_t checked_at_ns, bool written);
  void put_data(SegmentId id, const FileIdentity& data, const SegmentDataInfo& info, uint64_t at_ns, bool written);
  void put_index(SegmentId id, const FileIdentity& data, const FileIdentity& index, uint64_t entries, uint64_t at_ns,
                 bool written);

  const std::string path_;
  FileSystem* const fs_;
  mutable std::mutex mu_;  // leaf: map operations only, never across I/O
  std::map<SegmentId, VerifiedSegment> entries_;
  std::optional<FileIdentity> loaded_from_;
  bool dirty_ = false;
};

}  // namespace zr
