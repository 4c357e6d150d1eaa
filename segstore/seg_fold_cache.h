// SegFoldCache: decoded segments (SegFold) kept in memory so that repeated
// span queries over the same segments do not decode them again. The budget
// counts fold inputs, not bytes; eviction drops the least recently used
// entries down to 90% of the budget. Folds are immutable and shared: a
// reader keeps using one that has just been evicted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/ids.h"
#include "util/result.h"
#include "core/wal_record.h"
#include "segstore/segment_store.h"

namespace zr {

// One decoded segment: every fold input in row-ordinal order (deleted rows
// included; callers filter with the deletion vector) and, per span, the
// ordinals of its inputs in ascending order. An ordinal indexes `inputs`.
struct SegFold {
  std::vector<FoldInput> inputs;
  std::unordered_map<SpanKey, std::vector<uint32_t>, SpanKeyHash> by_span;

  // Builds both members in one pass from a full scan, whose ordinals are the
  // positions of the inputs.
  static SegFold build(std::vector<OrdinalFoldInput> scanned);
  uint64_t size() const { return inputs.size(); }
};

class SegFoldCache {
 public:
  static constexpr uint64_t kDefaultBudget = 2'000'000;

  explicit SegFoldCache(uint64_t budget = kDefaultBudget) : budget_(budget) {}
  SegFoldCache(const SegFoldCache&) = delete;
  SegFoldCache& operator=(const SegFoldCache&) = delete;

  // The cached fold of segment `id`, marked as just used; null on a miss.
  std::shared_ptr<const SegFold> get(SegmentId id);
  // Caches `fold` under `id` (replacing any entry) and evicts if over budget.
  // The newest entry is never evicted by its own insert, so one fold larger
  // than the whole budget stays cached.
  void insert(SegmentId id, std::shared_ptr<const SegFold> fold);
  // Drops the entry of a reclaimed segment.
  void remove(SegmentId id);
  // Drops every entry (the segment-scan indexes were cleared).
  void clear();
  // get, and on a miss a full scan of the segment through `store` (outside
  // the lock), build and insert. An unreadable segment is not cached.
  Result<std::shared_ptr<const SegFold>> get_or_load(SegmentId id, const SegmentStore& store);

  size_t len() const;
  uint64_t total() const;
  uint64_t budget() const { return budget_; }

 private:
  struct Entry {
    std::shared_ptr<const SegFold> fold;
    uint64_t last_use = 0;
  };

  const uint64_t budget_;
  // Leaf lock, held only for map operations; never across I/O or decoding.
  // Evicted folds are released after it is dropped.
  mutable std::mutex mu_;
  std::unordered_map<SegmentId, Entry> entries_;  // guarded by mu_
  uint64_t total_ = 0;                            // guarded by mu_: sum of entry sizes
  uint64_t tick_ = 0;                             // guarded by mu_: +1 per lookup and insert
};

}  // namespace zr
