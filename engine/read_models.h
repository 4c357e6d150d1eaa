// ReadModels: the in-memory read models every ingested event feeds (text
// index, attribute filter, trace rollup, session index). The engine calls
// them from ingest, catch-up and rebuild; each model sits behind its own
// leaf mutex. Models that are not built yet hold nothing and answer nothing.
#pragma once

#include <memory>
#include <mutex>

#include "core/wal_record.h"

namespace zr {

class ReadModels {
 public:
  ReadModels() = default;

  // Feeds one event; the rollup and filter flags as in the engine's callers.
  void index_record(const WalRecord& record, bool with_rollup, bool with_filter);
  // Forgets everything (before a rebuild of the volatile state).
  void reset();
  // Number of events the models have seen since the last reset.
  uint64_t indexed_events() const;

 private:
  mutable std::mutex mu_;
  uint64_t indexed_events_ = 0;  // guarded by mu_
};

}  // namespace zr
