// WriteCoordinator: the engine proper. One object per opened data directory,
// shared by reference counting between the host object, the route API and
// every call in flight. It opens and recovers the directory, ingests
// batches, flushes the memtable into segments, commits manifest versions,
// hands out segment and chunk ids and read pins, and owns every other
// engine object, each given only the references it needs:
//   DiskFollower  (engine/disk_follower.h)  catch-up with other processes
//   ReadModels    (engine/read_models.h)    text, filter, rollup, session indexes
//   KeyBlooms     (engine/key_blooms.h)     per-segment key blooms
//   SpanReader    (engine/span_reader.h)    every span read, listing, search
//   EngineMetadata (engine/engine_metadata.h) annotations and dataset links
// Route handlers see it only as EngineAccess (engine/engine_access.h).
//
// Locks, outermost first, as the code takes them:
//   process lock "write" -> write_lock_ -> (catch-up) -> wal_mu_, released
//   before the memtable's mutex is taken. The write lock is held by every
//   change: ingest, flush, recovery, the catch-up, metadata and vector
//   writes, and read models or blooms made current through the WriteGate
//   (KeyBlooms takes its migration mutex before the gate). wal_mu_ guards
//   the WAL object only. Every other mutex is a leaf taken alone: the
//   memtable's (LiveMemTable), ids_mu_, dead_mu_, gc_mu_, each read model's
//   and the ready flags' (ReadModels), the blooms' (KeyBlooms), the disk
//   stamp's (DiskFollower), the listing memo's (SpanReader). Readers never
//   wait for the write lock (the read-side catch-up only tries it, then
//   process lock "write"): they pin a manifest snapshot and take the
//   memtable's mutex only to copy rows.
//
// Making a batch visible (ingest, and records another process wrote), all
// under write_lock_: (1) the WAL frame is appended and synced under wal_mu_,
// which is then released; (2) the read models take the records, each under
// its own leaf lock and with the memtable's mutex free (the text on a worker
// thread joined before the call returns); (3) the rows are linked into the
// memtable under its mutex, held for nothing else; (4) the committed tail is
// raised. Readers bound memtable reads by the committed tail, so a row is
// visible only once every model holds it; a model may show a batch a moment
// before its rows, never after. A batch whose frame failed to append reaches
// no model and no row. The memtable is changed only under write_lock_, so a
// writer reads it without the memtable's mutex (the flush copies rows so).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"
#include "core/wal_record.h"
#include "engine/abort_error.h"
#include "engine/disk_follower.h"
#include "engine/engine_access.h"
#include "engine/engine_paths.h"
#include "engine/gc_log.h"
#include "engine/key_blooms.h"
#include "engine/live_memtable.h"
#include "process_lock/process_lock.h"
#include "engine/read_models.h"
#include "engine/span_reader.h"
#include "engine/write_gate.h"
#include "manifest/current.h"
#include "manifest/manifest_file.h"
#include "wal/wal.h"

namespace zr {

class EngineMetadata;
class GraphIndex;
class MetadataStore;
class SegFoldCache;
class SegmentStore;

class WriteCoordinator final : public std::enable_shared_from_this<WriteCoordinator>,
                               public EngineAccess,
                               public WriteAccess,
                               private WriteGate,
                               private FollowedEngine {
 public:
  static constexpr size_t kFlushThreshold = 4096;
  static constexpr size_t kFoldCacheBudget = 2000000;
  // Batches of at least this many records use a second thread for text
  // indexing and for the flush's row copy.
  static constexpr size_t kParallelIndexMin = ReadModels::kParallelIndexMin;

  // Opens or creates `dir` under the process locks "open" and "write" and
  // rebuilds the in-memory state. `lock_timeout` bounds each lock wait.
  // Every file of the directory goes through `fs` (not owned, must outlive
  // the engine; null: POSIX), lock and pin files excepted.
  static Result<std::shared_ptr<WriteCoordinator>> open_durable_inner(
      const std::string& dir, std::chrono::nanoseconds lock_timeout = ProcessLockManager::configured_timeout(),
      FileSystem* fs = nullptr);

  ~WriteCoordinator() override;

  // Makes the in-memory view match the directory after open. Fails only when
  // the "write" process lock cannot be taken (an AbortError).
  Status recover();

  // ---- WriteAccess.
  Result<uint64_t> ingest(std::vector<WalRecord> records) override;
  // The host's explicit flush. Fails only with an AbortError, or when the
  // segment could not be published (then nothing was committed or evicted).
  Status flush_memtable() override;
  Status change_vector_index(const std::function<void(GraphIndex&)>& change) override;

  // Runs `change` as a write of this directory: process lock "write" ->
  // write_lock_ -> catch-up with what other processes wrote (manifest, WAL,
  // metadata.dat) -> change. An AbortError when the process lock cannot be
  // taken (then `change` did not run).
  Status run_write_locked(const std::function<void()>& change);
  // Runs `f` under write_lock_ when it is free at once, so that nothing of
  // this process changes state meanwhile; returns whether it ran. Never waits.
  bool try_run_under_write_lock(const std::function<void()>& f);

  // ---- EngineAccess.
  SpanReader& spans() override { return *span_reader_; }
  ReadModels& read_models() override { return *read_models_; }
  MetadataAccess& metadata_access() override;
  WriteAccess& writes() override { return *this; }
  Result<SnapshotPtr> pin_snapshot() override;
  void catch_up_for_read() override { follower_->catch_up_for_read(); }
  const Current& current_state() const override { return *current_; }
  std::string metrics() override;

  // ---- Counters and views for the host and tests.
  uint64_t alloc_segment_id();
  uint64_t alloc_chunk_id();
  size_t memtable_len() const;
  size_t dead_count() const;
  std::string process_lock_metrics_json() const;
  const std::shared_ptr<Current>& current() const { return current_; }
  const EnginePaths& paths() const { return paths_; }
  // The metadata records this process holds (EngineMetadata reads and
  // writes them through the write lock).
  MetadataStore& metadata() { return *metadata_; }
  // Copies the memtable rows with after < LSN <= upto, ascending.
  std::vector<MemRow> memtable_rows(uint64_t after, uint64_t upto) const { return memtable_.rows(after, upto); }
  const KeyBlooms& key_blooms() const { return *key_blooms_; }
  const SegFoldCache& fold_cache() const { return *fold_cache_; }

 private:
  WriteCoordinator();
  // Builds the engine objects once paths, manifest, store, WAL, graph and
  // metadata are in place.
  void assemble();

  // ---- WriteGate.
  Status run_caught_up(const std::function<void()>& f) override;
  // ---- FollowedEngine (engine/coordinator_refresh.cc).
  WalRefresh read_wal_after(uint64_t tail, std::optional<WalLoss>& loss) override;
  void publish_replayed_locked(std::vector<LsnRecord>&& records, uint64_t after_lsn, uint64_t last) override;
  void adopt_manifest_locked(std::optional<PersistedManifest>&& disk) override;

  // Makes durable records visible: read models first, then the memtable rows
  // (record i under lsns[i]); the caller then raises the committed tail.
  // `also` as in ReadModels::index_records. Caller holds write_lock_ and not
  // the memtable's mutex.
  void publish_durable_locked(std::vector<WalRecord>&& records, std::span<const uint64_t> lsns,
                              const std::function<void()>& also = nullptr);
  // The same for records read back from the WAL, skipping LSNs <= after_lsn.
  void publish_durable_locked(std::vector<LsnRecord>&& records, uint64_t after_lsn);
  // Moves the memtable into a new segment; caller holds write_lock_.
  Status flush_memtable_locked();
  // The same in two steps, so that ingest can write the segment while its
  // batch is being indexed: write_flush_segment writes `records` (the rows
  // past `watermark`, LSN order, the last one `newest`) as a new segment and
  // publishes nothing; commit_flush_locked commits it in the manifest,
  // checkpoints the WAL and evicts the flushed rows (with no records, it
  // only evicts what no reader needs).
  struct FlushPlan {
    std::vector<WalRecord> records;
    uint64_t watermark = 0;
    uint64_t newest = 0;
    SegmentId id = 0;
    uint64_t data_len = 0;
    uint32_t data_crc = 0;
  };
  // The plan of a flush of the memtable's rows past the watermark followed
  // by `batch` (records not in the memtable yet, the last at LSN `last`).
  FlushPlan plan_flush_locked(std::span<const WalRecord> batch, uint64_t last);
  Status write_flush_segment(FlushPlan& plan);
  Status commit_flush_locked(FlushPlan& plan);
  void rebuild_volatile_from_current_locked();
  // Checks every segment's data file and writes damaged ones again from the
  // WAL, or drops them from the manifest when the WAL no longer holds their
  // records (engine/segment_repair.cc). Caller holds write_lock_ and "write".
  void repair_segments_locked();
  // Tells the segment store what each segment of `manifest` with a recorded
  // origin was written as, so that reads refuse any other file.
  void expect_segment_files(const Manifest& manifest);
  // Publishes `next` and saves it; the save's error when it failed.
  Status commit_and_persist(Manifest next);
  // Saves the published manifest (with the id counters).
  Status save_manifest();
  Result<ProcessLockGuard> take_write_process_lock();
  void raise_committed_tail(uint64_t lsn);
  // Saves the read models' parts and the key blooms.
  void persist_read_model_parts();
  // A bounded step of the read-model part merges in progress, once per
  // write call (engine/part_merge_steps.cc).
  void advance_part_merges_locked();
  // Records flushed into segments since the read models last saved parts;
  // guarded by write_lock_.
  uint64_t unsaved_part_records_ = 0;
  // The published manifest is newer than the saved one (its save failed);
  // guarded by write_lock_.
  bool manifest_unsaved_ = false;
  void refresh_metadata_from_disk_locked();

  EnginePaths paths_;
  FileSystem* fs_ = FileSystem::posix();  // every data file's I/O; not owned
  std::shared_ptr<ProcessLockManager> process_locks_;
  std::shared_ptr<Current> current_;
  std::shared_ptr<SegmentStore> segments_;
  std::shared_ptr<GraphIndex> vector_index_;
  std::unique_ptr<SegFoldCache> fold_cache_;
  std::unique_ptr<MetadataStore> metadata_;

  std::mutex write_lock_;  // guards nothing but the right to write

  std::mutex wal_mu_;
  std::unique_ptr<Wal> wal_;  // guarded by wal_mu_

  LiveMemTable memtable_;

  mutable std::mutex ids_mu_;
  uint64_t next_segment_id_ = 1;  // guarded by ids_mu_
  uint64_t next_chunk_id_ = 1;    // guarded by ids_mu_

  mutable std::mutex dead_mu_;
  std::vector<std::pair<SegmentId, uint64_t>> dead_;  // (segment, dead_at_version)

  std::mutex gc_mu_;
  std::unique_ptr<GcLog> gc_log_;  // guarded by gc_mu_

  // The engine's objects, built by assemble() in this order and destroyed
  // in reverse.
  std::unique_ptr<KeyBlooms> key_blooms_;
  std::unique_ptr<ReadModels> read_models_;
  std::unique_ptr<SpanReader> span_reader_;
  std::unique_ptr<DiskFollower> follower_;
  std::unique_ptr<EngineMetadata> metadata_access_;
};

}  // namespace zr
