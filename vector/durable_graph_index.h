// DurableGraphIndex: the engine's GraphIndex, a handle on the DiskGraphIndex
// in one directory. Empty until the directory has a valid "meta" or the
// first embedding fixes the dimension; reload swaps the handle, and searches
// already running finish on the index they started with.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vector/disk_graph_index.h"
#include "vector/graph_index.h"

namespace zr {

class DurableGraphIndex final : public GraphIndex {
 public:
  static std::shared_ptr<DurableGraphIndex> open(const std::string& dir, const GraphIndexConfig& config = {});

  Status index_embedding(const SpanKey& key, std::vector<float> vector) override;
  Status replace_embedding(const SpanKey& key, std::vector<float> vector) override;
  std::vector<VectorHit> search(std::span<const float> query, size_t k, const SpanPredicate& accept) const override;
  Status flush() override;
  void clear() override {}
  Status reload() override;
  size_t len() const override;
  std::optional<uint32_t> dimension() const override;
  bool reload_if_stale() override;

  std::shared_ptr<DiskGraphIndex> handle() const;

 private:
  DurableGraphIndex(std::string dir, GraphIndexConfig config) : dir_(std::move(dir)), config_(config) {}
  // The handle, opened on the first embedding when there is none; an error
  // when none can be opened.
  Result<std::shared_ptr<DiskGraphIndex>> handle_for_insert(size_t dim);

  std::string dir_;
  GraphIndexConfig config_;
  mutable std::mutex mu_;
  std::shared_ptr<DiskGraphIndex> handle_;
};

}  // namespace zr
