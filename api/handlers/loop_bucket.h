// LoopBucket: the summary of one loop (the spans sharing a "loop_id"
// attribute): its distinct traces, span and error counts, duration and
// token counters, and the first project, task and validation values seen.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/fold.h"
#include "api/handlers/span_counters.h"

namespace zr {

class LoopBucket {
 public:
  explicit LoopBucket(std::string loop_id) : loop_id_(std::move(loop_id)) {}

  void add(const FoldedSpan& span);

  const std::string& loop_id() const { return loop_id_; }
  uint64_t trace_count() const { return trace_ids_.size(); }
  const std::set<uint64_t>& trace_ids() const { return trace_ids_; }

  // {"loopId":"…","traceCount":…,"spanCount":…,"errorCount":…,"durationNs":"…",
  //  "inputTokens":…,…,"totalLlmSpans":…,"projectId":…,"taskFingerprint":…,
  //  "validationStatus":…}
  void write_json(JsonWriter& w) const;

 private:
  std::string loop_id_;
  std::set<uint64_t> trace_ids_;
  uint64_t span_count_ = 0;
  uint64_t error_count_ = 0;
  u128 duration_ns_ = 0;
  TokenCounters tokens_;
  OptStr project_id_;
  OptStr task_fingerprint_;
  OptStr validation_status_;
};

}  // namespace zr
