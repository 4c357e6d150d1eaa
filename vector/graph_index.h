// GraphIndex: the interface of the nearest-neighbour indexes over span
// embeddings that similarity and hybrid searches consult. The durable graph
// on "vecindex" is the engine's index; embeddings enter through
// index_embedding only (the embeddings route replaces a span's vector).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "util/result.h"
#include "text/bm25_index.h"

namespace zr {

struct VectorHit {
  SpanKey key;
  float distance = 0;
};

class GraphIndex {
 public:
  virtual ~GraphIndex() = default;
  // Adds a span's vector. An error (a write that failed, a vector of another
  // dimension) leaves the index as it was: the vector does not answer.
  virtual Status index_embedding(const SpanKey& key, std::vector<float> vector) = 0;
  // At most k nearest spans for which `accept` holds, closest first.
  virtual std::vector<VectorHit> search(std::span<const float> query, size_t k, const SpanPredicate& accept) const = 0;
  // Makes inserted vectors durable (called after every manifest commit).
  virtual Status flush() = 0;
  virtual void clear() {}
  // Drops in-memory state and reloads it from the durable store.
  virtual Status reload() = 0;

  virtual size_t len() const = 0;
  // Like index_embedding, but the span's earlier vectors stop answering. On
  // an error the earlier vector keeps answering and the new one does not.
  virtual Status replace_embedding(const SpanKey& key, std::vector<float> vector) {
    return index_embedding(key, std::move(vector));
  }
  // The dimension every vector must have, once fixed.
  virtual std::optional<uint32_t> dimension() const { return std::nullopt; }
  // Reloads when another process has added nodes since the last load; true
  // when it did.
  virtual bool reload_if_stale() { return false; }
};

// An index that holds nothing: searches find nothing, inserts are dropped.
class EmptyGraphIndex final : public GraphIndex {
 public:
  Status index_embedding(const SpanKey&, std::vector<float>) override { return Status::ok(); }
  size_t len() const override { return 0; }
  std::vector<VectorHit> search(std::span<const float>, size_t, const SpanPredicate&) const override { return {}; }
  Status flush() override { return Status::ok(); }
  Status reload() override { return Status::ok(); }
};

}  // namespace zr
