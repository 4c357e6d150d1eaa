// Shared helpers for engine tests: a temporary data directory, records and
// an engine opened and recovered the way the host does it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/wal_record.h"
#include "engine/coordinator.h"

namespace zr::testing_util {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("zr-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline WalRecord record(uint64_t trace, uint64_t span, int64_t ts, uint64_t seq = 1, uint8_t type = 1) {
  WalRecord r;
  r.trace_id = trace;
  r.span_id = span;
  r.ts = ts;
  r.ext_span_id = std::to_string(trace);
  r.ext_span_id.push_back('-');
  r.ext_span_id.append(std::to_string(span));
  r.seq = seq;
  r.event_type = EventType::from_input(type);
  return r;
}

// Opens `dir` and runs recovery, as the host binding does; every file goes
// through `fs` (null: POSIX). Null when the open fails (the test fails too).
inline std::shared_ptr<WriteCoordinator> open_engine(const std::string& dir, FileSystem* fs = nullptr) {
  auto engine = WriteCoordinator::open_durable_inner(dir, std::chrono::seconds(5), fs);
  EXPECT_TRUE(engine.is_ok()) << engine.message();
  if (!engine.is_ok()) return nullptr;
  EXPECT_TRUE(engine.value()->recover().is_ok());
  return engine.value();
}

// The same for a test's temporary directory and its (fault-injecting) file system.
inline std::shared_ptr<WriteCoordinator> open_with(const TempDir& dir, FileSystem& fs) {
  return open_engine(dir.str(), &fs);
}

}  // namespace zr::testing_util
