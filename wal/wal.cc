// Wal: open, append, checkpoint, replay and refresh of the framed log.
#include "wal/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "core/file_util.h"
#include "wal/bytes.h"

namespace zr {
namespace {

std::string with_extension(const std::string& path, const char* ext) {
  return std::filesystem::path(path).replace_extension(ext).string();
}

}  // namespace

Wal::Wal(std::string path, WalIo* io)
    : path_(std::move(path)), state_path_(with_extension(path_, "state")), io_(io ? io : WalIo::posix()) {}

Wal::Wal(Wal&& o) noexcept
    : path_(std::move(o.path_)),
      state_path_(std::move(o.state_path_)),
      io_(o.io_),
      fd_(std::exchange(o.fd_, -1)),
      tail_(o.tail_),
      base_(o.base_),
      checkpoint_lsn_(o.checkpoint_lsn_),
      next_lsn_(o.next_lsn_),
      trim_pending_(o.trim_pending_) {}

Wal& Wal::operator=(Wal&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    state_path_ = std::move(o.state_path_);
    io_ = o.io_;
    fd_ = std::exchange(o.fd_, -1);
    tail_ = o.tail_;
    base_ = o.base_;
    checkpoint_lsn_ = o.checkpoint_lsn_;
    next_lsn_ = o.next_lsn_;
    trim_pending_ = o.trim_pending_;
  }
  return *this;
}

Wal::~Wal() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Wal> Wal::open(const std::string& path, WalIo* io) {
  Wal w(path, io);
  const uint64_t file_len = file_length_or_zero(path);
  uint64_t start = 0;
  // A state whose base lies beyond the end of the log describes some other
  // log: read everything from the start instead.
  if (auto state = load_wal_state(w.state_path_); state && state->base <= file_len) {
    start = state->base;
    w.checkpoint_lsn_ = state->checkpoint_lsn;
    w.next_lsn_ = std::max<uint64_t>(state->next_lsn, 1);
  }
  w.base_ = start;
  w.tail_ = start;
  w.adopt_frames(parse_frames_with_consumed(read_file_from(path, start)));
  // Read and write, no O_APPEND: frames are written at `tail`, which a torn
  // frame left by a crash may lie before the end of the file.
  w.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (w.fd_ < 0) return Status::error(os_error("open", path));
  return w;
}

void Wal::adopt_frames(const ParsedFrames& parsed) {
  tail_ = saturating_add(tail_, parsed.consumed);
  if (!parsed.frames.empty()) next_lsn_ = lsn_after(parsed.frames.back());
}

Status Wal::prepare_tail() {
  if (trim_pending_) {
    RETURN_IF_ERROR(io_->truncate(fd_, tail_, path_));
    trim_pending_ = false;
    return Status::ok();
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Status::error(os_error("stat", path_));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == tail_) return Status::ok();
  if (size < tail_) {
    return Status::error("WAL " + path_ + " is shorter (" + std::to_string(size) + " bytes) than its tail " +
                         std::to_string(tail_) + "; refresh before appending");
  }
  // Bytes past the tail. Complete frames there were written by another
  // process this Wal has not caught up with and must not be destroyed;
  // anything else is a torn frame, which is cut off.
  const std::string header = read_file_from(path_, tail_, saturating_add(tail_, kFrameHeaderLen));
  const uint64_t first_frame_len =
      header.size() == kFrameHeaderLen ? kFrameOverhead + load_u32(header.data() + 8) : header.size();
  const std::string first = read_file_from(path_, tail_, saturating_add(tail_, first_frame_len));
  if (!parse_frames_with_consumed(first).frames.empty()) {
    return Status::error("WAL " + path_ + " holds frames past this process's tail; refresh before appending");
  }
  return io_->truncate(fd_, tail_, path_);
}

void Wal::discard_past_tail() { trim_pending_ = !io_->truncate(fd_, tail_, path_).is_ok(); }

Result<uint64_t> Wal::append_committed(std::span<const WalRecord> records) {
  std::string frame;
  if (!encode_frame_into(next_lsn_, records, frame)) {
    return Status::error("WAL append failed: batch of " + std::to_string(records.size()) +
                         " records exceeds the 4 GiB frame limit");
  }
  if (Status st = prepare_tail(); !st.is_ok()) return Status::error("WAL append failed: " + st.message());
  Status st = io_->write_at(fd_, frame, tail_, path_);
  if (st.is_ok()) st = io_->sync(fd_, path_);
  if (!st.is_ok()) {
    // Not durable, so not acknowledged: the frame must not stay in front of
    // the next one.
    discard_past_tail();
    return Status::error("WAL append failed: " + st.message());
  }
  tail_ = saturating_add(tail_, frame.size());
  next_lsn_ = saturating_add(next_lsn_, records.empty() ? 1 : records.size());
  return next_lsn_ - 1;
}

Status Wal::checkpoint(uint64_t lsn) {
  if (lsn != next_lsn_ - 1) return Status::error("WAL checkpoint must match committed tail");
  const std::string bytes = encode_wal_state(WalState{tail_, lsn, next_lsn_});
  const std::string tmp = with_extension(path_, "state.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::error(os_error("create", tmp));
  Status st = io_->write_at(fd, bytes, 0, tmp);
  if (st.is_ok()) st = io_->sync(fd, tmp);
  if (::close(fd) != 0 && st.is_ok()) st = Status::error(os_error("close", tmp));
  if (st.is_ok()) st = io_->rename(tmp, state_path_);
  if (!st.is_ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The directory entry is not synced: losing the rename in a crash only
  // leaves the previous, still valid, state in force.
  base_ = tail_;
  checkpoint_lsn_ = lsn;
  return Status::ok();
}

std::vector<LsnRecord> Wal::replay_after(uint64_t after_lsn) const {
  if (after_lsn >= next_lsn_ - 1) return {};
  const uint64_t start = after_lsn < checkpoint_lsn_ ? 0 : base_;
  if (start >= tail_) return {};
  ParsedFrames parsed = parse_frames_with_consumed(read_file_from(path_, start, tail_));
  return collect_after(std::move(parsed.frames), after_lsn);
}

WalRefresh Wal::refresh_from_disk_after(uint64_t after_lsn) {
  const uint64_t len = file_length_or_zero(path_);
  if (len == tail_) return WalRefresh{next_lsn_ - 1, {}};
  ParsedFrames parsed;
  if (len > tail_) {
    parsed = parse_frames_with_consumed(read_file_from(path_, tail_));
    adopt_frames(parsed);
  } else {
    // The file is shorter than this process believes: start over from 0.
    parsed = parse_frames_with_consumed(read_file_from(path_, 0));
    tail_ = parsed.consumed;
    next_lsn_ = parsed.frames.empty() ? 1 : lsn_after(parsed.frames.back());
  }
  // Whatever lay past the old tail is now either adopted or another
  // writer's; a pending cut of our own failed frame no longer applies.
  if (parsed.consumed > 0) trim_pending_ = false;
  return WalRefresh{next_lsn_ - 1, collect_after(std::move(parsed.frames), after_lsn)};
}

}  // namespace zr
