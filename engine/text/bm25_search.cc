// The search paths of Bm25TextIndex: the general path over merged in-memory
// and snapshot postings (block skipping for one term, WAND for several) and
// the block-max path of a disk-only index. Every path offers candidates to
// the same top-k heap, so they agree with an exhaustive scan.
#include <algorithm>

#include "engine/text/bm25_scoring.h"
#include "engine/text/bm25_text_index.h"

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
      // Forward walk over the sorted snapshot list, by binary search from the
      // current position since the list may be far longer than the postings.
      cursor = std::lower_bound(cursor, disk->end(), key,
                                [](const DocLen& d, const SpanKey& k) { return d.key < k; });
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
    ctx.disk_only = st.parts.size() == 1 && st.doc_lens.empty() && st.sorted.empty() && st.pending.empty();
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
  std::shared_ptr<DiskBm25Cache> disk;
  std::vector<const PostingRef*> refs;
  {
    // Only a single part's stored bounds are exact for the whole index.
    std::lock_guard<std::mutex> lock(state_mu_);
    if (state_->disk_generation != ctx.disk_generation || state_->parts.size() != 1) return std::nullopt;
    disk = state_->parts[0].cache;
  }
  // The dictionary is immutable while `disk` lives, so it can be read unlocked.
  for (const std::string& term : query) {
    const PostingRef* ref = disk->term(term);
    if (ref == nullptr) return std::nullopt;
    refs.push_back(ref);
  }
  const std::vector<DiskBlockMeta>& blocks0 = refs[0]->blocks;
  for (const PostingRef* ref : refs) {
    if (ref->blocks.size() != blocks0.size()) return std::nullopt;
    for (size_t b = 0; b < blocks0.size(); ++b) {
      if (!(ref->blocks[b].first == blocks0[b].first) || !(ref->blocks[b].last == blocks0[b].last)) {
        return std::nullopt;
      }
    }
  }
  std::vector<float> idf(refs.size());
  for (size_t t = 0; t < refs.size(); ++t) idf[t] = bm25_idf(ctx.n, refs[t]->df);
  std::vector<float> bound(blocks0.size(), 0.0f);
  for (size_t b = 0; b < blocks0.size(); ++b) {
    for (size_t t = 0; t < refs.size(); ++t) bound[b] += idf[t] * refs[t]->blocks[b].max_factor;
  }
  std::vector<size_t> order(blocks0.size());
  for (size_t b = 0; b < order.size(); ++b) order[b] = b;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (bound[a] != bound[b]) return bound[a] > bound[b];
    return blocks0[a].first < blocks0[b].first;
  });

  const std::vector<DocLen>& docs = *disk->doc_lens();
  TopK top(limit);
  std::vector<size_t> batch;
  std::vector<SharedPostings> loaded;  // batch block k, term t at k * T + t
  std::vector<size_t> pos(refs.size());
  size_t next = 0;
  for (size_t batch_size = 1;; batch_size = 64) {
    batch.clear();
    while (next < order.size() && batch.size() < batch_size) {
      const size_t b = order[next];
      if (top.full()) {
        // Blocks come in descending bound order: once one cannot place,
        // none of the later ones can.
        const float theta = top.theta();
        if (theta > bound[b] || (theta == bound[b] && !(blocks0[b].first < top.top().key))) {
          next = order.size();
          break;
        }
      }
      batch.push_back(b);
      ++next;
    }
    if (batch.empty()) break;
    loaded.assign(batch.size() * refs.size(), nullptr);
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      if (state_->disk_generation != ctx.disk_generation) return std::nullopt;
      for (size_t k = 0; k < batch.size(); ++k) {
        for (size_t t = 0; t < refs.size(); ++t) {
          loaded[k * refs.size() + t] = disk->load_block(query[t], batch[k]);
          if (!loaded[k * refs.size() + t]) return std::nullopt;
        }
      }
    }
    for (size_t k = 0; k < batch.size(); ++k) {
      const SharedPostings* lists = &loaded[k * refs.size()];
      std::fill(pos.begin(), pos.end(), 0);
      auto doc = docs.begin();
      for (;;) {
        // Next span: the smallest key under any term's cursor.
        const SpanKey* key = nullptr;
        for (size_t t = 0; t < refs.size(); ++t) {
          if (pos[t] < lists[t]->size() && (key == nullptr || (*lists[t])[pos[t]].key < *key)) {
            key = &(*lists[t])[pos[t]].key;
          }
        }
        if (key == nullptr) break;
        const SpanKey span = *key;
        doc = doc_at_or_after(doc, docs.end(), span);
        const uint32_t dl = doc != docs.end() && doc->key == span ? doc->len : 0;
        float score = 0.0f;
        for (size_t t = 0; t < refs.size(); ++t) {
          if (pos[t] < lists[t]->size() && (*lists[t])[pos[t]].key == span) {
            score += idf[t] * bm25_factor((*lists[t])[pos[t]].tf, dl, ctx.avgdl);
            ++pos[t];
          }
        }
        if (accepts(accept, span)) top.push(score, span);
      }
    }
  }
  return top.finish();
}

}  // namespace zr
