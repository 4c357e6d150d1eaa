// WriteCoordinator write path: ingest, making durable records visible, the
// memtable flush into a new segment and the other writes of the directory.
#include <algorithm>
#include <limits>
#include <optional>

#include "util/run_beside.h"
#include "engine/coordinator.h"
#include "util/olog.h"
#include "segstore/segment_store.h"
#include "text/env_budget.h"
#include "vector/graph_index.h"

namespace zr {

Result<ProcessLockGuard> WriteCoordinator::take_write_process_lock() {
  auto guard = process_locks_->acquire("write");
  if (!guard.is_ok()) return AbortError::make("write", guard.message());
  return guard;
}

void WriteCoordinator::raise_committed_tail(uint64_t lsn) { current_->raise_committed_tail(lsn); }

namespace {

// The rows as records, LSNs dropped, followed by copies of `batch`; a long
// list is copied by two threads, each filling its half.
std::vector<WalRecord> copy_records(const std::vector<const MemRow*>& rows, std::span<const WalRecord> batch) {
  std::vector<WalRecord> records(rows.size() + batch.size());
  auto copy = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      records[i] = i < rows.size() ? rows[i]->to_record() : batch[i - rows.size()];
    }
  };
  const size_t half = records.size() / 2;
  run_beside(
      records.size() >= WriteCoordinator::kParallelIndexMin, [&] { copy(half, records.size()); },
      [&] { copy(0, half); });
  return records;
}

}  // namespace

void WriteCoordinator::publish_durable_locked(std::vector<WalRecord>&& records, std::span<const uint64_t> lsns,
                                              const std::function<void()>& also) {
  // The read models first, without the memtable's mutex: readers bound memtable
  // reads by the committed tail, which the caller raises only after this
  // returns, so no reader sees a row that some model still lacks.
  read_models_->index_records(records, also);
  // The memtable's mutex is held only to link the rows in.
  memtable_.append(std::move(records), lsns);
}

void WriteCoordinator::publish_durable_locked(std::vector<LsnRecord>&& records, uint64_t after_lsn) {
  std::vector<WalRecord> kept;
  std::vector<uint64_t> lsns;
  kept.reserve(records.size());
  lsns.reserve(records.size());
  for (auto& [lsn, record] : records) {
    if (lsn <= after_lsn) continue;
    kept.push_back(std::move(record));
    lsns.push_back(lsn);
  }
  records.clear();
  publish_durable_locked(std::move(kept), lsns);
}

Result<uint64_t> WriteCoordinator::ingest(std::vector<WalRecord> records) {
  ASSIGN_OR_RETURN(ProcessLockGuard process_guard, take_write_process_lock());
  std::lock_guard<std::mutex> write(write_lock_);
  follower_->catch_up_locked();
  read_models_->ensure_all_current_locked();

  uint64_t first = 0;
  uint64_t last = 0;
  {
    std::lock_guard<std::mutex> wal_lock(wal_mu_);
    first = wal_->next_lsn();
    // The frame is made durable before any row becomes visible or indexed,
    // so a failed append leaves nothing behind and is never acknowledged.
    auto appended = wal_->append_committed(records);
    if (!appended.is_ok()) {
      olog::log(olog::ERROR, "wal_append_failed", {{"error", appended.message()}});
      return appended.status();
    }
    last = appended.value();
  }
  // No other writer runs while write_lock_ is held, so the LSNs the frame
  // took stay this batch's after wal_mu_ is released.
  std::vector<uint64_t> lsns(records.size());
  for (size_t i = 0; i < lsns.size(); ++i) lsns[i] = first + i;

  // A batch that brings the memtable to the threshold flushes it within this
  // call. The segment (old rows and this batch) is written on this thread
  // once the filter and rollup are fed, while the text is still indexed on
  // the other; it is committed only after the rows are visible.
  std::optional<FlushPlan> flush;
  Status written;
  if (memtable_.writer_view().size() + records.size() >= kFlushThreshold) flush = plan_flush_locked(records, last);
  publish_durable_locked(std::move(records), lsns, [this, &flush, &written] {
    if (flush) written = write_flush_segment(*flush);
  });
  raise_committed_tail(last);

  if (flush) {
    Status flushed = written.is_ok() ? commit_flush_locked(*flush) : written;
    if (!flushed.is_ok()) {
      // The batch is durable in the WAL; the rows stay in the memtable and
      // the next flush tries again.
      olog::log(olog::ERROR, "flush_failed", {{"error", flushed.message()}});
    }
  }
  advance_part_merges_locked();
  olog::log(olog::DEBUG, "ingest", {{"lsn", first}, {"count", last - first + 1}, {"tail", last}});
  follower_->remember_disk_stamp();
  return last;
}

Status WriteCoordinator::run_write_locked(const std::function<void()>& change) {
  ASSIGN_OR_RETURN(ProcessLockGuard process_guard, take_write_process_lock());
  std::lock_guard<std::mutex> write(write_lock_);
  follower_->catch_up_locked();
  change();
  follower_->remember_disk_stamp();
  return Status::ok();
}

bool WriteCoordinator::try_run_under_write_lock(const std::function<void()>& f) {
  std::unique_lock<std::mutex> write(write_lock_, std::try_to_lock);
  if (!write.owns_lock()) return false;
  f();
  return true;
}

Status WriteCoordinator::run_caught_up(const std::function<void()>& f) {
  std::optional<ProcessLockGuard> guard;
  if (process_locks_) {
    auto g = process_locks_->acquire("write");
    if (!g.is_ok()) return Status::error(g.message());
    guard = std::move(g).value();
  }
  std::lock_guard<std::mutex> write(write_lock_);
  follower_->catch_up_locked();
  f();
  return Status::ok();
}

Status WriteCoordinator::change_vector_index(const std::function<void(GraphIndex&)>& change) {
  return run_write_locked([&] { change(*vector_index_); });
}

void WriteCoordinator::advance_part_merges_locked() { read_models_->advance_part_merges_locked(); }

void WriteCoordinator::persist_read_model_parts() {
  read_models_->persist_parts();
  unsaved_part_records_ = 0;
}

Status WriteCoordinator::flush_memtable() {
  ASSIGN_OR_RETURN(ProcessLockGuard process_guard, take_write_process_lock());
  std::lock_guard<std::mutex> write(write_lock_);
  follower_->catch_up_locked();
  size_t rows = memtable_len();
  uint64_t old_version = current_->version();
  Status st = flush_memtable_locked();
  if (st.is_ok()) {
    persist_read_model_parts();
  }
  olog::log(olog::INFO, "flush", {{"seg", old_version}, {"rows", rows}, {"version", current_->version()}});
  follower_->remember_disk_stamp();
  return st;
}

Status WriteCoordinator::flush_memtable_locked() {
  // Nothing to write, but a manifest whose save failed is saved now: a flush
  // reports success only once the segments it published are on disk.
  if (memtable_.writer_view().size() == 0) return manifest_unsaved_ ? save_manifest() : Status::ok();
  FlushPlan plan = plan_flush_locked({}, 0);
  RETURN_IF_ERROR(write_flush_segment(plan));
  return commit_flush_locked(plan);
}

WriteCoordinator::FlushPlan WriteCoordinator::plan_flush_locked(std::span<const WalRecord> batch, uint64_t last) {
  // Rows at or below the watermark are already in a segment and only stay
  // for pinned readers: they are not written again. Only writers change the
  // memtable, and they hold write_lock_ as this caller does, so the rows are
  // read without the memtable's mutex: readers are not held up by the copy.
  FlushPlan plan;
  plan.watermark = current_->memtable_watermark();
  std::vector<const MemRow*> rows;
  for (const MemRow& row : memtable_.writer_view().read_range(plan.watermark, std::numeric_limits<uint64_t>::max())) {
    rows.push_back(&row);
  }
  plan.newest = batch.empty() ? memtable_.writer_view().newest_lsn().value_or(0) : last;
  plan.records = copy_records(rows, batch);
  return plan;
}

Status WriteCoordinator::write_flush_segment(FlushPlan& plan) {
  if (plan.records.empty()) return Status::ok();
  plan.id = alloc_segment_id();
  Result<SegmentDataInfo> written = segments_->flush_to_segment(plan.id, plan.records);
  if (!written.is_ok()) {
    // No data file was published: nothing is committed, checkpointed or
    // evicted; the rows stay in the memtable and in the WAL.
    olog::log(olog::ERROR, "segment_write_failed", {{"segment", plan.id}, {"error", written.message()}});
    return written.status();
  }
  plan.data_len = written->len;
  plan.data_crc = written->crc;
  return Status::ok();
}

Status WriteCoordinator::commit_flush_locked(FlushPlan& plan) {
  if (plan.records.empty()) {
    memtable_.evict_up_to(current_->min_retained_watermark());
    return Status::ok();
  }
  const std::vector<WalRecord>& records = plan.records;
  const SegmentId id = plan.id;
  const uint64_t watermark = plan.watermark;
  const uint64_t newest = plan.newest;

  std::vector<SpanKey> keys;
  keys.reserve(records.size());
  int64_t min_ts = std::numeric_limits<int64_t>::max();
  int64_t max_ts = std::numeric_limits<int64_t>::min();
  for (const WalRecord& r : records) {
    keys.push_back(r.key());
    min_ts = std::min(min_ts, r.ts);
    max_ts = std::max(max_ts, r.ts);
  }
  key_blooms_->install(id, KeyBloom::build(keys));

  Manifest next = current_->cow_next();
  next.memtable_watermark = newest;
  SegmentEntry entry;
  entry.id = id;
  entry.level = 0;
  entry.min_ts = static_cast<uint64_t>(min_ts);
  entry.max_ts = static_cast<uint64_t>(max_ts);
  // The rows are exactly the WAL records above the old watermark up to
  // `newest`, in LSN order: what recovery needs to write the file again.
  entry.origin = SegmentOrigin{watermark + 1, newest, plan.data_len, plan.data_crc};
  next.segments.insert_or_assign(id, std::move(entry));
  const Status saved = commit_and_persist(std::move(next));

  if (saved.is_ok()) {
    std::lock_guard<std::mutex> lock(wal_mu_);
    Status cp = wal_->checkpoint(newest);
    if (!cp.is_ok()) olog::log(olog::WARN, "wal_checkpoint_save_failed", {{"error", cp.message()}});
  }
  // The segment's key bloom is saved as soon as the manifest naming it is
  // durable (never before: an id is reused only if its commit was lost).
  if (saved.is_ok()) read_models_->persist_seg_key_bloom_segments();
  // ---- Read-model parts: the text index, the filter and the rollup hold
  // in memory exactly the records of the segments written since their last
  // parts (everything before is in part files). Once those reach
  // ZR_PART_MIN_RECORDS, each is saved as a new part (a save costs the new
  // data), with the key blooms; a host flush saves them whatever their size.
  // After a crash the parts match an older manifest and only the newer
  // segments are indexed again: at most that many records.
  if (saved.is_ok()) {
    unsaved_part_records_ += records.size();
    if (unsaved_part_records_ >= part_min_records()) persist_read_model_parts();
  }
  // ---- End of read-model parts.
  // Without a saved manifest the WAL keeps the rows: a restart replays them
  // from the last saved watermark. The rows are in a published segment of the
  // in-memory manifest, so this process may still evict them. The failure is
  // still the flush's: the segment is not yet durable as such, and the next
  // flush saves the manifest again.
  uint64_t keep_from = current_->min_retained_watermark();
  memtable_.evict_up_to(keep_from);
  return saved;
}

}  // namespace zr
