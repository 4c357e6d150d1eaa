// WriteCoordinator: the engine. One object per opened data directory, shared
// by reference counting between the host object, the route API and every
// call in flight. It owns the WAL, the memtable, the versioned manifest, the
// segment store, the text and vector indexes, the read models and the process
// lock manager.
//
// Lock order, outermost first: process lock "write" -> write_lock_ -> the
// locks taken by the catch-up -> wal_mu_ -> memtable_mu_. Every other mutex
// (id counters, dead list, gc log, read models, bloom map) is a leaf taken
// alone. Readers never take write_lock_; they pin a manifest snapshot and
// take memtable_mu_ only to copy rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/wal_record.h"
#include "engine/gc_log.h"
#include "engine/process_lock/process_lock.h"
#include "engine/read_models.h"
#include "engine/sidecars/key_bloom.h"
#include "engine/vector/graph_index.h"
#include "manifest/current.h"
#include "manifest/manifest_file.h"
#include "memtable/memtable.h"
#include "wal/wal.h"

namespace zr {

class SegmentStore;
class SegFoldCache;

// Paths of one data directory.
struct EnginePaths {
  std::string dir;
  std::string segments;
  std::string wal;
  std::string manifest;
  std::string metadata;
  std::string gc_log;
  std::string vecindex;
  std::string bm25;
  std::string filter_attrs;
  std::string trace_rollup;
  std::string segment_bloom;

  static EnginePaths for_dir(const std::string& dir);
};

// An engine operation that could not take a process lock: the host reports it
// as an aborted call, not as a route answer.
struct AbortError {
  static Status make(std::string_view lock_name, std::string_view error);
  static bool is(const Status& s);
};

class WriteCoordinator : public std::enable_shared_from_this<WriteCoordinator> {
 public:
  static constexpr size_t kFlushThreshold = 4096;
  static constexpr size_t kFoldCacheBudget = 2000000;

  // Opens or creates `dir` under the process locks "open" and "write" and
  // rebuilds the in-memory state. `lock_timeout` bounds each lock wait.
  static Result<std::shared_ptr<WriteCoordinator>> open_durable_inner(
      const std::string& dir, std::chrono::nanoseconds lock_timeout = ProcessLockManager::kDefaultTimeout);

  ~WriteCoordinator();

  // Makes the in-memory view match the directory after open. Fails only when
  // the "write" process lock cannot be taken (an AbortError).
  Status recover();

  // Appends one durable WAL frame holding `records`, makes them visible and
  // flushes the memtable when it reaches the threshold. Returns the last LSN.
  // An AbortError when the process lock cannot be taken; any other error
  // means the frame is not durable and nothing of the batch was kept.
  Result<uint64_t> ingest(std::vector<WalRecord> records);

  // The host's explicit flush. Fails only with an AbortError, or when the
  // segment could not be published (then nothing was committed or evicted).
  Status flush_memtable();

  // Catch-up with other processes; caller holds write_lock_ (and "write").
  void refresh_from_disk_locked();
  // Opportunistic catch-up before a read: never waits, never fails.
  void refresh_from_disk_for_read();

  // Pins the current manifest for a read (after the read-side catch-up), with
  // a cross-process reader pin when a lock manager exists.
  Result<SnapshotPtr> pin_snapshot();

  uint64_t alloc_segment_id();
  uint64_t alloc_chunk_id();
  size_t memtable_len() const;
  size_t dead_count() const;
  std::string process_lock_metrics_json() const;

  // Read access for queries.
  const std::shared_ptr<Current>& current() const { return current_; }
  const std::shared_ptr<SegmentStore>& segments() const { return segments_; }
  const EnginePaths& paths() const { return paths_; }
  ReadModels& read_models() { return *read_models_; }
  // Copies the memtable rows with after < LSN <= upto, ascending.
  std::vector<MemRow> memtable_rows(uint64_t after, uint64_t upto) const;
  // The key bloom of a segment, if one was built.
  std::optional<KeyBloom> key_bloom(SegmentId id) const;

 private:
  WriteCoordinator() = default;

  // Feeds one event into the in-memory read models.
  void index_record_inner(const WalRecord& record, bool with_rollup, bool with_filter);
  // Moves the memtable into a new segment; caller holds write_lock_.
  Status flush_memtable_locked();
  void rebuild_volatile_from_current_locked();
  // Publishes `next` and saves it; returns whether the save succeeded.
  bool commit_and_persist(Manifest next);
  Result<ProcessLockGuard> take_write_process_lock();
  void raise_committed_tail(uint64_t lsn);
  void install_key_bloom(SegmentId id, KeyBloom bloom);

  EnginePaths paths_;
  std::shared_ptr<ProcessLockManager> process_locks_;
  std::shared_ptr<Current> current_;
  std::shared_ptr<SegmentStore> segments_;
  std::shared_ptr<GraphIndex> vector_index_;
  std::unique_ptr<ReadModels> read_models_;

  std::mutex write_lock_;  // guards nothing but the right to write

  std::mutex wal_mu_;
  std::unique_ptr<Wal> wal_;  // guarded by wal_mu_

  mutable std::mutex memtable_mu_;
  MemTable memtable_;  // guarded by memtable_mu_

  mutable std::mutex ids_mu_;
  uint64_t next_segment_id_ = 1;  // guarded by ids_mu_
  uint64_t next_chunk_id_ = 1;    // guarded by ids_mu_

  mutable std::mutex dead_mu_;
  std::vector<std::pair<SegmentId, uint64_t>> dead_;  // (segment, dead_at_version)

  std::mutex gc_mu_;
  std::unique_ptr<GcLog> gc_log_;  // guarded by gc_mu_

  mutable std::mutex bloom_mu_;
  std::map<SegmentId, KeyBloom> key_blooms_;  // guarded by bloom_mu_

};

}  // namespace zr
