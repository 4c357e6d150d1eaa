// Exact-neighbour insertion and beam search of the in-memory graph.
#include "vector/graph_ann_index.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vector/simd.h"

namespace zr {
namespace {

// IEEE total order of distances, then ids.
inline int32_t order_key(float f) {
  // Reinterprets the float's bits; for a negative value the arithmetic shift yields all ones and
  // 0x7FFFFFFF then flips every bit but the sign, so signed integer order matches float order:
  // -0.0 (0x80000000) becomes -1, just below +0.0's 0.
  int32_t i = std::bit_cast<int32_t>(f);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}
struct Entry {
  float dist;
  uint32_t id;
};
inline bool entry_less(const Entry& a, const Entry& b) {
  int32_t ka = order_key(a.dist), kb = order_key(b.dist);
  // Equal distances fall back to the id, so sorts and heaps order ties the same way every time.
  return ka != kb ? ka < kb : a.id < b.id;
}

}  // namespace

size_t GraphAnnIndex::len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nodes_.size();
}

std::vector<uint32_t> GraphAnnIndex::neighbors(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return id < nodes_.size() ? nodes_[id].neighbors : std::vector<uint32_t>{};
}

Status GraphAnnIndex::index_embedding(const SpanKey& key, std::vector<float> vector) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Entry> all;
  all.reserve(nodes_.size());
  // Each insert scores the new vector against every stored node, so its cost grows linearly with
  // the index.
  for (uint32_t i = 0; i < nodes_.size(); ++i) all.push_back(Entry{simd::l2_sq(vector, nodes_[i].vector), i});
  // The first node gets no neighbours; the second links only to node 0.
  size_t take = std::min(kM, all.size());
  std::partial_sort(all.begin(), all.begin() + take, all.end(), entry_less);
  uint32_t id = static_cast<uint32_t>(nodes_.size());
  Node node{key, std::move(vector), {}};
  for (size_t i = 0; i < take; ++i) node.neighbors.push_back(all[i].id);
  nodes_.push_back(std::move(node));
  const Node& added = nodes_.back();
  // Links are made both ways; a neighbour that then holds more than 2 × kM = 16 ids is re-scored
  // from its own vector and keeps its 16 closest, which can drop the new id again.
  for (uint32_t w : added.neighbors) {
    Node& n = nodes_[w];
    n.neighbors.push_back(id);
    if (n.neighbors.size() <= 2 * kM) continue;
    std::vector<Entry> scored;
    for (uint32_t x : n.neighbors) scored.push_back(Entry{simd::l2_sq(n.vector, nodes_[x].vector), x});
    std::sort(scored.begin(), scored.end(), entry_less);
    n.neighbors.clear();
    for (size_t i = 0; i < 2 * kM; ++i) n.neighbors.push_back(scored[i].id);
  }
  return Status::ok();
}

std::vector<VectorHit> GraphAnnIndex::search(std::span<const float> query, size_t k,
                                             const SpanPredicate& accept) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (nodes_.empty()) return {};
  size_t ef = std::max(kEf, k);
  std::vector<uint8_t> visited(nodes_.size(), 0);
  auto passes = [&](uint32_t id) { return !accept || accept(nodes_[id].key); };
  auto min_first = [](const Entry& a, const Entry& b) { return entry_less(b, a); };
  std::vector<Entry> candidates, results;  // min-heap, max-heap
  // Every reached node enters the candidate heap even when accept rejects it, so the walk crosses
  // rejected spans; only accepted ones reach the results, which are trimmed back to ef by popping
  // the farthest.
  auto add = [&](uint32_t id) {
    visited[id] = 1;
    Entry e{simd::l2_sq(query, nodes_[id].vector), id};
    candidates.push_back(e);
    std::push_heap(candidates.begin(), candidates.end(), min_first);
    if (passes(id)) {
      results.push_back(e);
      std::push_heap(results.begin(), results.end(), entry_less);
      while (results.size() > ef) {
        std::pop_heap(results.begin(), results.end(), entry_less);
        results.pop_back();
      }
    }
  };
  add(0);
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), min_first);
    Entry c = candidates.back();
    candidates.pop_back();
    // Stops once ef results are held and the closest unexpanded candidate is farther than the
    // farthest result kept.
    if (results.size() >= ef && order_key(results.front().dist) < order_key(c.dist)) break;
    for (uint32_t n : nodes_[c.id].neighbors) {
      if (!visited[n]) add(n);
    }
  }
  std::sort(results.begin(), results.end(), entry_less);
  std::vector<VectorHit> out;
  for (size_t i = 0; i < results.size() && i < k; ++i) {
    // Distances stay squared throughout; the root is taken only for the hits returned.
    out.push_back(VectorHit{nodes_[results[i].id].key, std::sqrt(results[i].dist)});
  }
  return out;
}

}  // namespace zr
