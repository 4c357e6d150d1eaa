// The search paths of Bm25TextIndex: the general path over merged in-memory
// and snapshot postings (block skipping for one term, WAND for several) and
// the block-max path of a disk-only index. Every path offers candidates to
// the same top-k heap, so they agree with an exhaustive scan.
#include <algorithm>

#include "util/saturating.h"
#include "text/bm25_scoring.h"
#include "text/bm25_text_index.h"

namespace zr {
namespace {

// One query term's merged postings with their document lengths.
struct TermPostings {
  SharedPostings list;
  std::vector<uint32_t> lens;
  std::vector<BlockSummary> blocks;
  float idf = 0.0f;
  float bound = 0.0f;  // idf * (k1 + 1)
};

bool accepts(const SpanPredicate* accept, const SpanKey& key) { return accept == nullptr || (*accept)(key); }

// Document lengths of a sorted posting list: the parts' length plus the
// in-memory length, saturating. False if some span has no length at all.
bool doc_lens_for_sorted(const Bm25State& st, const PostingList& list, std::vector<uint32_t>& out) {
  out.resize(list.size());
  const std::vector<DocLen>* disk = st.part_docs->empty() ? nullptr : st.part_docs.get();
  auto cursor = disk ? disk->begin() : std::vector<DocLen>::const_iterator();
  for (size_t i = 0; i < list.size(); ++i) {
    const SpanKey& key = list[i].key;
    uint32_t len = 0;
    if (disk) {
      // Forward walk over the sorted document list, galloping from the
      // current position: a few steps per posting whether the postings are
      // dense among the documents or far apart.
      cursor = doc_at_or_after(cursor, disk->end(), key);
      if (cursor != disk->end() && cursor->key == key) len = cursor->len;
    }
    if (const uint32_t mem = st.doc_lens.get(key); mem != 0) len = saturating_add_u32(len, mem);
    if (len == 0) return false;
    out[i] = len;
  }
  return true;
}

void rank_single_term(const TermPostings& t, float avgdl, const SpanPredicate* accept, TopK& top) {
  const PostingList& list = *t.list;
  size_t begin = 0;
  for (const BlockSummary& b : t.blocks) {
    const float bound = t.idf * bm25_factor(b.max_tf, b.min_len, avgdl);
    if (!(top.theta() > bound)) {
      for (size_t i = begin; i < b.end; ++i) {
        if (accepts(accept, list[i].key)) top.push(t.idf * bm25_factor(list[i].tf, t.lens[i], avgdl), list[i].key);
      }
    }
    begin = b.end;
  }
}

// WAND over one cursor per term; `terms` are in ascending term order, which
// is also the order contributions are added in.
void rank_wand(const std::vector<TermPostings>& terms, float avgdl, const SpanPredicate* accept, TopK& top) {
  std::vector<size_t> pos(terms.size(), 0);
  std::vector<size_t> order(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) order[t] = t;
  auto key_at = [&](size_t t) -> const SpanKey& { return (*terms[t].list)[pos[t]].key; };
  for (;;) {
    order.erase(std::remove_if(order.begin(), order.end(), [&](size_t t) { return pos[t] >= terms[t].list->size(); }),
                order.end());
    if (order.empty()) return;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key_at(a) < key_at(b); });
    const float theta = top.theta();
    float sum = 0.0f;
    size_t pivot = order.size();
    for (size_t k = 0; k < order.size(); ++k) {
      sum += terms[order[k]].bound;
      if (sum >= theta) {
        pivot = k;
        break;
      }
    }
    if (pivot == order.size()) return;
    const SpanKey pivot_key = key_at(order[pivot]);
    if (key_at(order[0]) == pivot_key) {
      if (accepts(accept, pivot_key)) {
        float score = 0.0f;
        for (size_t t = 0; t < terms.size(); ++t) {
          if (pos[t] < terms[t].list->size() && key_at(t) == pivot_key) {
            score += terms[t].idf * bm25_factor((*terms[t].list)[pos[t]].tf, terms[t].lens[pos[t]], avgdl);
          }
        }
        top.push(score, pivot_key);
      }
      for (size_t t : order) {
        if (key_at(t) == pivot_key) ++pos[t];
      }
    } else {
      // The first cursor is before the pivot: move it up to the pivot span.
      const size_t t = order[0];
      const PostingList& list = *terms[t].list;
      pos[t] = static_cast<size_t>(
          std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(pos[t]), list.end(), pivot_key,
                           [](const Posting& p, const SpanKey& k) { return p.key < k; }) -
          list.begin());
    }
  }
}

}  // namespace

std::vector<std::string> Bm25TextIndex::query_terms(std::string_view query) const {
  std::vector<std::string> terms = tokenizer_->tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

std::vector<Bm25Hit> Bm25TextIndex::search_impl(std::string_view query, size_t limit,
                                                const SpanPredicate* accept) {
  if (limit == 0) return {};
  SearchContext ctx;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    const Bm25State& st = *state_;
    ctx.n = doc_count_locked(st);
    ctx.avgdl = static_cast<float>(st.total_tokens) / static_cast<float>(ctx.n);
    ctx.disk_only = !st.parts.empty() && (st.parts.size() == 1 || st.straddlers == 0) && st.doc_lens.empty() &&
                    st.sorted.empty() && st.pending.empty();
    ctx.disk_generation = st.disk_generation;
  }
  if (ctx.n == 0) return {};
  const std::vector<std::string> terms = query_terms(query);
  if (terms.empty()) return {};
  if (ctx.disk_only) {
    if (auto hits = search_disk_block_max(terms, limit, accept, ctx)) {
      block_max_searches_.fetch_add(1, std::memory_order_relaxed);
      return std::move(*hits);
    }
  }
  return search_general(terms, limit, accept, ctx);
}

std::vector<Bm25Hit> Bm25TextIndex::search_general(const std::vector<std::string>& query,
                                                   size_t limit, const SpanPredicate* accept,
                                                   const SearchContext& started) {
  std::lock_guard<std::mutex> lock(state_mu_);
  Bm25State& st = *state_;
  ensure_sorted_locked(st);
  // Statistics are taken again here so that they match the postings read
  // below even if the index changed since the search started.
  SearchContext ctx = started;
  ctx.n = doc_count_locked(st);
  if (ctx.n == 0) return {};
  ctx.avgdl = static_cast<float>(st.total_tokens) / static_cast<float>(ctx.n);

  std::vector<TermPostings> terms;
  for (const std::string& term : query) {
    // The term's postings in every part and in memory, merged by span key:
    // a span's frequencies in several parts add up.
    SharedPostings lists[2];
    size_t have = 0;
    auto add = [&](SharedPostings list) {
      if (!list || list->empty()) return;
      if (have == 0) {
        lists[have++] = std::move(list);
      } else {
        lists[0] = std::make_shared<const PostingList>(merge_sorted_postings(*lists[0], *list));
      }
    };
    for (const Bm25Part& part : st.parts) add(part.cache->load_postings(term));
    if (const uint32_t id = st.sorted.find(term, term_hash(term)); id != kNoTerm) add(st.sorted[id].postings);
    TermPostings t;
    t.list = lists[0];
    if (!t.list || t.list->empty()) continue;
    // A posting without a document length is an internal inconsistency:
    // answer nothing rather than a ranking built on it.
    if (!doc_lens_for_sorted(st, *t.list, t.lens)) return {};
    t.blocks = build_blocks(*t.list, t.lens);
    t.idf = bm25_idf(ctx.n, t.list->size());
    t.bound = bm25_term_bound(t.idf);
    terms.push_back(std::move(t));
  }
  if (terms.empty()) return {};
  TopK top(limit);
  if (terms.size() == 1) {
    rank_single_term(terms[0], ctx.avgdl, accept, top);
  } else {
    rank_wand(terms, ctx.avgdl, accept, top);
  }
  return top.finish();
}

std::optional<std::vector<Bm25Hit>> Bm25TextIndex::search_disk_block_max(
    const std::vector<std::string>& query, size_t limit, const SpanPredicate* accept,
    const SearchContext& ctx) {
  // Every part's stored bounds hold for the whole index when each span lies
  // in one part only (checked by the caller): a span's tf and length are
  // then its part's, and a term's df is the sum of its parts' df. A bound
  // was computed at the part's own average length; the factor grows at most
  // in proportion to the average length, so it is scaled up when the whole
  // index's average is larger.
  std::vector<std::shared_ptr<DiskBm25Cache>> parts;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (state_->disk_generation != ctx.disk_generation || state_->parts.empty()) return std::nullopt;
    for (const Bm25Part& part : state_->parts) parts.push_back(part.cache);
  }
  // The dictionaries are immutable while the parts live: read unlocked.
  // refs[p * T + t]: term t in part p. A part holds either every query term,
  // with identical block lists, or none of them.
  const size_t nt = query.size();
  std::vector<const PostingRef*> refs(parts.size() * nt, nullptr);
  std::vector<uint64_t> df(nt, 0);
  std::vector<float> scale(parts.size(), 1.0f);
  struct Unit {
    size_t part;
    size_t block;
    float bound;
  };
  std::vector<Unit> units;
  for (size_t p = 0; p < parts.size(); ++p) {
    size_t present = 0;
    for (size_t t = 0; t < nt; ++t) {
      refs[p * nt + t] = parts[p]->term(query[t]);
      if (refs[p * nt + t] != nullptr) ++present, df[t] += refs[p * nt + t]->df;
    }
    if (present == 0) continue;
    if (present != nt) return std::nullopt;
    const std::vector<DiskBlockMeta>& blocks0 = refs[p * nt]->blocks;
    for (size_t t = 1; t < nt; ++t) {
      const std::vector<DiskBlockMeta>& bt = refs[p * nt + t]->blocks;
      if (bt.size() != blocks0.size()) return std::nullopt;
      for (size_t b = 0; b < blocks0.size(); ++b) {
        if (!(bt[b].first == blocks0[b].first) || !(bt[b].last == blocks0[b].last)) return std::nullopt;
      }
    }
    const float part_avgdl = static_cast<float>(parts[p]->total_tokens()) / static_cast<float>(parts[p]->doc_count());
    // A little headroom covers the rounding of the stored single-precision factors.
    if (ctx.avgdl > part_avgdl) scale[p] = ctx.avgdl / part_avgdl * 1.0001f;
  }
  for (size_t t = 0; t < nt; ++t) {
    if (df[t] == 0) return std::nullopt;
  }
  std::vector<float> idf(nt);
  for (size_t t = 0; t < nt; ++t) idf[t] = bm25_idf(ctx.n, df[t]);
  for (size_t p = 0; p < parts.size(); ++p) {
    if (refs[p * nt] == nullptr) continue;
    for (size_t b = 0; b < refs[p * nt]->blocks.size(); ++b) {
      float bound = 0.0f;
      for (size_t t = 0; t < nt; ++t) bound += idf[t] * refs[p * nt + t]->blocks[b].max_factor;
      units.push_back(Unit{p, b, scale[p] == 1.0f ? bound : bound * scale[p]});
    }
  }
  auto first_key = [&](const Unit& u) -> const SpanKey& {
    return parts[u.part]->doc(refs[u.part * nt]->blocks[u.block].first).key;
  };
  std::sort(units.begin(), units.end(), [&](const Unit& a, const Unit& b) {
    if (a.bound != b.bound) return a.bound > b.bound;
    return first_key(a) < first_key(b);
  });

  TopK top(limit);
  std::vector<size_t> batch;
  std::vector<SharedOrdPostings> loaded;  // batch unit k, term t at k * T + t
  std::vector<size_t> pos(nt);
  size_t next = 0;
  for (size_t batch_size = 1;; batch_size = 64) {
    batch.clear();
    while (next < units.size() && batch.size() < batch_size) {
      const Unit& u = units[next];
      if (top.full()) {
        // Units come in descending bound order: once one cannot place,
        // none of the later ones can.
        const float theta = top.theta();
        if (theta > u.bound || (theta == u.bound && !(first_key(u) < top.top().key))) {
          next = units.size();
          break;
        }
      }
      batch.push_back(next);
      ++next;
    }
    if (batch.empty()) break;
    loaded.assign(batch.size() * nt, nullptr);
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      if (state_->disk_generation != ctx.disk_generation) return std::nullopt;
      for (size_t k = 0; k < batch.size(); ++k) {
        const Unit& u = units[batch[k]];
        for (size_t t = 0; t < nt; ++t) {
          loaded[k * nt + t] = parts[u.part]->load_block(query[t], u.block);
          if (!loaded[k * nt + t]) return std::nullopt;
        }
      }
    }
    for (size_t k = 0; k < batch.size(); ++k) {
      // A unit's blocks all lie in one part: postings name its documents by
      // ordinal, which gives each span's key and length directly.
      const SharedOrdPostings* lists = &loaded[k * nt];
      const DiskBm25Cache& part = *parts[units[batch[k]].part];
      std::fill(pos.begin(), pos.end(), 0);
      for (;;) {
        // Next span: the smallest ordinal under any term's cursor.
        uint32_t ord = UINT32_MAX;
        bool any = false;
        for (size_t t = 0; t < nt; ++t) {
          if (pos[t] < lists[t]->size() && (!any || (*lists[t])[pos[t]].ord < ord)) {
            ord = (*lists[t])[pos[t]].ord;
            any = true;
          }
        }
        if (!any) break;
        const DocLen& doc = part.doc(ord);
        float score = 0.0f;
        for (size_t t = 0; t < nt; ++t) {
          if (pos[t] < lists[t]->size() && (*lists[t])[pos[t]].ord == ord) {
            score += idf[t] * bm25_factor((*lists[t])[pos[t]].tf, doc.len, ctx.avgdl);
            ++pos[t];
          }
        }
        if (accepts(accept, doc.key)) top.push(score, doc.key);
      }
    }
  }
  return top.finish();
}

}  // namespace zr
