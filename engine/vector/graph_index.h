// GraphIndex: the interface of the nearest-neighbour indexes over span
// embeddings that similarity and hybrid searches consult. No ingest path adds
// embeddings; the durable graph on "vecindex" is the engine's default index.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "engine/text/bm25_index.h"

namespace zr {

struct VectorHit {
  SpanKey key;
  float distance = 0;
};

class GraphIndex {
 public:
  virtual ~GraphIndex() = default;
  virtual size_t len() const = 0;
  // At most k nearest spans for which `accept` holds.
  virtual std::vector<VectorHit> search(std::span<const float> query, size_t k, const SpanPredicate& accept) const = 0;
  // Makes inserted vectors durable (called after every manifest commit).
  virtual Status flush() = 0;
  // Drops in-memory state and reloads it from the durable store.
  virtual Status reload() = 0;
};

// An index that holds nothing: searches find nothing, flush and reload
// succeed. Stands in for the durable graph until that is built.
class EmptyGraphIndex final : public GraphIndex {
 public:
  size_t len() const override { return 0; }
  std::vector<VectorHit> search(std::span<const float>, size_t, const SpanPredicate&) const override { return {}; }
  Status flush() override { return Status::ok(); }
  Status reload() override { return Status::ok(); }
};

}  // namespace zr
