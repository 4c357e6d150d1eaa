// Open, insert, search and flush of the disk graph, plus the "upper" file.
#include "vector/disk_graph_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "util/file_util.h"
#include "util/olog.h"
#include "vector/simd.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr {
namespace {

// Maps a float to an integer with the same order as the IEEE total order.
inline int32_t total_order_key(float f) {
  int32_t i = std::bit_cast<int32_t>(f);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}
inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }
inline bool scored_less(const Scored& a, const Scored& b) {
  int32_t ka = total_order_key(a.dist), kb = total_order_key(b.dist);
  return ka != kb ? ka < kb : a.id < b.id;
}
struct ScoredGreater {  // min-heap by (distance, id)
  bool operator()(const Scored& a, const Scored& b) const { return scored_less(b, a); }
};
struct ScoredLess {  // max-heap by (distance, id)
  bool operator()(const Scored& a, const Scored& b) const { return scored_less(a, b); }
};

// Per-thread scratch of one layer search, reused so a search allocates
// nothing per visited node: visited marks by generation and the two heaps.
struct SearchScratch {
  std::vector<uint32_t> marks;
  uint32_t generation = 0;
  std::vector<Scored> candidates;
  std::vector<Scored> results;
  std::vector<uint32_t> upper_list;
  std::vector<uint32_t> fresh;
  std::vector<float> dists;
  std::vector<const float*> vectors;

  void begin(uint32_t count) {
    if (marks.size() < count) marks.resize(count, 0);
    if (++generation == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      generation = 1;
    }
    candidates.clear();
    results.clear();
  }
  // True when `id` was not visited before (and marks it).
  bool visit(uint32_t id) {
    if (id >= marks.size()) marks.resize(size_t{id} + 1, 0);
    if (marks[id] == generation) return false;
    marks[id] = generation;
    return true;
  }
};

SearchScratch& scratch() {
  thread_local SearchScratch s;
  return s;
}

}  // namespace

std::string encode_upper(const GraphEntry& entry, const UpperMap& lists) {
  std::string out;
  put_u8(out, entry.has_entry ? 1 : 0);
  if (entry.has_entry) {
    put_u32(out, entry.entry_id);
    put_u8(out, entry.max_level);
  }
  put_u64(out, lists.size());
  for (const auto& [key, list] : lists) {
    put_u32(out, static_cast<uint32_t>(key >> 8));
    put_u8(out, static_cast<uint8_t>(key & 0xFF));
    size_t c = std::min<size_t>(list.size(), 0xFFFF);
    put_u8(out, static_cast<uint8_t>(c & 0xFF));
    put_u8(out, static_cast<uint8_t>(c >> 8));
    for (size_t i = 0; i < c; ++i) put_u32(out, list[i]);
  }
  put_u32(out, crc32(out));
  return out;
}

UpperFile load_upper(const std::string& path, FileSystem& fs) {
  UpperFile none;
  auto bytes = read_file(fs, path);
  if (!bytes.is_ok() || bytes->size() < 4) return none;
  std::string_view b(*bytes);
  if (crc32(b.substr(0, b.size() - 4)) != load_u32(b.data() + b.size() - 4)) return none;
  Cur cur(b.substr(0, b.size() - 4));
  UpperFile out;
  uint8_t has = 0;
  if (!cur.u8(has)) return none;
  if (has == 1) {
    out.entry.has_entry = true;
    uint8_t level = 0;
    if (!cur.u32(out.entry.entry_id) || !cur.u8(level)) return none;
    out.entry.max_level = level;
  }
  uint64_t n = 0;
  if (!cur.u64(n) || n > cur.remaining() / 7) return none;
  out.lists.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t id = 0;
    uint8_t layer = 0, c0 = 0, c1 = 0;
    if (!cur.u32(id) || !cur.u8(layer) || !cur.u8(c0) || !cur.u8(c1)) return none;
    uint32_t c = c0 | (uint32_t{c1} << 8);
    if (cur.remaining() < size_t{c} * 4) return none;
    std::vector<uint32_t> list(c);
    for (uint32_t j = 0; j < c; ++j) (void)cur.u32(list[j]);
    out.lists[upper_key(id, layer)] = std::move(list);
  }
  out.valid = true;
  return out;
}

Result<std::shared_ptr<DiskGraphIndex>> DiskGraphIndex::open(const std::string& dir, uint32_t dim,
                                                             const GraphIndexConfig& config) {
  using R = Result<std::shared_ptr<DiskGraphIndex>>;
  FileSystem& fs = graph_file_system(config);
  RETURN_IF_ERROR(fs.create_dirs(dir));
  std::string meta_path = path_join(dir, "meta");
  GraphMeta meta{dim, config.m, config.metric};
  if (auto loaded = load_graph_meta(meta_path, fs)) {
    meta = *loaded;
  } else {
    RETURN_IF_ERROR(save_graph_meta(meta_path, meta, fs));
  }
  std::shared_ptr<DiskGraphIndex> g(new DiskGraphIndex());
  g->m_ = meta.m;
  g->m0_ = std::max<uint32_t>(2, meta.m > UINT32_MAX / 2 ? UINT32_MAX : 2 * meta.m);
  if (g->m0_ > 0xFFFF) return R::error("vector index meta names an impossible m");
  g->level_mult_ = 1.0 / std::log(static_cast<double>(std::max<uint32_t>(meta.m, 2)));
  g->ef_construction_ = std::max<size_t>(meta.m, config.ef_construction);
  g->ef_search_ = std::max<size_t>(1, config.ef_search);
  g->metric_ = meta.metric;
  g->upper_path_ = path_join(dir, "upper");
  ASSIGN_OR_RETURN(g->store_, DiskGraphStore::open(dir, meta.dim, g->m0_, config.vec_cache_bytes, config.fs));

  UpperFile upper = load_upper(g->upper_path_, fs);
  uint32_t count = g->store_->count();
  if (!upper.valid && count > 0) {
    // Missing after a crash before the first flush; otherwise damaged. The
    // upper layers are an accelerator: searches walk layer 0 from the
    // entry found in the records, and later inserts link new upper lists.
    bool there = file_exists(fs, g->upper_path_);
    olog::log(there ? olog::ERROR : olog::WARN, there ? "vector_index_upper_damaged" : "vector_index_upper_missing",
              {{"path", g->upper_path_}, {"nodes", count}, {"action", "entry point taken from the node records"}});
  } else if (upper.entry.has_entry && upper.entry.entry_id >= count) {
    olog::log(olog::ERROR, "vector_index_upper_damaged",
              {{"path", g->upper_path_}, {"nodes", count}, {"entry", upper.entry.entry_id},
               {"action", "entry point taken from the node records"}});
  }
  // An entry naming no node (the node file lost records) is as good as none.
  if (upper.entry.has_entry && upper.entry.entry_id < count) {
    g->entry_ = upper.entry;
    g->upper_ = std::move(upper.lists);
  } else {
    // Without a flushed entry the upper links are unknown: searches start
    // from the highest-level live node and walk layer 0.
    GraphEntry e;
    g->store_->scan_records([&](uint32_t id, const NodeRec& rec) {
      if (rec.deleted) return;
      if (!e.has_entry || rec.level > e.max_level) e = GraphEntry{true, id, rec.level};
    });
    g->entry_ = e;
    if (upper.entry.has_entry) g->upper_.clear();
    else g->upper_ = std::move(upper.lists);
  }
  return g;
}

bool DiskGraphIndex::is_live(uint32_t id) const {
  switch (store_->node_state(id)) {
    case DiskGraphStore::kStateLive:
      return true;
    case DiskGraphStore::kStateDeleted:
      return false;
    case DiskGraphStore::kStateUnknown:
      break;
  }
  bool alive = false;
  store_->with_node(id, [&](const NodeRec& rec) { alive = !rec.deleted; });
  return alive;
}

GraphEntry DiskGraphIndex::entry() const {
  std::lock_guard<std::mutex> lock(entry_mu_);
  return entry_;
}

float DiskGraphIndex::dist(std::span<const float> query, uint32_t node) const {
  VecPtr v = store_->vector(node);
  if (!v) return std::numeric_limits<float>::infinity();
  if (metric_ == Metric::kDot) return -simd::dot(query, *v);
  return simd::l2_sq(query, *v);
}

void DiskGraphIndex::distances(std::span<const float> query, std::span<const uint32_t> ids, float* out) const {
  std::vector<const float*>& data = scratch().vectors;
  data.resize(ids.size());
  size_t n = std::min<size_t>(query.size(), store_->dim());
  const float* q = query.data();
  bool dot = metric_ == Metric::kDot;
  simd::Kernel kernel = dot ? simd::dot_kernel() : simd::l2_sq_kernel();
  size_t lines = (n * sizeof(float) + 63) / 64;
  bool missed = false;
  store_->vec_cache().with_data(ids, data.data(), [&] {
    // Cached vectors sit at scattered heap addresses: the next one is
    // fetched while this one's distance is computed.
    auto prefetch = [&](const float* p) {
      if (p == nullptr) return;
      for (size_t l = 0; l < lines; ++l) __builtin_prefetch(reinterpret_cast<const char*>(p) + 64 * l);
    };
    if (!ids.empty()) prefetch(data[0]);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + 1 < ids.size()) prefetch(data[i + 1]);
      if (data[i] == nullptr) {
        out[i] = std::numeric_limits<float>::quiet_NaN();
        missed = true;
        continue;
      }
      float d = kernel(q, data[i], n);
      out[i] = dot ? -d : d;
    }
  });
  if (!missed) return;
  // Misses are read from disk outside the cache lock.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (data[i] == nullptr) out[i] = dist(query, ids[i]);
  }
}

std::vector<uint32_t> DiskGraphIndex::neighbors_at(uint32_t id, uint8_t layer) const {
  if (layer == 0) {
    NodeRecPtr rec = store_->node(id);
    return rec ? rec->neighbors : std::vector<uint32_t>{};
  }
  std::lock_guard<std::mutex> lock(upper_mu_);
  auto it = upper_.find(upper_key(id, layer));
  return it == upper_.end() ? std::vector<uint32_t>{} : it->second;
}

template <typename Keep>
void DiskGraphIndex::search_layer(std::span<const float> query, std::span<const uint32_t> entries, size_t ef,
                                  uint8_t layer, const Keep& keep, std::vector<Scored>& out) const {
  SearchScratch& s = scratch();
  uint32_t count = store_->count();
  s.begin(count);
  auto& cand = s.candidates;
  auto& res = s.results;
  for (uint32_t e : entries) {
    if (!s.visit(e)) continue;
    Scored sc{dist(query, e), e};
    cand.push_back(sc);
    std::push_heap(cand.begin(), cand.end(), ScoredGreater{});
    if (keep(e)) {
      res.push_back(sc);
      std::push_heap(res.begin(), res.end(), ScoredLess{});
    }
  }
  // A node enters the results only when it beats the farthest of a full
  // set; `keep` (a record lookup) is asked only then.
  auto offer = [&](const Scored& sc) {
    if (res.size() >= ef && !scored_less(sc, res.front())) return;
    if (!keep(sc.id)) return;
    res.push_back(sc);
    std::push_heap(res.begin(), res.end(), ScoredLess{});
    if (res.size() > ef) {
      std::pop_heap(res.begin(), res.end(), ScoredLess{});
      res.pop_back();
    }
  };
  auto expand_all = [&](std::span<const uint32_t> neighbors) {
    s.fresh.clear();
    for (uint32_t nb : neighbors) {
      if (nb < count && s.visit(nb)) s.fresh.push_back(nb);
    }
    s.dists.resize(s.fresh.size());
    distances(query, s.fresh, s.dists.data());
    for (size_t i = 0; i < s.fresh.size(); ++i) {
      Scored sc{s.dists[i], s.fresh[i]};
      // Once the results are full their farthest only comes closer, so a
      // node beyond it now would end the walk when popped: it never needs
      // to enter the candidates.
      if (res.size() >= ef && total_less(res.front().dist, sc.dist)) continue;
      cand.push_back(sc);
      std::push_heap(cand.begin(), cand.end(), ScoredGreater{});
      offer(sc);
    }
  };
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), ScoredGreater{});
    Scored c = cand.back();
    cand.pop_back();
    if (res.size() >= ef && total_less(res.front().dist, c.dist)) break;
    if (layer == 0) {
      s.upper_list.clear();
      // The next nearest candidate is likely expanded next.
      std::optional<uint32_t> next;
      if (!cand.empty()) next = cand.front().id;
      bool read = store_->with_node(
          c.id, [&](const NodeRec& rec) { s.upper_list.assign(rec.neighbors.begin(), rec.neighbors.end()); }, next);
      if (!read) continue;
      expand_all(s.upper_list);
    } else {
      s.upper_list.clear();
      {
        std::lock_guard<std::mutex> lock(upper_mu_);
        auto it = upper_.find(upper_key(c.id, layer));
        if (it != upper_.end()) s.upper_list.assign(it->second.begin(), it->second.end());
      }
      expand_all(s.upper_list);
    }
  }
  out.assign(res.begin(), res.end());
  std::sort(out.begin(), out.end(), scored_less);
}

std::vector<Scored> DiskGraphIndex::search_layer_for_test(std::span<const float> query,
                                                          std::span<const uint32_t> entries, size_t ef,
                                                          uint8_t layer,
                                                          const std::function<bool(uint32_t)>& keep) const {
  std::vector<Scored> out;
  search_layer(query, entries, ef, layer, keep, out);
  return out;
}

std::vector<Scored> DiskGraphIndex::select_neighbors(std::span<const Scored> candidates, size_t limit) const {
  std::vector<Scored> chosen;
  static const std::vector<float> kEmpty;
  for (const Scored& c : candidates) {
    if (chosen.size() >= limit) break;
    VecPtr cv = store_->vector(c.id);
    std::span<const float> cvec = cv ? std::span<const float>(*cv) : std::span<const float>(kEmpty);
    bool keep = true;
    for (const Scored& s : chosen) {
      float bound = total_less(c.dist, s.dist) ? s.dist : c.dist;
      if (std::isnan(bound)) bound = c.dist;
      if (dist(cvec, s.id) < bound) {
        keep = false;
        break;
      }
    }
    if (keep) chosen.push_back(c);
  }
  return chosen;
}

Status DiskGraphIndex::set_neighbors_at(uint32_t id, uint8_t layer, std::vector<uint32_t> list) {
  if (layer == 0) {
    NodeRecPtr rec = store_->node(id);
    if (!rec) return Status::error("vector index node unreadable");
    NodeRec next = *rec;
    next.neighbors = std::move(list);
    return store_->write_node(id, std::move(next));
  }
  std::lock_guard<std::mutex> lock(upper_mu_);
  upper_[upper_key(id, layer)] = std::move(list);
  return Status::ok();
}

void DiskGraphIndex::greedy_descent(std::span<const float> q, uint32_t& ep, uint8_t from_level,
                                    uint8_t down_to) const {
  auto live = [this](uint32_t id) { return is_live(id); };
  std::vector<Scored> w;
  for (int layer = from_level; layer > down_to; --layer) {
    search_layer(q, std::span<const uint32_t>(&ep, 1), 1, static_cast<uint8_t>(layer), live, w);
    if (!w.empty()) ep = w.front().id;
  }
}

Result<uint32_t> DiskGraphIndex::insert(const SpanKey& key, std::vector<float> vector) {
  if (metric_ == Metric::kCosine) vector = simd::normalize(vector);
  if (vector.size() != store_->dim()) {
    return Status::error(StatusCode::kInvalidArgument, "a vector of " + std::to_string(vector.size()) +
                                                           " values for an index of " +
                                                           std::to_string(store_->dim()));
  }
  auto vec = std::make_shared<const std::vector<float>>(std::move(vector));
  ASSIGN_OR_RETURN(uint32_t id, store_->add_node(key, vec));
  Status linked = link(id, graph_level_for(id, level_mult_), vec);
  if (!linked.is_ok()) {
    // The node is in the files but not whole in the graph: it is marked
    // deleted so that it never answers. Should that write fail too, the
    // node stays live in memory and on disk alike, reachable through the
    // links that were written; its span then has two live nodes at most,
    // and searches return a span once.
    if (NodeRecPtr rec = store_->node(id)) {
      NodeRec dead = *rec;
      dead.deleted = true;
      (void)store_->write_node(id, std::move(dead));
    }
    return linked;
  }
  return id;
}

Status DiskGraphIndex::link(uint32_t id, uint8_t level, const VecPtr& vec) {
  if (level > 0) {
    NodeRecPtr added_rec = store_->node(id);
    if (!added_rec) return Status::error("vector index node " + std::to_string(id) + " cannot be read back");
    NodeRec rec = *added_rec;
    rec.level = level;
    RETURN_IF_ERROR(store_->write_node(id, std::move(rec)));
  }
  GraphEntry e = entry();
  if (!e.has_entry) {
    std::lock_guard<std::mutex> lock(entry_mu_);
    entry_ = GraphEntry{true, id, level};
    return Status::ok();
  }
  std::span<const float> q(*vec);
  uint32_t ep = e.entry_id;
  greedy_descent(q, ep, e.max_level, level);
  auto live = [this](uint32_t n) { return is_live(n); };
  std::vector<uint32_t> entries{ep};
  std::vector<Scored> w;
  for (int lc = std::min<int>(level, e.max_level); lc >= 0; --lc) {
    uint8_t layer = static_cast<uint8_t>(lc);
    search_layer(q, entries, ef_construction_, layer, live, w);
    std::erase_if(w, [id](const Scored& s) { return s.id == id; });
    std::vector<Scored> chosen = select_neighbors(w, m_);
    std::vector<uint32_t> ids;
    ids.reserve(chosen.size());
    for (const Scored& s : chosen) ids.push_back(s.id);
    RETURN_IF_ERROR(set_neighbors_at(id, layer, ids));
    size_t cap = layer == 0 ? m0_ : m_;
    for (uint32_t n : ids) {
      std::vector<uint32_t> list = neighbors_at(n, layer);
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
      if (list.size() > cap) {
        VecPtr nv = store_->vector(n);
        static const std::vector<float> kEmpty;
        std::span<const float> nq = nv ? std::span<const float>(*nv) : std::span<const float>(kEmpty);
        std::vector<Scored> scored;
        scored.reserve(list.size());
        for (uint32_t x : list) scored.push_back(Scored{dist(nq, x), x});
        std::stable_sort(scored.begin(), scored.end(),
                         [](const Scored& a, const Scored& b) { return total_less(a.dist, b.dist); });
        std::vector<Scored> kept = select_neighbors(scored, cap);
        list.clear();
        for (const Scored& s : kept) list.push_back(s.id);
      }
      RETURN_IF_ERROR(set_neighbors_at(n, layer, std::move(list)));
    }
    entries.clear();
    if (w.empty()) entries.push_back(ep);
    else
      for (const Scored& s : w) entries.push_back(s.id);
  }
  if (level > e.max_level) {
    std::lock_guard<std::mutex> lock(entry_mu_);
    entry_ = GraphEntry{true, id, level};
  }
  return Status::ok();
}

Status DiskGraphIndex::index_embedding(const SpanKey& key, std::vector<float> vector) {
  ASSIGN_OR_RETURN(uint32_t id, insert(key, std::move(vector)));
  if (live_by_key_) (*live_by_key_)[key] = id;
  return Status::ok();
}

void DiskGraphIndex::adopt_live_keys(DiskGraphIndex& older) {
  if (!older.live_by_key_ || older.store_->nodes_file_id() != store_->nodes_file_id()) return;
  uint32_t from = older.count();
  if (from > count()) return;
  live_by_key_ = std::move(older.live_by_key_);
  older.live_by_key_.reset();
  // Another process replaced a span by appending its new node and marking
  // the old one: the appended records alone say where each span now lives.
  store_->scan_records(
      [&](uint32_t id, const NodeRec& rec) {
        if (!rec.deleted) (*live_by_key_)[rec.key] = id;
      },
      from);
}

Status DiskGraphIndex::replace_embedding(const SpanKey& key, std::vector<float> vector) {
  if (!live_by_key_) {
    live_by_key_.emplace();
    store_->scan_records([&](uint32_t id, const NodeRec& rec) {
      if (!rec.deleted) (*live_by_key_)[rec.key] = id;
    });
  }
  std::optional<uint32_t> previous;
  if (auto it = live_by_key_->find(key); it != live_by_key_->end()) previous = it->second;
  ASSIGN_OR_RETURN(uint32_t id, insert(key, std::move(vector)));
  (*live_by_key_)[key] = id;
  // The new node is in place before the old one leaves: a crash between the
  // two writes leaves both, and searches return a span once whatever holds.
  // A failed write of the old node's mark is reported all the same.
  if (previous && *previous != id) {
    NodeRecPtr rec = store_->node(*previous);
    if (!rec) return Status::error("vector index node " + std::to_string(*previous) + " cannot be read back");
    NodeRec dead = *rec;
    dead.deleted = true;
    RETURN_IF_ERROR(store_->write_node(*previous, std::move(dead)));
  }
  return Status::ok();
}

std::vector<VectorHit> DiskGraphIndex::search(std::span<const float> query, size_t k,
                                              const SpanPredicate& accept) const {
  if (k == 0 || query.size() != store_->dim()) return {};
  std::vector<float> normalized;
  std::span<const float> q = query;
  if (metric_ == Metric::kCosine) {
    normalized = simd::normalize(query);
    q = normalized;
  }
  GraphEntry e = entry();
  if (!e.has_entry) return {};
  uint32_t ep = e.entry_id;
  greedy_descent(q, ep, e.max_level, 0);
  auto keep = [&](uint32_t id) {
    if (!accept) return is_live(id);
    bool alive = false;
    SpanKey key;
    store_->with_node(id, [&](const NodeRec& rec) {
      alive = !rec.deleted;
      key = rec.key;
    });
    return alive && (!accept || accept(key));  // the caller's predicate runs outside the cache lock
  };
  std::vector<Scored> w;
  search_layer(q, std::span<const uint32_t>(&ep, 1), std::max(ef_search_, k), 0, keep, w);
  std::vector<VectorHit> hits;
  hits.reserve(std::min(k, w.size()));
  std::unordered_set<SpanKey, SpanKeyHash> seen;
  for (const Scored& s : w) {
    if (hits.size() >= k) break;
    NodeRecPtr rec = store_->node(s.id);
    if (!rec) continue;
    // Two live nodes of one span (a replacement cut short by a crash): the
    // closer one answers.
    if (!seen.insert(rec->key).second) continue;
    float score = metric_ == Metric::kDot ? s.dist : std::sqrt(std::max(s.dist, 0.0f));
    hits.push_back(VectorHit{rec->key, score});
  }
  return hits;
}

Status DiskGraphIndex::flush() {
  RETURN_IF_ERROR(store_->sync());
  std::lock_guard<std::mutex> lock(upper_mu_);
  std::string bytes = encode_upper(entry(), upper_);
  // The upper layers are an accelerator rebuilt from the node records when
  // lost or damaged: their save does not decide whether embeddings are durable.
  (void)write_file_atomic(store_->file_system(), upper_path_, bytes, upper_path_ + ".tmp", DirSync::kNo);
  return Status::ok();
}

}  // namespace zr
