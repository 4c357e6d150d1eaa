// Layer 0 of the disk graph on its files: "meta" (dimension, m, metric),
// "nodes" (fixed-size records: span key, tombstone flag, level, neighbour
// ids) and "vectors" (dim f32 per node). Records and vectors are read on
// demand with positioned reads through the two caches and written in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "util/file_system.h"
#include "util/result.h"
#include "util/scoped_fd.h"
#include "vector/graph_caches.h"
#include "vector/graph_config.h"

namespace zr {

struct GraphMeta {
  uint32_t dim = 0;
  uint32_t m = 16;
  Metric metric = Metric::kL2;
};

inline constexpr uint32_t kGraphMetaMagic = 0x56474958;  // "XIGV"
inline constexpr size_t kGraphMetaSize = 21;

// The deterministic level of node `id` (level_mult = 1 / ln(max(m, 2))).
uint8_t graph_level_for(uint32_t id, double level_mult);

// Nothing when the file is missing, short, fails its CRC or has another magic.
std::optional<GraphMeta> load_graph_meta(const std::string& path, FileSystem& fs);
Status save_graph_meta(const std::string& path, const GraphMeta& meta, FileSystem& fs);
std::string encode_graph_meta(const GraphMeta& meta);

class DiskGraphStore {
 public:
  // `fs` (not owned, must outlive the store; null: POSIX) opens and syncs
  // the two files.
  static Result<std::unique_ptr<DiskGraphStore>> open(const std::string& dir, uint32_t dim, uint32_t m0,
                                                      uint64_t vec_cache_bytes, FileSystem* fs = nullptr);
  ~DiskGraphStore();
  DiskGraphStore(const DiskGraphStore&) = delete;
  DiskGraphStore& operator=(const DiskGraphStore&) = delete;

  uint32_t dim() const { return dim_; }
  uint32_t m0() const { return m0_; }
  size_t record_size() const { return record_size_; }
  uint32_t count() const { return count_.load(std::memory_order_acquire); }
  // The file system the store writes through.
  FileSystem& file_system() const { return *fs_; }

  // The record of `id` (from the cache or the file); null when unreadable.
  NodeRecPtr node(uint32_t id);
  // Calls fn(record) for `id` (under the node cache lock when cached, else
  // after reading it); false when the record is unreadable.
  template <typename Fn>
  bool with_node(uint32_t id, const Fn& fn, std::optional<uint32_t> next = std::nullopt) {
    if (node_cache_.peek(id, fn, next)) return true;
    NodeRecPtr rec = node(id);
    if (!rec) return false;
    fn(*rec);
    return true;
  }
  // The vector of `id` (from the cache or the file); null when unreadable.
  VecPtr vector(uint32_t id);
  // Decodes a record straight from the file, bypassing the cache.
  NodeRecPtr read_node_uncached(uint32_t id) const;

  // Appends a node (vector first, then its record with level 0 and no
  // neighbours); its id, or an error when a write failed.
  Result<uint32_t> add_node(const SpanKey& key, VecPtr vec);
  // Calls fn(id, record) for every whole record from `from` on in id order,
  // reading the file in large blocks; stops at the first read error.
  void scan_records(const std::function<void(uint32_t, const NodeRec&)>& fn, uint32_t from = 0) const;
  // Rewrites a record in place (neighbour list cut to m0) and caches it.
  Status write_node(uint32_t id, NodeRec rec);
  // fsync of vectors, then nodes; the first failure. Embeddings written
  // before a failed sync must not be acknowledged.
  Status sync();

  // Why the files cannot be trusted as they are, or empty: their sizes
  // disagree at open, or a record or vector was read that no writer of this
  // index produces (a value outside its range, a non-finite component). The
  // first reason found is logged at ERROR; later ones are not.
  std::string damage() const;
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }
  // Whether a node is a tombstone, as its record last read or written
  // here says, without a record lookup: a dense byte per node, so a search
  // that only needs to know a node is live touches one byte instead of the
  // node cache. Unknown until the record has been read once.
  enum NodeState : uint8_t { kStateUnknown = 0, kStateLive = 1, kStateDeleted = 2 };
  NodeState node_state(uint32_t id) const {
    const std::atomic<uint8_t>* page = state_pages_[id >> kStatePageBits].load(std::memory_order_acquire);
    if (page == nullptr) return kStateUnknown;
    return static_cast<NodeState>(page[id & kStatePageMask].load(std::memory_order_relaxed));
  }
  void set_node_state(uint32_t id, bool deleted) const;

  // Device and inode of the "nodes" file this store has open.
  std::pair<uint64_t, uint64_t> nodes_file_id() const { return nodes_file_id_; }

  NodeCache& node_cache() { return node_cache_; }
  VecCache& vec_cache() { return vec_cache_; }

 private:
  DiskGraphStore(uint32_t dim, uint32_t m0, uint64_t vec_cache_bytes)
      : dim_(dim), m0_(m0), record_size_(20 + 4 * size_t{m0}), node_cache_(1048576), vec_cache_(vec_cache_bytes) {}
  std::string encode_record(const NodeRec& rec) const;
  // Decodes the record of `id`; false when it holds what no writer writes
  // (the decoded values are clamped to their ranges).
  bool decode_record(const char* p, uint32_t id, NodeRec& rec, uint32_t count) const;
  void note_damage(const std::string& reason) const;
  void check_record(bool sound, uint32_t id) const;
  // Reads and decodes one record, reading it again when it decodes as
  // damaged; false on a read error.
  bool read_record(uint32_t id, NodeRec& rec, uint32_t count) const;

  uint32_t dim_;
  uint32_t m0_;
  size_t record_size_;
  std::atomic<uint32_t> count_{0};
  FileSystem* fs_ = nullptr;
  ScopedFd nodes_fd_;
  ScopedFd vectors_fd_;
  std::string nodes_path_;
  std::string vectors_path_;
  NodeCache node_cache_;
  VecCache vec_cache_;
  std::pair<uint64_t, uint64_t> nodes_file_id_{0, 0};
  static constexpr unsigned kStatePageBits = 16;
  static constexpr uint32_t kStatePageMask = (1u << kStatePageBits) - 1;
  // 2^16 page pointers cover every u32 id; pages are allocated on first use.
  std::unique_ptr<std::atomic<std::atomic<uint8_t>*>[]> state_pages_{
      new std::atomic<std::atomic<uint8_t>*>[size_t{1} << (32 - kStatePageBits)]()};
  mutable std::atomic<bool> damaged_{false};
  mutable std::mutex damage_mu_;
  mutable std::string damage_;
};

}  // namespace zr
