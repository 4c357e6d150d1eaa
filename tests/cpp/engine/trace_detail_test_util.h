// Helpers for the trace detail engine tests: a scratch data directory, an
// engine opened on it, and span events with the fields the detail views
// read.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/wal_record.h"
#include "engine/coordinator.h"
#include "segstore/file_segment_store.h"

namespace zr::trace_detail_testing {

class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("zr-detail-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The stored records of segment `id` of the engine's directory, read by a
// segment store of the test's own (the engine keeps its store to itself).
inline Result<std::vector<WalRecord>> stored_segment_records(const WriteCoordinator& engine, SegmentId id) {
  auto store = FileSegmentStore::open(engine.paths().segments);
  if (!store.is_ok()) return store.status();
  return store.value()->scan_records(id);
}

inline std::shared_ptr<WriteCoordinator> open_engine(const std::string& dir) {
  auto opened = WriteCoordinator::open_durable_inner(dir, std::chrono::seconds(5));
  EXPECT_TRUE(opened.is_ok()) << opened.message();
  if (!opened.is_ok()) return nullptr;
  std::shared_ptr<WriteCoordinator> engine = opened.value();
  EXPECT_TRUE(engine->recover().is_ok());
  return engine;
}

// An engine over a scratch directory, opened for each test, with a helper
// to ingest records and optionally flush them into a segment.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_engine(dir_.str());
    ASSERT_TRUE(engine_);
  }

  void ingest(std::vector<WalRecord> records, bool flush) {
    ASSERT_TRUE(engine_->ingest(std::move(records)).is_ok());
    if (flush) {
      ASSERT_TRUE(engine_->flush_memtable().is_ok());
    }
  }

  ScratchDir dir_;
  std::shared_ptr<WriteCoordinator> engine_;
};

// One event of span (trace, span): `seq` and `type` make its identity
// together with the span's event key "{trace}-{span}".
inline WalRecord event(uint64_t trace, uint64_t span, int64_t ts, uint64_t seq = 1, uint8_t type = 1,
                       std::vector<std::string> logs = {}, OptU64 tenant = std::nullopt) {
  WalRecord r;
  r.trace_id = trace;
  r.span_id = span;
  r.ts = ts;
  r.ext_span_id = std::to_string(trace) + "-" + std::to_string(span);
  r.seq = seq;
  r.event_type = EventType::from_input(type);
  r.fields.logs = std::move(logs);
  r.fields.tenant_id = tenant;
  return r;
}

}  // namespace zr::trace_detail_testing
