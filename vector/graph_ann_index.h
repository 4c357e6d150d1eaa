// GraphAnnIndex: the in-memory GraphIndex for engines assembled without a
// durable one. Every node links to its exact nearest earlier nodes at
// insertion; searches are a best-first beam walk from node 0. One mutex
// guards the graph; nothing is saved.
#pragma once

#include <mutex>
#include <vector>

#include "vector/graph_index.h"

namespace zr {

class GraphAnnIndex final : public GraphIndex {
 public:
  static constexpr size_t kM = 8;    // neighbours of a new node
  static constexpr size_t kEf = 32;  // default beam width

  Status index_embedding(const SpanKey& key, std::vector<float> vector) override;
  std::vector<VectorHit> search(std::span<const float> query, size_t k, const SpanPredicate& accept) const override;
  Status flush() override { return Status::ok(); }
  void clear() override {}
  Status reload() override { return Status::ok(); }
  size_t len() const override;

  // A node's neighbour ids (tests).
  std::vector<uint32_t> neighbors(uint32_t id) const;

 private:
  struct Node {
    SpanKey key;
    std::vector<float> vector;
    std::vector<uint32_t> neighbors;
  };
  mutable std::mutex mu_;
  std::vector<Node> nodes_;
};

}  // namespace zr
