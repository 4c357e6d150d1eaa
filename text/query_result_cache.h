// QueryResultCache: plain search results keyed by (query text, limit),
// bounded in bytes and evicted by a clock (second-chance FIFO) queue. Not
// thread-safe: the text index guards it with its state lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/bm25_index.h"

namespace zr {

struct QueryCacheKey {
  std::string query;  // byte-exact query text
  size_t limit = 0;
  friend bool operator==(const QueryCacheKey&, const QueryCacheKey&) = default;
};

struct QueryCacheKeyHash {
  size_t operator()(const QueryCacheKey& k) const {
    return std::hash<std::string_view>{}(k.query) ^ (k.limit * 0x9E3779B97F4A7C15ULL);
  }
};

using SharedHits = std::shared_ptr<const std::vector<Bm25Hit>>;

struct QueryCacheEntry {
  SharedHits results;
  uint64_t size = 0;
  bool referenced = false;
};

class QueryResultCache {
 public:
  explicit QueryResultCache(uint64_t budget) : budget_(budget) {}

  // The cached results of `key`, marking the entry referenced; null on a miss.
  SharedHits lookup(const QueryCacheKey& key);
  // Caches `results` unless their accounted size exceeds the budget, evicting
  // with second chances until they fit.
  void insert(const QueryCacheKey& key, SharedHits results);
  // Drops every entry.
  void clear();

  // 2 * query bytes + 64 + 24 * results + 24, saturating.
  static uint64_t entry_size(const QueryCacheKey& key, size_t results);

  bool empty() const { return entries_.empty(); }
  size_t entries() const { return entries_.size(); }
  uint64_t bytes() const { return bytes_; }
  uint64_t budget() const { return budget_; }

 private:
  std::deque<QueryCacheKey> order_;  // the clock queue, front evicted first
  std::unordered_map<QueryCacheKey, QueryCacheEntry, QueryCacheKeyHash> entries_;
  uint64_t bytes_ = 0;
  uint64_t budget_;
};

}  // namespace zr
