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
// LSNs are never reused: when wal.log was deleted, cut short or replaced by
// an older copy, the next LSN still follows the highest one the state file
// (or the caller, from the manifest) knows was assigned, and the missing
// range is kept for the caller to report. The first frame written after such
// a loss carries the higher LSN in its own header; the file format is
// unchanged.
//
// Not thread-safe: the engine holds its WAL lock around every call. Only the
// holder of the "write" process lock appends or checkpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"
#include "core/wal_record.h"
#include "wal/wal_format.h"
#include "util/file_system.h"

namespace zr {

struct WalRefresh {
  uint64_t last_lsn = 0;            // next_lsn - 1 after the refresh
  std::vector<LsnRecord> records;  // new records with LSN > after_lsn
};

// LSNs that were assigned but are no longer in wal.log.
struct WalLoss {
  uint64_t lost_from = 0;       // first LSN the log no longer holds
  uint64_t lost_to = 0;         // highest LSN known to have been assigned
  uint64_t log_bytes = 0;       // length of the log when the loss was found
  uint64_t expected_bytes = 0;  // length the log had at least, when known (else 0)
};

class Wal {
 public:
  // Opens (creating if missing) the log at `path`. `fs` is not owned and
  // must outlive the Wal; null means the POSIX default. A log that did not
  // exist is made durable (its directory synced) before this returns. Fails only when the
  // log cannot be opened for writing; unreadable or damaged content reads as
  // empty or ends at the last valid frame.
  static Result<Wal> open(const std::string& path, FileSystem* fs = nullptr);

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

  // LSNs up to `seen_lsn` are taken (the manifest's watermark): the next
  // record gets a higher one. Raising past the log's own frames means the
  // log lost them; that is noted as a loss.
  void raise_next_lsn(uint64_t seen_lsn);
  // The LSNs found missing since the last call, if any.
  std::optional<WalLoss> take_loss() { return std::exchange(loss_, std::nullopt); }

  const std::string& path() const { return path_; }
  const std::string& state_path() const { return state_path_; }
  uint64_t tail() const { return tail_; }
  uint64_t base() const { return base_; }
  uint64_t checkpoint_lsn() const { return checkpoint_lsn_; }
  uint64_t next_lsn() const { return next_lsn_; }

 private:
  Wal(std::string path, FileSystem* fs);

  // Makes the file end exactly at `tail` before a frame is written there.
  Status prepare_tail();
  // Cuts a failed frame off again; remembers to retry if that fails too.
  void discard_past_tail();
  // Takes the frames parsed from `tail` onward.
  void adopt_frames(const ParsedFrames& parsed);
  // Keeps next_lsn above `seen_lsn`, noting the gap as lost.
  void keep_lsns_above(uint64_t seen_lsn, uint64_t log_bytes, uint64_t expected_bytes);
  // Reopens the file when wal.log is no longer the file held open (deleted or
  // replaced by another). Returns true when it did.
  bool reopen_if_replaced();
  // False when the frame this Wal last read or wrote is no longer where it
  // was: the log was cut and written again past it by someone else.
  bool last_frame_still_there() const;
  Status write_state(const WalState& state);

  std::string path_;
  std::string state_path_;
  FileSystem* fs_;
  ScopedFd fd_;
  uint64_t tail_ = 0;
  uint64_t base_ = 0;
  uint64_t checkpoint_lsn_ = 0;
  uint64_t next_lsn_ = 1;
  // Set when bytes of this process's failed append may still lie past tail.
  bool trim_pending_ = false;
  // Where the last frame known to this Wal starts and its LSN (offset
  // UINT64_MAX: none known).
  uint64_t last_frame_at_ = UINT64_MAX;
  uint64_t last_frame_lsn_ = 0;
  // Set when wal.state may describe a longer, lost log: it is rewritten to
  // describe this one before the log grows (else a later open would start
  // reading inside a new frame, at the old base).
  bool state_rewrite_pending_ = false;
  std::optional<WalLoss> loss_;
};

}  // namespace zr
