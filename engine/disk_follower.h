// DiskFollower: catches this process up with what other processes wrote to
// the directory: new manifest versions, WAL frames appended after this
// process's committed tail, metadata.dat, and vector graph nodes. A writer
// catches up under the write locks before every change (`catch_up_locked`);
// a read catches up only when a stamp of those files changed since the last
// catch-up and the locks are free at once (`catch_up_for_read`), so readers
// never wait. Implementation in engine/coordinator_refresh.cc.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "util/file_system.h"
#include "engine/engine_paths.h"
#include "manifest/current.h"
#include "manifest/manifest_file.h"
#include "wal/wal.h"

namespace zr {

class GraphIndex;
class MetadataStore;
class ProcessLockManager;
class ReadModels;

// What the follower changes in the engine; every call is made under the
// engine's write lock.
class FollowedEngine {
 public:
  virtual ~FollowedEngine() = default;
  // The WAL frames past `tail` that another process appended (the log is
  // re-read from disk) and any loss the log reports.
  virtual WalRefresh read_wal_after(uint64_t tail, std::optional<WalLoss>& loss) = 0;
  // Makes records read back from the WAL visible, skipping LSNs <= after_lsn,
  // and raises the committed tail to `last`.
  virtual void publish_replayed_locked(std::vector<LsnRecord>&& records, uint64_t after_lsn, uint64_t last) = 0;
  // Adopts a manifest another process committed (with its id counters) and
  // rebuilds the volatile state from it; with nothing loaded, only rebuilds.
  virtual void adopt_manifest_locked(std::optional<PersistedManifest>&& disk) = 0;
};

class DiskFollower {
 public:
  DiskFollower(const EnginePaths& paths, Current& current, GraphIndex& vectors, MetadataStore& metadata,
               ReadModels& models, FollowedEngine& engine, ProcessLockManager* locks, std::mutex& write_lock, FileSystem* fs)
      : paths_(paths),
        fs_(fs),
        current_(current),
        vector_index_(vectors),
        metadata_(metadata),
        models_(models),
        engine_(engine),
        process_locks_(locks),
        write_lock_(write_lock) {}

  // Catch-up with other processes; the caller holds the write lock (and
  // process lock "write").
  void catch_up_locked();
  // Opportunistic catch-up before a read: never waits, never fails.
  void catch_up_for_read();
  // This process has just written or caught up: until the files change
  // again, a read need not catch up.
  void remember_disk_stamp();

 private:
  // What the files other processes write looked like at the last catch-up;
  // a read skips the catch-up while they are unchanged.
  struct DiskStamp {
    uint64_t manifest_ino = 0, manifest_size = 0, manifest_mtime_ns = 0;
    uint64_t metadata_ino = 0, metadata_size = 0, metadata_mtime_ns = 0;
    uint64_t wal_ino = 0, wal_size = 0, wal_mtime_ns = 0;  // a log cut and regrown keeps its size
    uint64_t vec_nodes_size = 0, vec_nodes_mtime_ns = 0;   // embeddings written by another process
    bool operator==(const DiskStamp&) const = default;
  };
  DiskStamp read_disk_stamp() const;

  const EnginePaths& paths_;
  FileSystem* fs_;  // the followed files' I/O; not owned
  Current& current_;
  GraphIndex& vector_index_;
  MetadataStore& metadata_;
  ReadModels& models_;
  FollowedEngine& engine_;
  ProcessLockManager* process_locks_;
  std::mutex& write_lock_;

  mutable std::mutex stamp_mu_;
  std::optional<DiskStamp> last_stamp_;  // guarded by stamp_mu_
};

}  // namespace zr
