// LRU sweeps of the node and vector caches.
#include "vector/graph_caches.h"

#include <algorithm>

namespace zr {
namespace {

// Ids of the map's entries, least recently used first.
template <typename Map>
std::vector<std::pair<uint64_t, uint32_t>> by_tick(const Map& map) {
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(map.size());
  map.for_each([&](uint32_t id, const auto& e) { order.emplace_back(e.tick, id); });
  // Pairs sort by tick first, so the oldest stamp comes first; the list is a copy, so erasing from
  // the map while walking it is harmless.
  std::sort(order.begin(), order.end());
  return order;
}

}  // namespace

NodeRecPtr NodeCache::get(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = map_.find(id);
  if (e == nullptr) return nullptr;
  e->tick = ++tick_;
  return e->rec;
}

void NodeCache::put(uint32_t id, NodeRecPtr rec) {
  // Declared before the lock guard, so it is destroyed after the guard releases the mutex.
  NodeRecPtr dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = *map_.try_emplace(id).first;
  dropped = std::move(e.rec);
  e.rec = std::move(rec);
  e.tick = ++tick_;
  if (map_.size() <= capacity_) return;
  // About 90% of capacity without overflow: capacity 25 gives 2 × 9 + 5 × 9 / 10 = 22, so the
  // sweep evicts down to 22 entries; the entry just put carries the newest tick and goes last.
  size_t target = capacity_ / 10 * 9 + (capacity_ % 10) * 9 / 10;
  for (const auto& [tick, victim] : by_tick(map_)) {
    if (map_.size() <= target) break;
    map_.erase(victim);
  }
}

size_t NodeCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

VecPtr VecCache::get(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = map_.find(id);
  if (e == nullptr) return nullptr;
  e->tick = ++tick_;
  return e->vec;
}

void VecCache::put(uint32_t id, VecPtr vec) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t add = 4 * uint64_t{vec->size()};
  auto [e, fresh] = map_.try_emplace(id);
  // Each float counts 4 bytes; replacing a vector takes back the old one's bytes before the new
  // ones are added.
  if (!fresh) bytes_ -= 4 * uint64_t{e->vec->size()};
  e->data = std::span<const float>(*vec);
  e->vec = std::move(vec);
  e->tick = ++tick_;
  bytes_ += add;
  if (bytes_ <= budget_) return;
  uint64_t target = std::max<uint64_t>(budget_ / 10 * 9 + (budget_ % 10) * 9 / 10, 1);
  for (const auto& [tick, victim] : by_tick(map_)) {
    // At least one entry is always kept, so a single vector larger than the whole budget stays
    // cached; the target is floored at 1 byte, so a zero budget still sweeps down to one entry.
    if (bytes_ <= target || map_.size() < 2) break;
    bytes_ -= 4 * uint64_t{map_.find(victim)->vec->size()};
    map_.erase(victim);
  }
}

uint64_t VecCache::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

size_t VecCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

}  // namespace zr
