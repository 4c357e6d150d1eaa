// WriteAccess: the writes the route handlers may make, and nothing else.
// Each runs as a write of the directory: process lock "write", the engine's
// write lock, a catch-up with what other processes wrote, then the change.
// A failure to take the process lock is an AbortError (the host raises it
// as an aborted call); metadata writes go through MetadataAccess.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "util/result.h"
#include "core/wal_record.h"

namespace zr {

class GraphIndex;

class WriteAccess {
 public:
  virtual ~WriteAccess() = default;

  // Appends one durable WAL frame holding `records`, makes them visible and
  // flushes the memtable when it reaches the threshold. Returns the last
  // LSN. Any error other than an AbortError means the frame is not durable
  // and nothing of the batch was kept.
  virtual Result<uint64_t> ingest(std::vector<WalRecord> records) = 0;
  // Writes the memtable as a new segment and saves the read models' parts.
  virtual Status flush_memtable() = 0;
  // Runs `change` on the vector index as a write (the catch-up has reloaded
  // the graph if another process added to it).
  virtual Status change_vector_index(const std::function<void(GraphIndex&)>& change) = 0;
};

}  // namespace zr
