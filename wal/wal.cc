// Wal: open, append, checkpoint, replay and refresh of the framed log.
#include "wal/wal.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "util/bytes.h"

namespace zr {
namespace {

std::string with_extension(const std::string& path, const char* ext) {
  return std::filesystem::path(path).replace_extension(ext).string();
}

// True when `path` still names the file open as `fd`; fills `held` with the
// open file's status.
bool path_names_fd(FileSystem& fs, const std::string& path, const ScopedFd& fd, struct stat& held) {
  if (!fd.valid()) return false;
  Result<struct stat> open_st = fs.fstat(fd.get(), path);
  Result<struct stat> named = fs.stat(path);
  if (!open_st || !named) return false;
  held = *open_st;
  return held.st_dev == named->st_dev && held.st_ino == named->st_ino;
}

}  // namespace

Wal::Wal(std::string path, FileSystem* fs)
    : path_(std::move(path)), state_path_(with_extension(path_, "state")), fs_(fs ? fs : FileSystem::posix()) {}

Wal::Wal(Wal&& o) noexcept
    : path_(std::move(o.path_)),
      state_path_(std::move(o.state_path_)),
      fs_(o.fs_),
      fd_(std::move(o.fd_)),
      tail_(o.tail_),
      base_(o.base_),
      checkpoint_lsn_(o.checkpoint_lsn_),
      next_lsn_(o.next_lsn_),
      trim_pending_(o.trim_pending_),
      last_frame_at_(o.last_frame_at_),
      last_frame_lsn_(o.last_frame_lsn_),
      state_rewrite_pending_(o.state_rewrite_pending_),
      loss_(std::move(o.loss_)) {}

Wal& Wal::operator=(Wal&& o) noexcept {
  if (this != &o) {
    path_ = std::move(o.path_);
    state_path_ = std::move(o.state_path_);
    fs_ = o.fs_;
    fd_ = std::move(o.fd_);
    tail_ = o.tail_;
    base_ = o.base_;
    checkpoint_lsn_ = o.checkpoint_lsn_;
    next_lsn_ = o.next_lsn_;
    trim_pending_ = o.trim_pending_;
    last_frame_at_ = o.last_frame_at_;
    last_frame_lsn_ = o.last_frame_lsn_;
    state_rewrite_pending_ = o.state_rewrite_pending_;
    loss_ = std::move(o.loss_);
  }
  return *this;
}

Wal::~Wal() = default;

Result<Wal> Wal::open(const std::string& path, FileSystem* fs) {
  Wal w(path, fs);
  const bool existed = file_exists(*w.fs_, path);
  const uint64_t file_len = file_length_or_zero(*w.fs_, path);
  uint64_t start = 0;
  auto state = load_wal_state(w.state_path_, *w.fs_);
  // A state whose base lies beyond the end of the log describes a longer
  // log than this one (it was cut, deleted or replaced by an older copy):
  // read everything from the start instead.
  const bool log_lost_bytes = state && state->base > file_len;
  if (state && !log_lost_bytes) {
    start = state->base;
    w.checkpoint_lsn_ = state->checkpoint_lsn;
    w.next_lsn_ = std::max<uint64_t>(state->next_lsn, 1);
  }
  w.base_ = start;
  w.tail_ = start;
  w.adopt_frames(parse_frames_with_consumed(read_file_range(*w.fs_, path, start)));
  if (log_lost_bytes) {
    // Every LSN below the state's next_lsn was handed out once; none is
    // handed out again.
    w.keep_lsns_above(std::max<uint64_t>(state->next_lsn, 1) - 1, file_len, state->base);
    w.state_rewrite_pending_ = true;
  }
  // Read and write, no O_APPEND: frames are written at `tail`, which a torn
  // frame left by a crash may lie before the end of the file.
  ASSIGN_OR_RETURN(w.fd_, w.fs_->open(path, OpenMode::kReadWrite));
  // A frame acknowledged in a log whose directory entry a crash can take
  // away would be lost with it.
  if (!existed) RETURN_IF_ERROR(w.fs_->sync_dir(parent_dir(path)));
  return w;
}

void Wal::adopt_frames(const ParsedFrames& parsed) {
  if (!parsed.frames.empty()) {
    next_lsn_ = lsn_after(parsed.frames.back());
    last_frame_at_ = saturating_add(tail_, parsed.last_offset);
    last_frame_lsn_ = parsed.frames.back().first_lsn;
  }
  tail_ = saturating_add(tail_, parsed.consumed);
}

bool Wal::last_frame_still_there() const {
  if (last_frame_at_ == UINT64_MAX) return true;
  char lsn[8];
  return pread_exact(*fs_, fd_.get(), lsn, sizeof lsn, last_frame_at_, path_).is_ok() &&
         load_u64(lsn) == last_frame_lsn_;
}

void Wal::keep_lsns_above(uint64_t seen_lsn, uint64_t log_bytes, uint64_t expected_bytes) {
  if (seen_lsn < next_lsn_) return;
  WalLoss found{next_lsn_, seen_lsn, log_bytes, expected_bytes};
  if (loss_) {
    found.lost_from = std::min(found.lost_from, loss_->lost_from);
    found.lost_to = std::max(found.lost_to, loss_->lost_to);
    found.expected_bytes = std::max(found.expected_bytes, loss_->expected_bytes);
  }
  loss_ = found;
  next_lsn_ = saturating_add(seen_lsn, 1);
  state_rewrite_pending_ = true;
}

void Wal::raise_next_lsn(uint64_t seen_lsn) { keep_lsns_above(seen_lsn, tail_, 0); }

bool Wal::reopen_if_replaced() {
  struct stat held;
  if (path_names_fd(*fs_, path_, fd_, held)) return false;
  Result<ScopedFd> fd = fs_->open(path_, OpenMode::kReadWrite);
  if (!fd) return false;  // keep the old descriptor; the append reports the mismatch
  fd_ = std::move(fd).value();
  trim_pending_ = false;  // a failed frame of ours lay in the old file
  return true;
}

Status Wal::write_state(const WalState& state) {
  const std::string bytes = encode_wal_state(state);
  // The directory is synced too: a rewrite after a lost log must not come
  // undone in a crash once the log has grown past the old state's base.
  return write_file_atomic(*fs_, state_path_, bytes, with_extension(path_, "state.tmp"));
}

Status Wal::prepare_tail() {
  struct stat held;
  if (!path_names_fd(*fs_, path_, fd_, held)) {
    return Status::error("WAL " + path_ + " was deleted or replaced; refresh before appending");
  }
  if (state_rewrite_pending_) {
    // The state file may still name a base inside the lost, longer log. It
    // must describe this log before the log can grow past that base: read
    // it from the start, and keep the LSN floor.
    RETURN_IF_ERROR(write_state(WalState{0, 0, next_lsn_}));
    base_ = 0;
    checkpoint_lsn_ = 0;
    state_rewrite_pending_ = false;
  }
  if (trim_pending_) {
    RETURN_IF_ERROR(fs_->truncate(fd_.get(), tail_, path_));
    trim_pending_ = false;
    return Status::ok();
  }
  const uint64_t size = static_cast<uint64_t>(held.st_size);
  if (size == tail_) return Status::ok();
  if (size < tail_) {
    return Status::error("WAL " + path_ + " is shorter (" + std::to_string(size) + " bytes) than its tail " +
                         std::to_string(tail_) + "; refresh before appending");
  }
  // Bytes past the tail. Complete frames there were written by another
  // process this Wal has not caught up with and must not be destroyed;
  // anything else is a torn frame, which is cut off.
  const std::string header = read_file_range(*fs_, path_, tail_, saturating_add(tail_, kFrameHeaderLen));
  const uint64_t first_frame_len =
      header.size() == kFrameHeaderLen ? kFrameOverhead + load_u32(header.data() + 8) : header.size();
  const std::string first = read_file_range(*fs_, path_, tail_, saturating_add(tail_, first_frame_len));
  if (!parse_frames_with_consumed(first).frames.empty()) {
    return Status::error("WAL " + path_ + " holds frames past this process's tail; refresh before appending");
  }
  return fs_->truncate(fd_.get(), tail_, path_);
}

void Wal::discard_past_tail() { trim_pending_ = !fs_->truncate(fd_.get(), tail_, path_).is_ok(); }

Result<uint64_t> Wal::append_committed(std::span<const WalRecord> records) {
  std::string frame;
  if (!encode_frame_into(next_lsn_, records, frame)) {
    return Status::error("WAL append failed: batch of " + std::to_string(records.size()) +
                         " records exceeds the 4 GiB frame limit");
  }
  if (Status st = prepare_tail(); !st.is_ok()) return Status::error("WAL append failed: " + st.message());
  Status st = fs_->pwrite(fd_.get(), frame, tail_, path_);
  if (st.is_ok()) st = fs_->sync(fd_.get(), path_);
  if (!st.is_ok()) {
    // Not durable, so not acknowledged: the frame must not stay in front of
    // the next one.
    discard_past_tail();
    return Status::error("WAL append failed: " + st.message());
  }
  last_frame_at_ = tail_;
  last_frame_lsn_ = next_lsn_;
  tail_ = saturating_add(tail_, frame.size());
  next_lsn_ = saturating_add(next_lsn_, records.empty() ? 1 : records.size());
  return next_lsn_ - 1;
}

Status Wal::checkpoint(uint64_t lsn) {
  if (lsn != next_lsn_ - 1) return Status::error("WAL checkpoint must match committed tail");
  RETURN_IF_ERROR(write_state(WalState{tail_, lsn, next_lsn_}));
  base_ = tail_;
  checkpoint_lsn_ = lsn;
  state_rewrite_pending_ = false;
  return Status::ok();
}

std::vector<LsnRecord> Wal::replay_after(uint64_t after_lsn) const {
  if (after_lsn >= next_lsn_ - 1) return {};
  const uint64_t start = after_lsn < checkpoint_lsn_ ? 0 : base_;
  if (start >= tail_) return {};
  ParsedFrames parsed = parse_frames_with_consumed(read_file_range(*fs_, path_, start, tail_));
  return collect_after(std::move(parsed.frames), after_lsn);
}

WalRefresh Wal::refresh_from_disk_after(uint64_t after_lsn) {
  // Another file under the name, or the same file cut and written again
  // (possibly back to the same length): both are read from the start.
  const bool restarted = reopen_if_replaced() || !last_frame_still_there();
  const uint64_t len = file_length_or_zero(*fs_, path_);
  if (!restarted && len == tail_) return WalRefresh{next_lsn_ - 1, {}};
  ParsedFrames parsed;
  if (!restarted && len > tail_) {
    parsed = parse_frames_with_consumed(read_file_range(*fs_, path_, tail_));
    adopt_frames(parsed);
  } else {
    // The file is shorter than this process believes, or was restarted:
    // start over from 0. LSNs this process has seen are not
    // handed out again; another writer that restarted the log already
    // continued above them.
    const uint64_t seen = next_lsn_ - 1;
    const uint64_t old_tail = tail_;
    parsed = parse_frames_with_consumed(read_file_range(*fs_, path_, 0));
    tail_ = 0;
    base_ = 0;
    next_lsn_ = 1;
    last_frame_at_ = UINT64_MAX;
    adopt_frames(parsed);
    keep_lsns_above(seen, len, old_tail);
    state_rewrite_pending_ = true;
  }
  // Whatever lay past the old tail is now either adopted or another
  // writer's; a pending cut of our own failed frame no longer applies.
  if (parsed.consumed > 0) trim_pending_ = false;
  return WalRefresh{next_lsn_ - 1, collect_after(std::move(parsed.frames), after_lsn)};
}

}  // namespace zr
