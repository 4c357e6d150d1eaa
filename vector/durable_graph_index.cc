// Handle management of the durable graph index.
#include "vector/durable_graph_index.h"

#include <sys/stat.h>

#include "util/file_util.h"
#include "vector/graph_salvage.h"

namespace zr {
namespace {

std::shared_ptr<DiskGraphIndex> open_existing(const std::string& dir, const GraphIndexConfig& config) {
  auto meta = load_graph_meta(path_join(dir, "meta"), graph_file_system(config));
  if (!meta) return nullptr;
  auto opened = DiskGraphIndex::open(dir, meta->dim, config);
  return opened.is_ok() ? std::move(opened).value() : nullptr;
}

// Opens the index after rebuilding it when its files cannot be trusted: a
// fresh "meta" over old nodes, or appends after a short file, would mix new
// vectors with old ones read the wrong way.
std::shared_ptr<DiskGraphIndex> open_repaired(const std::string& dir, const GraphIndexConfig& config,
                                              std::string why) {
  if (why.empty()) why = graph_dir_damage(dir, graph_file_system(config));
  if (why.empty()) {
    auto h = open_existing(dir, config);
    if (!h || !h->damaged()) return h;
    why = h->damage();
  }
  (void)salvage_graph_dir(dir, config, why);
  return open_existing(dir, config);
}

}  // namespace

std::shared_ptr<DurableGraphIndex> DurableGraphIndex::open(const std::string& dir, const GraphIndexConfig& config) {
  std::shared_ptr<DurableGraphIndex> index(new DurableGraphIndex(dir, config));
  index->handle_ = open_repaired(dir, config, {});
  return index;
}

std::shared_ptr<DiskGraphIndex> DurableGraphIndex::handle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handle_;
}

Result<std::shared_ptr<DiskGraphIndex>> DurableGraphIndex::handle_for_insert(size_t dim) {
  std::lock_guard<std::mutex> lock(mu_);
  // Damage found since the open (or files a reload could not open) is
  // repaired before anything is appended. Searches still running keep the
  // index they hold.
  if (!handle_ || handle_->damaged()) {
    std::string why = handle_ ? handle_->damage() : graph_dir_damage(dir_, graph_file_system(config_));
    if (!why.empty()) {
      handle_.reset();
      handle_ = open_repaired(dir_, config_, why);
    }
  }
  if (handle_) return handle_;
  // A vector without components cannot fix a dimension.
  if (dim == 0 || dim > UINT32_MAX) {
    return Status::error(StatusCode::kInvalidArgument, "a vector of " + std::to_string(dim) + " values cannot be indexed");
  }
  auto opened = DiskGraphIndex::open(dir_, static_cast<uint32_t>(dim), config_);
  if (!opened.is_ok()) return Status::error("vector index " + dir_ + " does not open: " + opened.message());
  handle_ = std::move(opened).value();
  return handle_;
}

Status DurableGraphIndex::index_embedding(const SpanKey& key, std::vector<float> vector) {
  ASSIGN_OR_RETURN(std::shared_ptr<DiskGraphIndex> h, handle_for_insert(vector.size()));
  return h->index_embedding(key, std::move(vector));
}

Status DurableGraphIndex::replace_embedding(const SpanKey& key, std::vector<float> vector) {
  ASSIGN_OR_RETURN(std::shared_ptr<DiskGraphIndex> h, handle_for_insert(vector.size()));
  return h->replace_embedding(key, std::move(vector));
}

std::vector<VectorHit> DurableGraphIndex::search(std::span<const float> query, size_t k,
                                                 const SpanPredicate& accept) const {
  auto h = handle();
  return h ? h->search(query, k, accept) : std::vector<VectorHit>{};
}

Status DurableGraphIndex::flush() {
  if (auto h = handle()) return h->flush();
  return Status::ok();
}

Status DurableGraphIndex::reload() {
  auto fresh = open_existing(dir_, config_);
  std::shared_ptr<DiskGraphIndex> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(handle_);
    if (fresh && old) fresh->adopt_live_keys(*old);
    handle_ = std::move(fresh);
  }
  return Status::ok();  // `old` is released here, or by its last searcher
}

size_t DurableGraphIndex::len() const {
  auto h = handle();
  return h ? h->count() : 0;
}

std::optional<uint32_t> DurableGraphIndex::dimension() const {
  if (auto h = handle()) return h->dim();
  return std::nullopt;
}

bool DurableGraphIndex::reload_if_stale() {
  auto h = handle();
  FileSystem& fs = graph_file_system(config_);
  if (!h) {
    if (!load_graph_meta(path_join(dir_, "meta"), fs)) return false;
  } else {
    Result<struct stat> stat_of = fs.stat(path_join(dir_, "nodes"));
    if (!stat_of) return false;
    const struct stat& st = *stat_of;
    // Another process's rebuild replaces the files: same size, new inode.
    std::pair<uint64_t, uint64_t> file_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (static_cast<uint64_t>(st.st_size) / h->store().record_size() == h->count() &&
        file_id == h->store().nodes_file_id()) {
      return false;
    }
  }
  (void)reload();
  return true;
}

}  // namespace zr
