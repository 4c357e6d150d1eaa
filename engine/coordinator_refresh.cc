// Catch-up paths: recovery after open and rebuilding the volatile state
// (WriteCoordinator), catching up with the commits and WAL appends of other
// processes (DiskFollower, with the engine's side of it), read pins, and the
// manifest commit shared by every writer.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "util/file_util.h"
#include "engine/coordinator.h"
#include "metadata/metadata_store.h"
#include "util/olog.h"
#include "vector/graph_index.h"

namespace zr {
namespace {

// Reports LSNs that wal.log no longer holds. Those up to the manifest's
// watermark are safe in segments; any above it were acknowledged and are
// gone. When the log is shorter than at its last checkpoint, frames written
// after that checkpoint cannot be counted: say so.
void report_wal_loss(const std::optional<WalLoss>& loss, const std::string& path, uint64_t flushed_through) {
  if (!loss) return;
  const uint64_t unflushed_from = std::max(loss->lost_from, flushed_through + 1);
  const uint64_t unflushed_lost = loss->lost_to >= unflushed_from ? loss->lost_to - unflushed_from + 1 : 0;
  const bool shorter = loss->expected_bytes > loss->log_bytes;
  std::string_view detail =
      shorter ? "wal.log is shorter than at its last checkpoint: records acknowledged after lost_to and not "
                "flushed, if any, are lost as well; new records are numbered after lost_to"
              : "wal.log no longer holds these records; new records are numbered after lost_to";
  olog::log(olog::ERROR, "wal_lost",
            {{"path", path},
             {"lost_from", loss->lost_from},
             {"lost_to", loss->lost_to},
             {"flushed_through", flushed_through},
             {"unflushed_lost", unflushed_lost},
             {"log_bytes", loss->log_bytes},
             {"expected_bytes", loss->expected_bytes},
             {"detail", detail}});
}

}  // namespace

Status WriteCoordinator::recover() {
  ASSIGN_OR_RETURN(ProcessLockGuard process_guard, take_write_process_lock());
  std::lock_guard<std::mutex> write(write_lock_);
  auto start = std::chrono::steady_clock::now();
  olog::log(olog::INFO, "recover_start", {{"version", current_->version()}});

  ManifestLoad loaded = ManifestFile::load(paths_.manifest, *fs_);
  if (loaded.loaded()) {
    current_->replace_from_disk(std::move(loaded.value->manifest));
    std::lock_guard<std::mutex> lock(ids_mu_);
    next_segment_id_ = loaded.value->next_segment_id;
    next_chunk_id_ = loaded.value->next_chunk_id;
  }
  {
    std::lock_guard<std::mutex> lock(wal_mu_);
    wal_->refresh_from_disk();
  }
  repair_segments_locked();
  refresh_metadata_from_disk_locked();
  rebuild_volatile_from_current_locked();

  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  olog::log(olog::INFO, "recover_done",
            {{"segs_scanned", uint64_t{0}},
             {"vectors_reloaded", uint64_t{vector_index_->len()}},
             {"wal_replayed", uint64_t{memtable_len()}},
             {"committed_tail", current_->committed_tail()},
             {"duration_us", static_cast<uint64_t>(us)},
             {"duration_ms", static_cast<uint64_t>(us / 1000)}});
  follower_->remember_disk_stamp();
  return Status::ok();
}

void WriteCoordinator::rebuild_volatile_from_current_locked() {
  memtable_.reset();
  read_models_->reset_locked();
  (void)vector_index_->reload();

  ManifestPtr manifest = current_->manifest();
  expect_segment_files(*manifest);
  bool derived_dirty = false;
  for (const auto& [id, entry] : manifest->segments) {
    if (entry.aux_seq != 0 || entry.chunk) derived_dirty = true;
  }

  std::vector<LsnRecord> replayed;
  uint64_t next_lsn = 0;
  std::optional<WalLoss> loss;
  {
    std::lock_guard<std::mutex> wal_lock(wal_mu_);
    // Records up to the watermark are in segments whatever the log still
    // holds: a new record numbered at or below it would be skipped by reads,
    // flushes and replays.
    wal_->raise_next_lsn(manifest->memtable_watermark);
    loss = wal_->take_loss();
    replayed = wal_->replay_after(manifest->memtable_watermark);
    next_lsn = wal_->next_lsn();
  }
  report_wal_loss(loss, paths_.wal, manifest->memtable_watermark);
  if (!replayed.empty()) {
    read_models_->ensure_all_current_locked();
  }
  publish_durable_locked(std::move(replayed), 0);
  if (next_lsn > 0) raise_committed_tail(next_lsn - 1);
  olog::log(olog::INFO, "recover_lazy_ready",
            {{"segments_deferred", uint64_t{manifest->segments.size()}}, {"derived_dirty", derived_dirty}});
}

// ---- The engine's side of the catch-up.

WalRefresh WriteCoordinator::read_wal_after(uint64_t tail, std::optional<WalLoss>& loss) {
  std::lock_guard<std::mutex> lock(wal_mu_);
  WalRefresh r = wal_->refresh_from_disk_after(tail);
  loss = wal_->take_loss();
  return r;
}

void WriteCoordinator::publish_replayed_locked(std::vector<LsnRecord>&& records, uint64_t after_lsn, uint64_t last) {
  publish_durable_locked(std::move(records), after_lsn);
  raise_committed_tail(last);
}

void WriteCoordinator::adopt_manifest_locked(std::optional<PersistedManifest>&& disk) {
  if (disk) {
    current_->replace_from_disk(std::move(disk->manifest));
    std::lock_guard<std::mutex> lock(ids_mu_);
    next_segment_id_ = disk->next_segment_id;
    next_chunk_id_ = disk->next_chunk_id;
  }
  rebuild_volatile_from_current_locked();
}

// ---- DiskFollower.

void DiskFollower::catch_up_locked() {
  // Graph nodes another process added: this handle's node count and caches
  // are stale, and its next insert would overwrite theirs.
  vector_index_.reload_if_stale();
  ManifestLoad disk = ManifestFile::load(paths_.manifest, *fs_);
  uint64_t tail = current_.committed_tail();
  uint64_t disk_version = disk.loaded() ? disk.value->manifest.version : 0;
  std::optional<WalLoss> loss;
  WalRefresh r = engine_.read_wal_after(tail, loss);
  uint64_t last = r.last_lsn;
  std::vector<LsnRecord> fresh = std::move(r.records);
  report_wal_loss(loss, paths_.wal, current_.memtable_watermark());

  bool metadata_done = false;
  if (current_.version() == disk_version) {
    metadata_.refresh_from_disk();
    metadata_done = true;
    uint64_t disk_watermark = disk.loaded() ? disk.value->manifest.memtable_watermark : 0;
    uint64_t watermark = current_.memtable_watermark();
    if (disk_watermark == watermark) {
      if (last == tail) return;
      if (!fresh.empty()) {
        models_.ensure_trace_rollup_current_locked();
        models_.ensure_filter_attrs_current_locked();
        models_.ensure_segment_scan_indexes_current_locked();
      }
      engine_.publish_replayed_locked(std::move(fresh), watermark, last);
      return;
    }
  }
  // Another process committed a new manifest: adopt it and rebuild; the
  // rebuild replays the new WAL records.
  if (!metadata_done) metadata_.refresh_from_disk();
  engine_.adopt_manifest_locked(std::move(disk.value));
}

DiskFollower::DiskStamp DiskFollower::read_disk_stamp() const {
  DiskStamp d;
  if (Result<struct stat> got = fs_->stat(paths_.manifest)) {
    const struct stat& st = *got;
    d.manifest_ino = st.st_ino;
    d.manifest_size = static_cast<uint64_t>(st.st_size);
    d.manifest_mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec;
  }
  if (Result<struct stat> got = fs_->stat(paths_.metadata)) {
    const struct stat& st = *got;
    d.metadata_ino = st.st_ino;
    d.metadata_size = static_cast<uint64_t>(st.st_size);
    d.metadata_mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec;
  }
  if (Result<struct stat> got = fs_->stat(paths_.wal)) {
    const struct stat& st = *got;
    d.wal_ino = st.st_ino;
    d.wal_size = static_cast<uint64_t>(st.st_size);
    d.wal_mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec;
  }
  if (Result<struct stat> got = fs_->stat(path_join(paths_.vecindex, "nodes"))) {
    const struct stat& st = *got;
    d.vec_nodes_size = static_cast<uint64_t>(st.st_size);
    d.vec_nodes_mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec;
  }
  return d;
}

void DiskFollower::remember_disk_stamp() {
  DiskStamp d = read_disk_stamp();
  std::lock_guard<std::mutex> lock(stamp_mu_);
  last_stamp_ = d;
}

void DiskFollower::catch_up_for_read() {
  if (paths_.dir.empty()) return;
  {
    // Nothing another process writes has changed since this process last
    // caught up or wrote: the catch-up would find nothing.
    DiskStamp now = read_disk_stamp();
    std::lock_guard<std::mutex> lock(stamp_mu_);
    if (last_stamp_ && *last_stamp_ == now) return;
  }
  std::unique_lock<std::mutex> write(write_lock_, std::try_to_lock);
  if (!write.owns_lock()) return;  // a writer of this process is already current
  if (!process_locks_) {
    catch_up_locked();
    return;
  }
  auto guard = process_locks_->try_acquire("write");
  if (!guard.is_ok() || !guard.value().has_value()) return;
  catch_up_locked();
  remember_disk_stamp();
}

void WriteCoordinator::refresh_metadata_from_disk_locked() { metadata_->refresh_from_disk(); }

Result<SnapshotPtr> WriteCoordinator::pin_snapshot() {
  follower_->catch_up_for_read();
  if (!process_locks_) return current_->pin_snapshot();
  // The cross-process pin names the version the read will use. A commit
  // between reading the version and pinning the snapshot pins again, a few
  // times at most: any pin held keeps other processes from reclaiming, so
  // the last attempt is kept whatever its version.
  for (int attempt = 0;; ++attempt) {
    const uint64_t version = current_->version();
    auto pin = process_locks_->pin_version(version);
    if (!pin.is_ok()) return Status::error("Zarnith reader pin failed: " + pin.message());
    SnapshotPtr snapshot = current_->pin_snapshot_with_external_guard(ExternalGuard::hold(std::move(pin).value()));
    if (snapshot->version() == version || attempt == 2) return snapshot;
  }
}

Status WriteCoordinator::commit_and_persist(Manifest next) {
  current_->commit(std::move(next));
  Status saved = save_manifest();
  (void)vector_index_->flush();
  return saved;
}

Status WriteCoordinator::save_manifest() {
  if (paths_.dir.empty()) return Status::ok();
  PersistedManifest stored;
  stored.manifest = *current_->manifest();
  {
    std::lock_guard<std::mutex> lock(ids_mu_);
    stored.next_segment_id = next_segment_id_;
    stored.next_chunk_id = next_chunk_id_;
  }
  Status st = ManifestFile::save(paths_.manifest, stored, *fs_);
  manifest_unsaved_ = !st.is_ok();
  if (!st.is_ok()) olog::log(olog::ERROR, "manifest_save_failed", {{"error", st.message()}});
  return st;
}

}  // namespace zr
