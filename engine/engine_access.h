// EngineAccess: the one type the route handlers take. It hands out the
// narrow interfaces of the engine's objects (span reads, read models,
// metadata, writes), read pins and the metrics text; the engine's
// internals (segment store, memtable, WAL, locks, catch-up) are not
// reachable through it.
#pragma once

#include <string>

#include "util/result.h"
#include "engine/metadata_access.h"
#include "engine/read_model_access.h"
#include "engine/span_access.h"
#include "engine/write_access.h"
#include "manifest/current.h"

namespace zr {

class EngineAccess {
 public:
  virtual ~EngineAccess() = default;

  virtual SpanAccess& spans() = 0;
  virtual ReadModelAccess& read_models() = 0;
  virtual MetadataAccess& metadata_access() = 0;
  virtual WriteAccess& writes() = 0;

  // Pins the current manifest for a read (after the read-side catch-up),
  // with a cross-process reader pin when the engine has a directory.
  virtual Result<SnapshotPtr> pin_snapshot() = 0;
  // The read-side catch-up alone, for reads that answer from the read
  // models without a pin: never waits, never fails.
  virtual void catch_up_for_read() = 0;
  // The live manifest, memtable watermark and committed tail: what a
  // remembered answer was computed from.
  virtual const Current& current_state() const = 0;
  // The metrics text of GET /v1/metrics: this process's in-memory counters,
  // each read under its own lock. Never fails; takes no process lock.
  virtual std::string metrics() = 0;
};

}  // namespace zr
