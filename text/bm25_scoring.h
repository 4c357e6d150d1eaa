// BM25 arithmetic (single precision, k1 = 1.5, b = 0.75) and the bounded
// top-k heap every search path ranks into. Results order by score descending
// (IEEE total order), ties by span key ascending.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/ids.h"
#include "text/bm25_index.h"

namespace zr {

// ln((N - df + 0.5) / (df + 0.5) + 1).
inline float bm25_idf(uint64_t n, uint64_t df) {
  const float fn = static_cast<float>(n);
  const float fdf = static_cast<float>(df);
  return std::log((fn - fdf + 0.5f) / (fdf + 0.5f) + 1.0f);
}

// The term-independent part of a contribution: (tf (k1 + 1)) /
// (((dl b) / avgdl + (1 - b)) k1 + tf). A term contributes idf * factor.
inline float bm25_factor(float tf, float dl, float avgdl) {
  return (tf * 2.5f) / (((dl * 0.75f) / avgdl + 0.25f) * 1.5f + tf);
}

inline float bm25_factor(uint32_t tf, uint32_t dl, float avgdl) {
  return bm25_factor(static_cast<float>(tf), static_cast<float>(dl), avgdl);
}

// Upper bound of idf * factor over all spans: the factor stays below k1 + 1.
inline float bm25_term_bound(float idf) { return idf * 2.5f; }

// Maps a float to an integer whose order is the IEEE total order.
inline int32_t total_order_key(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

struct RankedScore {
  float score;
  SpanKey key;
};

// True when `a` ranks strictly before (better than) `b`.
inline bool ranks_before(const RankedScore& a, const RankedScore& b) {
  const int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.key < b.key;
}

// Keeps the best `limit` candidates; the heap top is the worst kept one.
class TopK {
 public:
  explicit TopK(size_t limit) : limit_(limit) { heap_.reserve(std::min<size_t>(limit, 1024)); }

  bool full() const { return heap_.size() >= limit_; }
  const RankedScore& top() const { return heap_.front(); }
  // Pruning threshold: the worst kept score once full, -inf before.
  float theta() const { return full() ? heap_.front().score : -std::numeric_limits<float>::infinity(); }

  // push_topk: every candidate enters while there is room; afterwards only
  // one that ranks strictly before the top replaces it.
  void push(float score, SpanKey key) {
    if (limit_ == 0) return;
    const RankedScore c{score, key};
    if (!full()) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (ranks_before(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }

  // The kept entries, best first.
  std::vector<Bm25Hit> finish() {
    std::sort(heap_.begin(), heap_.end(), ranks_before);
    std::vector<Bm25Hit> out;
    out.reserve(heap_.size());
    for (const RankedScore& r : heap_) out.push_back(Bm25Hit{r.key, r.score});
    return out;
  }

 private:
  size_t limit_;
  std::vector<RankedScore> heap_;
};

}  // namespace zr
