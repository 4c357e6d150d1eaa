// Bm25TextIndex: indexing, lazy sorting of pending postings, the cached and
// coalesced plain search, state replacement (clear / load) and saving.
// The search paths themselves are in bm25_search.cc.
#include "text/bm25_text_index.h"

#include <algorithm>

#include "text/bm25_snapshot_writer.h"
#include "text/env_budget.h"

namespace zr {

Bm25TextIndex::Bm25TextIndex(std::unique_ptr<Tokenizer> tokenizer, FileSystem* fs)
    : tokenizer_(std::move(tokenizer)),
      fs_(fs ? fs : FileSystem::posix()),
      state_(std::make_unique<Bm25State>(query_cache_budget())) {}

// The thread_local scratch is reused across calls. The returned reference is valid only until this
// thread's next call, and callers shrink it after use.
TermCounts& Bm25TextIndex::count_terms(std::string_view text) const {
  thread_local TermCounts counts;
  counts.count(*tokenizer_, text);
  return counts;
}

// part_docs already sums a span across parts. memory_only_docs adds only the spans no part holds,
// so no span is counted twice.
uint64_t Bm25TextIndex::doc_count_locked(const Bm25State& st) {
  return st.part_docs->size() + st.memory_only_docs;
}

// An event counts as seen if the in-memory set or any part holds it. This makes a linear scan over
// the parts.
bool Bm25TextIndex::event_seen_locked(const Bm25State& st, EventId id) {
  if (st.indexed_events.contains(id)) return true;
  for (const Bm25Part& part : st.parts) {
    if (part.cache->has_event(id)) return true;
  }
  return false;
}

// Binary search, which relies on part_docs being sorted by key.
bool Bm25TextIndex::part_has_doc_locked(const Bm25State& st, const SpanKey& key) {
  auto it = std::lower_bound(st.part_docs->begin(), st.part_docs->end(), key,
                             [](const DocLen& d, const SpanKey& k) { return d.key < k; });
  return it != st.part_docs->end() && it->key == key;
}

void Bm25TextIndex::split_cache_budget_locked(Bm25State& st) {
  if (st.parts.empty()) return;
  // Integer division: a budget of 100 over 3 parts gives 33 each. The early return avoids dividing
  // by zero.
  const uint64_t each = postings_cache_budget() / st.parts.size();
  for (Bm25Part& part : st.parts) part.cache->set_cache_budget(each);
}

void Bm25TextIndex::index_tokens_locked(Bm25State& st, SpanKey key, const TermCounts& counts) {
  // Bumping the generation keeps a search that started before this change from caching its result.
  ++st.generation;
  // Any indexing invalidates every cached result.
  if (!st.result_cache.empty()) st.result_cache.clear();
  ++st.memory_changes;
  st.total_tokens += counts.total();
  // A span is counted as memory-only only when doc_lens.add returns true and no part holds its
  // key.
  if (st.doc_lens.add(key, counts.total()) && !part_has_doc_locked(st, key)) ++st.memory_only_docs;
  for (const TermCounts::Term& term : counts.terms()) {
    // One pending posting per distinct term, unsorted. Sorting waits for ensure_sorted_locked.
    st.pending.push_back(PendingPosting{st.sorted.find_or_add(term.text, term.hash), term.count, key});
  }
  st.dirty = true;
}

// The dirty flag makes repeated calls free until the next indexing.
void Bm25TextIndex::ensure_sorted_locked(Bm25State& st) {
  if (!st.dirty) return;
  fold_pending_postings(st.pending, st.sorted);
  st.dirty = false;
}

void Bm25TextIndex::index_text(SpanKey key, std::string_view text) {
  TermCounts& counts = count_terms(text);
  // Text with no tokens takes no lock and changes nothing.
  if (counts.total() > 0) {
    std::lock_guard<std::mutex> lock(state_mu_);
    index_tokens_locked(*state_, key, counts);
  }
  counts.shrink_if_large();
}

void Bm25TextIndex::index_event(EventId event_id, SpanKey key, std::string_view text) {
  TermCounts& counts = count_terms(text);
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    Bm25State& st = *state_;
    // The event id is recorded even when the text has no tokens, so a repeated delivery of the
    // same id indexes nothing.
    if (!event_seen_locked(st, event_id)) {
      st.indexed_events.insert(event_id);
      ++st.memory_changes;
      if (counts.total() > 0) index_tokens_locked(st, key, counts);
    }
  }
  counts.shrink_if_large();
}

// Records the id without text, so a later index_event for it is ignored.
void Bm25TextIndex::mark_event(EventId event_id) {
  std::lock_guard<std::mutex> lock(state_mu_);
  Bm25State& st = *state_;
  if (!event_seen_locked(st, event_id)) {
    st.indexed_events.insert(event_id);
    ++st.memory_changes;
  }
}

std::vector<Bm25Hit> Bm25TextIndex::search(std::string_view query, size_t limit) {
  // A zero limit returns at once, without touching the cache or its counters.
  if (limit == 0) return {};
  QueryCacheKey key{std::string(query), limit};
  uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> inflight(inflight_mu_);
    // inflight_mu_ stays held from the end of the wait through the insert below, so no other
    // caller can claim the key in between. If the awaited result was not cached, this caller
    // computes its own.
    if (inflight_.count(key) != 0) {
      ++coalesced_waits_;
      inflight_cv_.wait(inflight, [&] { return inflight_.count(key) == 0; });
    }
    // The state lock is taken inside the inflight lock, following the documented lock order.
    std::lock_guard<std::mutex> lock(state_mu_);
    if (SharedHits hit = state_->result_cache.lookup(key)) {
      ++cache_hits_;
      return *hit;
    }
    ++cache_misses_;
    // The generation is recorded here and compared after computing, to detect changes made in the
    // meantime.
    generation = state_->generation;
    inflight_.insert(key);
  }
  // Whatever happens below, the key leaves inflight_ and waiters wake up.
  struct Release {
    Bm25TextIndex* self;
    const QueryCacheKey& key;
    ~Release() {
      {
        std::lock_guard<std::mutex> inflight(self->inflight_mu_);
        self->inflight_.erase(key);
      }
      self->inflight_cv_.notify_all();
    }
  } release{this, key};

  auto results = std::make_shared<const std::vector<Bm25Hit>>(search_impl(query, limit, nullptr));
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    // A result computed while the index changed, or from a snapshot found
    // damaged, goes to this caller only.
    bool damaged = false;
    // A damaged result from any part keeps this result out of the cache.
    for (const Bm25Part& part : state_->parts) damaged = damaged || part.cache->damage();
    if (state_->generation == generation && !damaged) state_->result_cache.insert(key, results);
  }
  return *results;
}

std::vector<Bm25Hit> Bm25TextIndex::search_filtered(std::string_view query, size_t limit,
                                                    const SpanPredicate& accept) {
  return search_impl(query, limit, accept ? &accept : nullptr);
}

// The counters continue from the old state rather than restarting, so generations stay increasing
// across a clear.
std::unique_ptr<Bm25State> Bm25TextIndex::fresh_state_locked() const {
  auto st = std::make_unique<Bm25State>(query_cache_budget());
  st->generation = state_->generation + 1;
  st->disk_generation = state_->disk_generation + 1;
  return st;
}

void Bm25TextIndex::clear() {
  std::lock_guard<std::mutex> lock(state_mu_);
  state_ = fresh_state_locked();
}

bool Bm25TextIndex::load_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b, std::string* damage) {
  Bm25PartInfo whole;
  whole.ident_a = ident_a;
  whole.ident_b = ident_b;
  whole.path = path;
  // A whole snapshot loads as a single part whose number stays 0.
  return load_parts({whole}, damage);
}

Status Bm25TextIndex::save_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b) {
  // Capture the state under the lock (posting lists are shared and
  // immutable, so this is cheap), then write without holding it.
  std::lock_guard<std::mutex> save_lock(save_mu_);
  MemorySnapshot memory;
  std::vector<std::shared_ptr<DiskBm25Cache>> parts;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    snapshot_memory_locked(*state_, memory);
    for (const Bm25Part& part : state_->parts) parts.push_back(part.cache);
  }
  // Runs without the state lock. The shared_ptr copies keep the parts open even if clear or load
  // replaces the state meanwhile.
  return write_union(path, ident_a, ident_b, parts, &memory);
}

std::optional<std::string> Bm25TextIndex::damage() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  for (const Bm25Part& part : state_->parts) {
    // Reports the oldest damaged part only.
    if (const std::string* d = part.cache->damage()) return *d;
  }
  return std::nullopt;
}

Bm25IndexStats Bm25TextIndex::stats() const {
  Bm25IndexStats s;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    const Bm25State& st = *state_;
    s.documents = doc_count_locked(st);
    s.total_tokens = st.total_tokens;
    s.generation = st.generation;
    s.disk_generation = st.disk_generation;
    s.has_disk = !st.parts.empty();
    s.parts = st.parts.size();
    s.memory_documents = st.doc_lens.size();
    s.memory_events = st.indexed_events.size();
    s.cached_queries = st.result_cache.entries();
    s.cached_query_bytes = st.result_cache.bytes();
    s.cache_hits = cache_hits_;
    s.cache_misses = cache_misses_;
    for (const Bm25Part& part : st.parts) {
      s.disk_file_reads += part.cache->file_reads();
      s.disk_cached_postings += part.cache->cached_entries();
    }
  }
  // Read after the state lock is released: the lock order forbids taking inflight_mu_ while
  // holding state_mu_.
  s.block_max_searches = block_max_searches_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(inflight_mu_);
  s.coalesced_waits = coalesced_waits_;
  return s;
}

}  // namespace zr
