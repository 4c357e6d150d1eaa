// The byte-bounded clock cache of plain search results.
#include "text/query_result_cache.h"

#include "util/saturating.h"

namespace zr {

uint64_t QueryResultCache::entry_size(const QueryCacheKey& key, size_t results) {
  uint64_t size = saturating_mul(2, key.query.size());
  size = saturating_add(size, 64);
  size = saturating_add(size, saturating_mul(24, results));
  return saturating_add(size, 24);
}

SharedHits QueryResultCache::lookup(const QueryCacheKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  it->second.referenced = true;
  return it->second.results;
}

void QueryResultCache::insert(const QueryCacheKey& key, SharedHits results) {
  const uint64_t size = entry_size(key, results->size());
  if (size > budget_) return;
  // Coalescing lets one computation per key run at a time, so the key is
  // normally absent; if present, the cached copy is as good as this one.
  if (entries_.count(key) != 0) return;
  while (saturating_add(bytes_, size) > budget_ && !order_.empty()) {
    QueryCacheKey victim = std::move(order_.front());
    order_.pop_front();
    auto it = entries_.find(victim);
    if (it == entries_.end()) continue;
    if (it->second.referenced) {
      it->second.referenced = false;
      order_.push_back(std::move(victim));
      continue;
    }
    bytes_ = bytes_ >= it->second.size ? bytes_ - it->second.size : 0;
    entries_.erase(it);
  }
  bytes_ = saturating_add(bytes_, size);
  order_.push_back(key);
  entries_.emplace(key, QueryCacheEntry{std::move(results), size, false});
}

void QueryResultCache::clear() {
  order_.clear();
  entries_.clear();
  bytes_ = 0;
}

}  // namespace zr
