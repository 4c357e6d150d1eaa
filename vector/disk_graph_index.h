// DiskGraphIndex: a layered proximity graph whose layer 0 lives in the
// store's node records and vectors, and whose sparse upper layers are kept in
// memory and written to the checksummed "upper" file on flush. Searches may
// run concurrently with each other and with one insert; inserts come from
// one thread at a time (the engine's write lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ids.h"
#include "util/result.h"
#include "vector/disk_graph_store.h"
#include "vector/graph_config.h"
#include "vector/graph_index.h"

namespace zr {

struct GraphEntry {
  bool has_entry = false;
  uint32_t entry_id = 0;
  uint8_t max_level = 0;
};

// (node id << 8 | layer) -> neighbour ids, for layers 1 and above.
using UpperMap = std::unordered_map<uint64_t, std::vector<uint32_t>>;
inline uint64_t upper_key(uint32_t id, uint8_t layer) { return (uint64_t{id} << 8) | layer; }

struct UpperFile {
  GraphEntry entry;
  UpperMap lists;
  bool valid = false;  // the file was there and read whole
};
// No entry and an empty map when the file is missing, short, fails its CRC
// or is truncated anywhere.
UpperFile load_upper(const std::string& path, FileSystem& fs);
std::string encode_upper(const GraphEntry& entry, const UpperMap& lists);

// (distance, node id), compared by the IEEE total order of the distance,
// then the id.
struct Scored {
  float dist;
  uint32_t id;
};

class DiskGraphIndex {
 public:
  static Result<std::shared_ptr<DiskGraphIndex>> open(const std::string& dir, uint32_t dim,
                                                      const GraphIndexConfig& config);

  // Adds a node for the vector. A vector of another dimension, or a write
  // that fails, is an error; a node appended before the failing write is
  // marked deleted (when that write goes through), so it never answers.
  Status index_embedding(const SpanKey& key, std::vector<float> vector);
  // Inserts the vector and marks every earlier live node of the same span
  // deleted, so searches see only the new one. On an error the earlier node
  // stays live.
  Status replace_embedding(const SpanKey& key, std::vector<float> vector);
  std::vector<VectorHit> search(std::span<const float> query, size_t k, const SpanPredicate& accept) const;
  // Syncs the node and vector files, then saves the upper layers; the sync's
  // error when it fails (the embeddings since the last flush may be lost).
  Status flush();

  uint32_t dim() const { return store_->dim(); }
  uint32_t m() const { return m_; }
  Metric metric() const { return metric_; }
  uint32_t count() const { return store_->count(); }
  GraphEntry entry() const;
  DiskGraphStore& store() const { return *store_; }
  // See DiskGraphStore::damage.
  bool damaged() const { return store_->damaged(); }
  std::string damage() const { return store_->damage(); }

  // Takes over `older`'s span -> live node map when both read the same
  // files and this one has at least as many nodes: only the nodes added
  // since are read, instead of every record on the next replacement.
  // Inserts run under the engine's write lock, as does this.
  void adopt_live_keys(DiskGraphIndex& older);

  // Exposed for tests: one layer's beam search and the neighbour choice.
  std::vector<Scored> search_layer_for_test(std::span<const float> query, std::span<const uint32_t> entries,
                                            size_t ef, uint8_t layer,
                                            const std::function<bool(uint32_t)>& keep) const;
  std::vector<Scored> select_neighbors(std::span<const Scored> candidates, size_t limit) const;
  std::vector<uint32_t> neighbors_at(uint32_t id, uint8_t layer) const;

 private:
  DiskGraphIndex() = default;
  template <typename Keep>
  void search_layer(std::span<const float> query, std::span<const uint32_t> entries, size_t ef, uint8_t layer,
                    const Keep& keep, std::vector<Scored>& out) const;
  float dist(std::span<const float> query, uint32_t node) const;
  // Not a tombstone (false when the record cannot be read).
  bool is_live(uint32_t id) const;
  // dist() of every id into out[], the cached vectors under one cache lock.
  void distances(std::span<const float> query, std::span<const uint32_t> ids, float* out) const;
  Status set_neighbors_at(uint32_t id, uint8_t layer, std::vector<uint32_t> list);
  void greedy_descent(std::span<const float> q, uint32_t& ep, uint8_t from_level, uint8_t down_to) const;
  // Inserts and returns the new node's id (see index_embedding for errors).
  Result<uint32_t> insert(const SpanKey& key, std::vector<float> vector);
  // Links node `id` (just appended at `level`) into the graph.
  Status link(uint32_t id, uint8_t level, const VecPtr& vec);

  std::unique_ptr<DiskGraphStore> store_;
  mutable std::mutex upper_mu_;
  UpperMap upper_;
  mutable std::mutex entry_mu_;
  GraphEntry entry_;
  uint32_t m_ = 16;
  uint32_t m0_ = 32;
  double level_mult_ = 0;
  size_t ef_construction_ = 64;
  size_t ef_search_ = 100;
  Metric metric_ = Metric::kL2;
  std::string upper_path_;
  // Span key -> its live node, built on the first replacement (inserts run
  // under the engine's write lock, so it needs no lock of its own).
  std::optional<std::unordered_map<SpanKey, uint32_t, SpanKeyHash>> live_by_key_;
};

}  // namespace zr
