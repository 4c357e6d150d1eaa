// Files of layer 0: meta encoding, record encoding and positioned I/O.
#include "vector/disk_graph_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/file_system.h"
#include "util/file_util.h"
#include "util/olog.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr {

// Mixes the id's bits into a uniform u in [0, 1) taken from the top 53 bits, then returns
// floor(-ln u * level_mult) clamped to 0..16, so a node's level depends only on its id and
// level_mult. With level_mult = 1 / ln 16 ≈ 0.3607 and u = 0.01, -ln u ≈ 4.605 and the level is
// floor(1.66) = 1. Flooring u at 1e-12 keeps u = 0 from giving an infinite logarithm.
uint8_t graph_level_for(uint32_t id, double level_mult) {
  uint64_t z = (uint64_t{id} ^ 0xD1B54A32D192ED03ULL) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  double u = static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
  double level = std::floor(-std::log(std::max(u, 1e-12)) * level_mult);
  if (std::isnan(level) || level < 0) return 0;
  return static_cast<uint8_t>(std::min(level, 16.0));
}

// Layout is magic, format 1, dim, m, one metric byte, then a CRC of those 17 bytes: 21 bytes in
// all, matching kGraphMetaSize.
std::string encode_graph_meta(const GraphMeta& meta) {
  std::string out;
  put_u32(out, kGraphMetaMagic);
  put_u32(out, 1);
  put_u32(out, meta.dim);
  put_u32(out, meta.m);
  put_u8(out, static_cast<uint8_t>(meta.metric));
  put_u32(out, crc32(out));
  return out;
}

// A config without a file system gets the POSIX one.
FileSystem& graph_file_system(const GraphIndexConfig& config) {
  return config.fs ? *config.fs : *FileSystem::posix();
}

std::optional<GraphMeta> load_graph_meta(const std::string& path, FileSystem& fs) {
  auto bytes = read_file(fs, path);
  if (!bytes.is_ok() || bytes->size() < kGraphMetaSize) return std::nullopt;
  const std::string& b = *bytes;
  // The CRC covers every byte but the trailing four, so it is checked before any field is trusted.
  if (crc32(std::string_view(b).substr(0, b.size() - 4)) != load_u32(b.data() + b.size() - 4)) return std::nullopt;
  if (load_u32(b.data()) != kGraphMetaMagic) return std::nullopt;
  GraphMeta meta;
  meta.dim = load_u32(b.data() + 8);
  meta.m = load_u32(b.data() + 12);
  uint8_t metric = static_cast<uint8_t>(b[16]);
  // Metric byte 1 is cosine and 2 is dot; any other value reads as L2.
  meta.metric = metric == 1 ? Metric::kCosine : metric == 2 ? Metric::kDot : Metric::kL2;
  return meta;
}

Status save_graph_meta(const std::string& path, const GraphMeta& meta, FileSystem& fs) {
  // The directory is synced: embeddings are acknowledged once synced, and
  // they are unreadable without the meta file.
  return write_file_atomic(fs, path, encode_graph_meta(meta), path + ".tmp", DirSync::kYes);
}

Result<std::unique_ptr<DiskGraphStore>> DiskGraphStore::open(const std::string& dir, uint32_t dim, uint32_t m0,
                                                             uint64_t vec_cache_bytes, FileSystem* file_system) {
  std::unique_ptr<DiskGraphStore> s(new DiskGraphStore(dim, m0, vec_cache_bytes));
  s->nodes_path_ = path_join(dir, "nodes");
  s->vectors_path_ = path_join(dir, "vectors");
  s->fs_ = file_system ? file_system : FileSystem::posix();
  FileSystem& fs = *s->fs_;
  // Taken before the opens, so it records whether both files were already there.
  const bool existed = file_exists(fs, s->nodes_path_) && file_exists(fs, s->vectors_path_);
  ASSIGN_OR_RETURN(s->nodes_fd_, fs.open(s->nodes_path_, OpenMode::kReadWrite));
  ASSIGN_OR_RETURN(s->vectors_fd_, fs.open(s->vectors_path_, OpenMode::kReadWrite));
  // A synced embedding must not vanish with a directory entry.
  if (!existed) RETURN_IF_ERROR(fs.sync_dir(dir));
  // Nodes, then vectors, then nodes again: a writer in another process
  // appends a vector before its record, so the vectors can only be short of
  // the first count, or past the second count by more than one vector, when
  // the files are damaged.
  struct stat st;
  // Every call overwrites the shared `st`, so the device and inode must be read right after the
  // first nodes call and before the vectors call.
  auto size_of = [&](int fd, const std::string& path) -> Result<uint64_t> {
    if (::fstat(fd, &st) != 0) return Result<uint64_t>::error(os_error("stat", path));
    return static_cast<uint64_t>(st.st_size);
  };
  ASSIGN_OR_RETURN(uint64_t nodes_before, size_of(s->nodes_fd_.get(), s->nodes_path_));
  s->nodes_file_id_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  ASSIGN_OR_RETURN(uint64_t vector_bytes, size_of(s->vectors_fd_.get(), s->vectors_path_));
  ASSIGN_OR_RETURN(uint64_t nodes_after, size_of(s->nodes_fd_.get(), s->nodes_path_));
  // A partial trailing record is not counted: with m0 = 32 a record is 148 bytes, and a 3000-byte
  // file holds 20 records.
  uint64_t n = nodes_before / s->record_size_;
  s->count_.store(static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)));
  uint64_t vec_bytes = uint64_t{dim} * 4;
  // Worked case with dim 4 (16-byte vectors) and 20 records: fewer than 320 vector bytes is
  // damage. If the nodes file is still 20 records on the second stat, more than 336 bytes is also
  // damage, since one extra vector may belong to an append still in progress.
  if (vector_bytes < n * vec_bytes) {
    s->note_damage("vectors holds " + std::to_string(vector_bytes / vec_bytes) + " whole vectors for " +
                   std::to_string(n) + " node records");
  } else if (vector_bytes > (nodes_after / s->record_size_ + 1) * vec_bytes) {
    s->note_damage("nodes holds " + std::to_string(nodes_after / s->record_size_) + " records for " +
                   std::to_string(vector_bytes / vec_bytes) + " vectors");
  }
  return s;
}

// Only the first reason is kept and logged. The flag is set after the lock is released, and
// damage() reads the flag before taking the lock.
void DiskGraphStore::note_damage(const std::string& reason) const {
  {
    std::lock_guard<std::mutex> lock(damage_mu_);
    if (!damage_.empty()) return;
    damage_ = reason;
  }
  damaged_.store(true, std::memory_order_release);
  olog::log(olog::ERROR, "vector_index_damaged",
            {{"path", nodes_path_}, {"error", reason}, {"action", "rebuild before the next embedding"}});
}

std::string DiskGraphStore::damage() const {
  if (!damaged()) return {};
  std::lock_guard<std::mutex> lock(damage_mu_);
  return damage_;
}

DiskGraphStore::~DiskGraphStore() {
  // Visits all 65536 page slots; slots never allocated are null, and delete[] of null does
  // nothing.
  for (size_t i = 0; i < (size_t{1} << (32 - kStatePageBits)); ++i) delete[] state_pages_[i].load();
}

void DiskGraphStore::set_node_state(uint32_t id, bool deleted) const {
  std::atomic<std::atomic<uint8_t>*>& slot = state_pages_[id >> kStatePageBits];
  std::atomic<uint8_t>* page = slot.load(std::memory_order_acquire);
  // Two threads may both see no page: the one whose compare-exchange fails frees its own page and
  // uses the winner's, which the failed exchange loaded into `page`.
  if (page == nullptr) {
    auto* fresh = new std::atomic<uint8_t>[size_t{1} << kStatePageBits]();
    if (slot.compare_exchange_strong(page, fresh, std::memory_order_acq_rel)) {
      page = fresh;
    } else {
      delete[] fresh;  // another thread installed one: `page` holds it
    }
  }
  page[id & kStatePageMask].store(deleted ? kStateDeleted : kStateLive, std::memory_order_relaxed);
}

// Layout: trace id at 0, span id at 8, tombstone at 16, level at 17, neighbour count as two
// little-endian bytes at 18, then m0 u32 neighbour slots from 20.
bool DiskGraphStore::decode_record(const char* p, uint32_t id, NodeRec& rec, uint32_t n) const {
  rec.key.trace_id = load_u64(p);
  rec.key.span_id = load_u64(p + 8);
  uint8_t deleted = static_cast<uint8_t>(p[16]);
  rec.deleted = deleted != 0;
  rec.level = static_cast<uint8_t>(p[17]);
  uint32_t raw = static_cast<uint8_t>(p[18]) | (uint32_t{static_cast<uint8_t>(p[19])} << 8);
  uint32_t c = std::min(raw, m0_);
  rec.neighbors.clear();
  rec.neighbors.reserve(c);
  // A record is sound only if the tombstone is 0 or 1, the count is at most m0, no neighbour names
  // the node itself, every unused slot is zero (encode_record pads with zeros) and the level is 0
  // or the id's own level.
  bool sound = deleted <= 1 && raw <= m0_;
  for (uint32_t i = 0; i < c; ++i) {
    uint32_t nb = load_u32(p + 20 + 4 * i);
    sound = sound && nb != id;
    // Neighbours at or past the node count are dropped without making the record unsound.
    if (nb < n) rec.neighbors.push_back(nb);  // a damaged id names no node
  }
  for (uint32_t i = c; i < m0_ && sound; ++i) sound = load_u32(p + 20 + 4 * i) == 0;
  // A node's level is a function of its id; 0 until the insert rewrites it.
  double level_mult = 1.0 / std::log(static_cast<double>(std::max<uint32_t>(m0_ / 2, 2)));
  return sound && (rec.level == 0 || rec.level == graph_level_for(id, level_mult));
}

void DiskGraphStore::check_record(bool sound, uint32_t id) const {
  if (!sound) note_damage("node record " + std::to_string(id) + " holds values no writer writes");
}

void DiskGraphStore::scan_records(const std::function<void(uint32_t, const NodeRec&)>& fn, uint32_t from) const {
  // Records appended after this snapshot are not visited.
  uint32_t n = count();
  constexpr uint32_t kBlock = 4096;
  std::string buf;
  NodeRec rec;
  for (uint32_t first = from; first < n; first += kBlock) {
    uint32_t take = std::min(kBlock, n - first);
    buf.resize(size_t{take} * record_size_);
    if (!pread_exact(nodes_fd_.get(), buf.data(), buf.size(), uint64_t{first} * record_size_, nodes_path_).is_ok()) return;
    for (uint32_t i = 0; i < take; ++i) {
      if (!decode_record(buf.data() + size_t{i} * record_size_, first + i, rec, n)) {
        // A record that decodes as unsound goes to read_record, which rereads it before judging it
        // damaged.
        if (!read_record(first + i, rec, n)) return;
      }
      // The state byte is updated before fn runs, so fn can already rely on node_state for this
      // id.
      set_node_state(first + i, rec.deleted);
      fn(first + i, rec);
    }
  }
}

bool DiskGraphStore::read_record(uint32_t id, NodeRec& rec, uint32_t n) const {
  std::string buf(record_size_, '\0');
  // Makes three reads at most (attempts 0, 1, 2). After the third unsound decode it records damage
  // but still returns true with the clamped values.
  for (int attempt = 0;; ++attempt) {
    if (!pread_exact(nodes_fd_.get(), buf.data(), record_size_, uint64_t{id} * record_size_, nodes_path_).is_ok()) return false;
    if (decode_record(buf.data(), id, rec, n)) return true;
    // A read can meet another process's rewrite of the record half-done:
    // only a record that reads the same wrong way again is damaged.
    if (attempt == 2) {
      check_record(false, id);
      return true;
    }
  }
}

NodeRecPtr DiskGraphStore::read_node_uncached(uint32_t id) const {
  uint32_t n = count();
  // Ids at or past the current count have no record yet.
  if (id >= n) return nullptr;
  auto rec = std::make_shared<NodeRec>();
  if (!read_record(id, *rec, n)) return nullptr;
  set_node_state(id, rec->deleted);
  return rec;
}

NodeRecPtr DiskGraphStore::node(uint32_t id) {
  if (NodeRecPtr hit = node_cache_.get(id)) return hit;
  NodeRecPtr rec = read_node_uncached(id);
  // An unreadable record is not cached, so the next call reads the file again.
  if (rec) node_cache_.put(id, rec);
  return rec;
}

VecPtr DiskGraphStore::vector(uint32_t id) {
  // Checks the cache before the count, so a cached vector is returned without looking at the
  // count.
  if (VecPtr hit = vec_cache_.get(id)) return hit;
  if (id >= count()) return nullptr;
  auto v = std::make_shared<std::vector<float>>(dim_);
  size_t len = size_t{dim_} * 4;
  // Vector id sits at byte id * dim * 4 and is read straight into the floats.
  if (!pread_exact(vectors_fd_.get(), reinterpret_cast<char*>(v->data()), len, uint64_t{id} * len, vectors_path_).is_ok()) {
    return nullptr;
  }
  // The embeddings route refuses non-finite values: one here is damage, and
  // the vector counts as unreadable.
  for (float x : *v) {
    if (!std::isfinite(x)) {
      note_damage("vector " + std::to_string(id) + " holds a non-finite value");
      // The bad vector is not cached, so each later read finds it again and returns null.
      return nullptr;
    }
  }
  vec_cache_.put(id, v);
  return v;
}

std::string DiskGraphStore::encode_record(const NodeRec& rec) const {
  std::string out;
  out.reserve(record_size_);
  put_u64(out, rec.key.trace_id);
  put_u64(out, rec.key.span_id);
  put_u8(out, rec.deleted ? 1 : 0);
  put_u8(out, rec.level);
  size_t c = std::min<size_t>(rec.neighbors.size(), m0_);
  // The count is stored low byte first, matching the two bytes decode_record reads at 18 and 19.
  put_u8(out, static_cast<uint8_t>(c & 0xFF));
  put_u8(out, static_cast<uint8_t>(c >> 8));
  for (size_t i = 0; i < c; ++i) put_u32(out, rec.neighbors[i]);
  // Zero-pads the unused neighbour slots, which decode_record requires.
  out.resize(record_size_, '\0');
  return out;
}

Status DiskGraphStore::write_node(uint32_t id, NodeRec rec) {
  // Cuts the list before encoding so the cached record equals the one on disk.
  if (rec.neighbors.size() > m0_) rec.neighbors.resize(m0_);
  RETURN_IF_ERROR(fs_->pwrite(nodes_fd_.get(), encode_record(rec), uint64_t{id} * record_size_, nodes_path_));
  // The state byte and cache change only after the write succeeds.
  set_node_state(id, rec.deleted);
  node_cache_.put(id, std::make_shared<const NodeRec>(std::move(rec)));
  return Status::ok();
}

Result<uint32_t> DiskGraphStore::add_node(const SpanKey& key, VecPtr vec) {
  uint32_t id = count();
  // UINT32_MAX is refused because count_ is stored as id + 1, which would wrap to 0.
  if (id == UINT32_MAX) return Result<uint32_t>::error("vector index full");
  size_t len = size_t{dim_} * 4;
  // The vector goes before the record, the order that open's size check assumes.
  RETURN_IF_ERROR(fs_->pwrite(vectors_fd_.get(), std::string_view(reinterpret_cast<const char*>(vec->data()), len),
                              uint64_t{id} * len, vectors_path_));
  NodeRec rec;
  rec.key = key;
  // Nothing in memory changes until both writes are through: a failed
  // append leaves the count where it was, and the next append writes over
  // whatever part of this one reached the files.
  RETURN_IF_ERROR(fs_->pwrite(nodes_fd_.get(), encode_record(rec), uint64_t{id} * record_size_, nodes_path_));
  set_node_state(id, false);
  // The release store of the count comes after the state byte is set, so a reader that sees the
  // new count also sees the node as live.
  count_.store(id + 1, std::memory_order_release);
  node_cache_.put(id, std::make_shared<const NodeRec>(std::move(rec)));
  vec_cache_.put(id, std::move(vec));
  return id;
}

// Returns the first failure; a failed vectors sync skips the nodes sync.
Status DiskGraphStore::sync() {
  RETURN_IF_ERROR(fs_->sync(vectors_fd_.get(), vectors_path_));
  return fs_->sync(nodes_fd_.get(), nodes_path_);
}

}  // namespace zr
