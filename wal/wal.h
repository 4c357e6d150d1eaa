// Wal: the write-ahead log "wal.log" and its checkpoint file "wal.state".
// Each ingest appends one synced frame; each committed flush records a
// checkpoint so that the next open reads only from there; replay and refresh
// read frames back (refresh picks up frames another process appended).
//
// Invariant: the bytes of wal.log from `base` to `tail` are valid frames, and
// every frame this object writes starts exactly at `tail`. Bytes past `tail`
// (a torn frame left by a crash, or a frame whose write or sync failed) are
// cut off before the next frame is written.
//
// Not thread-safe: the engine holds its WAL lock around every call. Only the
// holder of the "write" process lock appends or checkpoints.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/wal_record.h"
#include "wal/wal_format.h"
#include "wal/wal_io.h"

namespace zr {

struct WalRefresh {
  uint64_t last_lsn = 0;            // next_lsn - 1 after the refresh
  std::vector<LsnRecord> records;  // new records with LSN > after_lsn
};

class Wal {
 public:
  // Opens (creating if missing) the log at `path`. `io` is not owned and
  // must outlive the Wal; null means the POSIX default. Fails only when the
  // log cannot be opened for writing; unreadable or damaged content reads as
  // empty or ends at the last valid frame.
  static Result<Wal> open(const std::string& path, WalIo* io = nullptr);

  Wal(Wal&& other) noexcept;
  Wal& operator=(Wal&& other) noexcept;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  ~Wal();

  // Appends one frame holding all `records` (possibly none) at LSN next_lsn
  // and syncs it. Returns the LSN of the last record (for an empty batch, the
  // one LSN it consumed). On any failure nothing is acknowledged: tail and
  // next_lsn stay put and the partial frame is cut off, so the next append
  // writes at the same place with the same LSN.
  Result<uint64_t> append_committed(std::span<const WalRecord> records);

  // Records that every record up to `lsn` is in segments. `lsn` must be the
  // committed tail (next_lsn - 1). On failure the previous state file stays.
  Status checkpoint(uint64_t lsn);

  // Every durable record known to this Wal (up to `tail`) with LSN >
  // after_lsn, in LSN order. Reads from offset 0 only when records older
  // than the checkpoint are wanted. Does not move tail or next_lsn.
  std::vector<LsnRecord> replay_after(uint64_t after_lsn) const;

  // Catches up with frames appended to the file since `tail`.
  WalRefresh refresh_from_disk_after(uint64_t after_lsn);
  uint64_t refresh_from_disk() { return refresh_from_disk_after(UINT64_MAX).last_lsn; }

  const std::string& path() const { return path_; }
  const std::string& state_path() const { return state_path_; }
  uint64_t tail() const { return tail_; }
  uint64_t base() const { return base_; }
  uint64_t checkpoint_lsn() const { return checkpoint_lsn_; }
  uint64_t next_lsn() const { return next_lsn_; }

 private:
  Wal(std::string path, WalIo* io);

  // Makes the file end exactly at `tail` before a frame is written there.
  Status prepare_tail();
  // Cuts a failed frame off again; remembers to retry if that fails too.
  void discard_past_tail();
  void adopt_frames(const ParsedFrames& parsed);

  std::string path_;
  std::string state_path_;
  WalIo* io_;
  int fd_ = -1;
  uint64_t tail_ = 0;
  uint64_t base_ = 0;
  uint64_t checkpoint_lsn_ = 0;
  uint64_t next_lsn_ = 1;
  // Set when bytes of this process's failed append may still lie past tail.
  bool trim_pending_ = false;
};

}  // namespace zr
