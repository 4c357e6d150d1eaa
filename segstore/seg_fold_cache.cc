// SegFold building and the SegFoldCache map with its least-recently-used
// eviction.
#include "segstore/seg_fold_cache.h"

#include <algorithm>
#include <tuple>

namespace zr {

// The ordinal of each input is its position in `inputs`, assigned in scan order, so every
// `by_span` list is built in ascending order without sorting.
SegFold SegFold::build(std::vector<OrdinalFoldInput> scanned) {
  SegFold fold;
  fold.inputs.reserve(scanned.size());
  for (OrdinalFoldInput& item : scanned) {
    const uint32_t ordinal = static_cast<uint32_t>(fold.inputs.size());
    fold.by_span[SpanKey{item.second.trace_id, item.second.span_id}].push_back(ordinal);
    fold.inputs.push_back(std::move(item.second));
  }
  return fold;
}

std::shared_ptr<const SegFold> SegFoldCache::get(SegmentId id) {
  std::lock_guard<std::mutex> lock(mu_);
  ++tick_;
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  it->second.last_use = tick_;
  return it->second.fold;
}

void SegFoldCache::insert(SegmentId id, std::shared_ptr<const SegFold> fold) {
  if (!fold) return;
  // Declared before the lock guard so it is destroyed after the guard unlocks, and folds whose
  // last reference drops here are freed outside `mu_`.
  std::vector<std::shared_ptr<const SegFold>> released;  // destroyed after unlocking
  std::lock_guard<std::mutex> lock(mu_);
  ++tick_;
  const uint64_t size = fold->size();
  Entry& slot = entries_[id];
  // Replacing an entry first takes its old size out of `total_`, keeping `total_` the sum of the
  // cached sizes.
  if (slot.fold) {
    total_ -= slot.fold->size();
    released.push_back(std::move(slot.fold));
  }
  slot = Entry{std::move(fold), tick_};
  total_ += size;
  if (total_ <= budget_) return;

  std::vector<std::tuple<uint64_t, SegmentId, uint64_t>> order;  // (last use, id, size)
  order.reserve(entries_.size());
  for (const auto& [sid, e] : entries_) order.emplace_back(e.last_use, sid, e.fold->size());
  // Tuples sort by last use first; the entry just inserted holds the highest tick, so it comes
  // last.
  std::sort(order.begin(), order.end());
  // 90% of the budget without overflowing: budget 15 gives 15/10*9 + 5*9/10 = 9 + 4 = 13, and
  // budget 2,000,000 gives 1,800,000; the floor of 1 keeps a zero budget from targeting 0.
  const uint64_t target = std::max<uint64_t>(budget_ / 10 * 9 + budget_ % 10 * 9 / 10, 1);
  for (const auto& [last_use, sid, sz] : order) {
    // Stopping at one entry leaves the newest, since it sorts last.
    if (total_ <= target || entries_.size() < 2) break;
    auto it = entries_.find(sid);
    released.push_back(std::move(it->second.fold));
    entries_.erase(it);
    total_ -= sz;
  }
}

void SegFoldCache::remove(SegmentId id) {
  // Declared before the lock for the same reason as in `insert`.
  std::shared_ptr<const SegFold> released;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  total_ -= it->second.fold->size();
  released = std::move(it->second.fold);
  entries_.erase(it);
}

Result<std::shared_ptr<const SegFold>> SegFoldCache::get_or_load(SegmentId id, const SegmentStore& store) {
  // The scan and build run without the lock, so two concurrent misses may both build; the later
  // insert replaces the earlier. A failed scan returns before anything is inserted.
  if (std::shared_ptr<const SegFold> hit = get(id)) return hit;
  ASSIGN_OR_RETURN(std::vector<OrdinalFoldInput> scanned, store.scan_fold_inputs(id));
  auto fold = std::make_shared<const SegFold>(SegFold::build(std::move(scanned)));
  insert(id, fold);
  return fold;
}

size_t SegFoldCache::len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

uint64_t SegFoldCache::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

void SegFoldCache::clear() {
  // The map is swapped out under the lock, and its folds are released when `dropped` dies after
  // the lock is gone.
  std::unordered_map<SegmentId, Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(entries_);
    total_ = 0;
  }
}

}  // namespace zr
