// Bounded LRU caches of the disk graph: decoded node records (capacity in
// records) and vectors (byte budget). Both stamp every lookup and insertion
// with a tick from an increasing counter and evict the least recently used
// entries in one sweep once over their limit. Values are shared read-only,
// so a caller keeps using one after it is evicted. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "vector/flat_id_map.h"

namespace zr {

struct NodeRec {
  std::vector<uint32_t> neighbors;  // layer 0
  SpanKey key;
  bool deleted = false;
  uint8_t level = 0;
};
using NodeRecPtr = std::shared_ptr<const NodeRec>;
using VecPtr = std::shared_ptr<const std::vector<float>>;

class NodeCache {
 public:
  explicit NodeCache(size_t capacity) : capacity_(capacity) {}
  NodeRecPtr get(uint32_t id);
  // Calls fn(record) under the cache lock when `id` is held (stamping it),
  // without taking a reference; false on a miss. fn must be brief.
  // `next`, when given, is an id likely looked up soon: its slot starts
  // loading meanwhile (without waiting for it).
  template <typename Fn>
  bool peek(uint32_t id, const Fn& fn, std::optional<uint32_t> next = std::nullopt) {
    std::lock_guard<std::mutex> lock(mu_);
    if (next) map_.prefetch(*next);
    Entry* e = map_.find(id);
    if (e == nullptr) return false;
    e->tick = ++tick_;
    fn(*e->rec);
    return true;
  }
  void put(uint32_t id, NodeRecPtr rec);
  size_t size() const;

 private:
  struct Entry {
    NodeRecPtr rec;
    uint64_t tick = 0;
  };
  mutable std::mutex mu_;
  FlatIdMap<Entry> map_;
  size_t capacity_;
  uint64_t tick_ = 0;
};

class VecCache {
 public:
  explicit VecCache(uint64_t budget_bytes) : budget_(budget_bytes) {}
  VecPtr get(uint32_t id);
  void put(uint32_t id, VecPtr vec);
  // Under one lock acquisition, calls fn(i, values) for every ids[i] held
  // (stamping it) and fn(i, {}) for every miss. fn must be brief: it
  // runs under the cache lock (a distance computation).
  template <typename Fn>
  void visit_many(std::span<const uint32_t> ids, const Fn& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < ids.size(); ++i) {
      Entry* e = map_.find(ids[i]);
      if (e == nullptr) {
        fn(i, std::span<const float>());
        continue;
      }
      e->tick = ++tick_;
      fn(i, e->data);
    }
  }
  // Under one lock acquisition: data[i] = the values of ids[i] (stamping
  // it), or null on a miss; then fn(), still under the lock, so the values
  // cannot be evicted while it reads them. fn must be brief.
  template <typename Fn>
  void with_data(std::span<const uint32_t> ids, const float** data, const Fn& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    // Slots and vectors sit at scattered addresses: their loads are started
    // together rather than waited for one after another.
    for (uint32_t id : ids) map_.prefetch(id);
    for (size_t i = 0; i < ids.size(); ++i) {
      Entry* e = map_.find(ids[i]);
      if (e == nullptr) {
        data[i] = nullptr;
        continue;
      }
      e->tick = ++tick_;
      data[i] = e->data.data();
      __builtin_prefetch(data[i]);
    }
    fn();
  }
  uint64_t bytes() const;
  size_t size() const;

 private:
  struct Entry {
    VecPtr vec;
    std::span<const float> data{};  // *vec's values, one hop less on the hot path
    uint64_t tick = 0;
  };
  mutable std::mutex mu_;
  FlatIdMap<Entry> map_;
  uint64_t budget_;
  uint64_t bytes_ = 0;
  uint64_t tick_ = 0;
};

}  // namespace zr
