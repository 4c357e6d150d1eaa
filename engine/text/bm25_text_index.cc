// Bm25TextIndex: indexing, lazy sorting of pending postings, the cached and
// coalesced plain search, state replacement (clear / load) and saving.
// The search paths themselves are in bm25_search.cc.
#include "engine/text/bm25_text_index.h"

#include <algorithm>

#include "engine/text/bm25_snapshot_writer.h"
#include "engine/text/env_budget.h"

namespace zr {

// The result cache of the first state gets the query cache budget, which is read from the
// environment once per process and reused by every later fresh state.
Bm25TextIndex::Bm25TextIndex(std::unique_ptr<Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)), state_(std::make_unique<Bm25State>(query_cache_budget())) {}

TermCounts& Bm25TextIndex::count_terms(std::string_view text) const {
  // One TermCounts per thread is reused across calls, so the returned reference stays valid only
  // until the next count_terms on the same thread; callers shrink it afterwards so one huge text
  // does not keep a large buffer alive.
  thread_local TermCounts counts;
  counts.count(*tokenizer_, text);
  return counts;
}

uint64_t Bm25TextIndex::doc_count_locked(const Bm25State& st) {
  // A span present both in the snapshot and in memory is counted once, because memory_only_docs
  // only grows for spans the snapshot has no document for.
  return (st.disk ? st.disk->doc_count() : 0) + st.memory_only_docs;
}

bool Bm25TextIndex::event_seen_locked(const Bm25State& st, EventId id) {
  // Checking the snapshot too means an event indexed before a save stays ignored after the
  // snapshot is loaded back.
  return st.indexed_events.contains(id) || (st.disk && st.disk->has_event(id));
}

void Bm25TextIndex::index_tokens_locked(Bm25State& st, SpanKey key, const TermCounts& counts) {
  // Bumping the generation lets a search that started earlier notice the change and keep its
  // result out of the cache.
  ++st.generation;
  // Any indexing invalidates every cached result.
  if (!st.result_cache.empty()) st.result_cache.clear();
  st.total_tokens += counts.total();
  // memory_only_docs grows only when doc_lens.add returns true and the snapshot has no document
  // for the key.
  if (st.doc_lens.add(key, counts.total()) && !(st.disk && st.disk->has_doc(key))) ++st.memory_only_docs;
  for (const TermCounts::Term& term : counts.terms()) {
    // Indexing only appends; sorted lists stay untouched until a reader folds pending postings in,
    // which dirty requests.
    st.pending.push_back(PendingPosting{st.sorted.find_or_add(term.text, term.hash), term.count, key});
  }
  st.dirty = true;
}

void Bm25TextIndex::ensure_sorted_locked(Bm25State& st) {
  // Every reader of sorted postings calls this under the state lock; with nothing indexed since
  // the last fold it costs nothing.
  if (!st.dirty) return;
  fold_pending_postings(st.pending, st.sorted);
  st.dirty = false;
}

void Bm25TextIndex::index_text(SpanKey key, std::string_view text) {
  // Tokenizing runs outside the state lock; a text without tokens changes no state, not even the
  // generation.
  TermCounts& counts = count_terms(text);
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
    // The event id is recorded even when its text has no tokens, so any later call with the same
    // id indexes nothing.
    if (!event_seen_locked(st, event_id)) {
      st.indexed_events.insert(event_id);
      if (counts.total() > 0) index_tokens_locked(st, key, counts);
    }
  }
  counts.shrink_if_large();
}

void Bm25TextIndex::mark_event(EventId event_id) {
  std::lock_guard<std::mutex> lock(state_mu_);
  Bm25State& st = *state_;
  // Records the id without indexing, so a later index_event for it is ignored.
  if (!event_seen_locked(st, event_id)) st.indexed_events.insert(event_id);
}

std::vector<Bm25Hit> Bm25TextIndex::search(std::string_view query, size_t limit) {
  if (limit == 0) return {};
  QueryCacheKey key{std::string(query), limit};
  uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> inflight(inflight_mu_);
    // Identical concurrent queries (same text and limit) coalesce: a caller waits until the one
    // computing it finishes, then usually finds its result in the cache.
    if (inflight_.count(key) != 0) {
      ++coalesced_waits_;
      inflight_cv_.wait(inflight, [&] { return inflight_.count(key) == 0; });
    }
    // inflight_mu_ is still held while the cache is checked and the key inserted, so only one
    // caller per key computes; the lock order is inflight_mu_ then state_mu_.
    std::lock_guard<std::mutex> lock(state_mu_);
    if (SharedHits hit = state_->result_cache.lookup(key)) {
      ++cache_hits_;
      return *hit;
    }
    ++cache_misses_;
    // Compared after the search; any indexing, clear or load in between leaves the result
    // uncached.
    generation = state_->generation;
    inflight_.insert(key);
  }
  // Whatever happens below, the key leaves inflight_ and waiters wake up.
  struct Release {
    Bm25TextIndex* self;
    const QueryCacheKey& key;
    // Runs on exceptions too; key outlives release since it was declared first.
    ~Release() {
      {
        std::lock_guard<std::mutex> inflight(self->inflight_mu_);
        self->inflight_.erase(key);
      }
      self->inflight_cv_.notify_all();
    }
  } release{this, key};

  // The shared vector is stored in the cache and copied for the caller.
  auto results = std::make_shared<const std::vector<Bm25Hit>>(search_impl(query, limit, nullptr));
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    // A result computed while the index changed, or from a snapshot found
    // damaged, goes to this caller only.
    const bool damaged = state_->disk && state_->disk->damage();
    if (state_->generation == generation && !damaged) state_->result_cache.insert(key, results);
  }
  return *results;
}

std::vector<Bm25Hit> Bm25TextIndex::search_filtered(std::string_view query, size_t limit,
                                                    const SpanPredicate& accept) {
  // An empty predicate is passed as null, which the search treats as accepting every span.
  return search_impl(query, limit, accept ? &accept : nullptr);
}

std::unique_ptr<Bm25State> Bm25TextIndex::fresh_state_locked() const {
  auto st = std::make_unique<Bm25State>(query_cache_budget());
  // Raising both generations keeps in-flight plain searches from caching results of the replaced
  // state and makes a running block-max search give up.
  st->generation = state_->generation + 1;
  st->disk_generation = state_->disk_generation + 1;
  return st;
}

void Bm25TextIndex::clear() {
  std::lock_guard<std::mutex> lock(state_mu_);
  // Drops the snapshot, pending postings, seen events and cached results; the hit, miss and wait
  // counters remain.
  state_ = fresh_state_locked();
}

bool Bm25TextIndex::load_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b, std::string* damage) {
  // Opening reads and checks the file; it touches nothing shared yet.
  std::unique_ptr<DiskBm25Cache> disk = DiskBm25Cache::open(path, ident_a, ident_b, damage);
  // On failure the current state is left untouched.
  if (!disk) return false;
  std::lock_guard<std::mutex> lock(state_mu_);
  std::unique_ptr<Bm25State> st = fresh_state_locked();
  // Everything indexed in memory before the load is discarded; counts restart from the snapshot.
  st->total_tokens = disk->total_tokens();
  st->disk = std::move(disk);
  state_ = std::move(st);
  return true;
}

Status Bm25TextIndex::save_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b) {
  // Capture the in-memory part under the state lock (posting lists are
  // shared and immutable, so this is cheap), then write without holding it.
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_ptr<DiskBm25Cache> disk;
  uint64_t total_tokens = 0;
  std::vector<DocLen> docs;
  std::vector<EventId> events;
  std::vector<std::pair<std::string, SharedPostings>> mem_terms;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    Bm25State& st = *state_;
    // Folding first makes the captured sorted lists cover every text indexed so far.
    ensure_sorted_locked(st);
    disk = st.disk;
    total_tokens = st.total_tokens;
    docs.reserve(st.doc_lens.size());
    st.doc_lens.for_each([&](const SpanKey& key, uint32_t len) { docs.push_back(DocLen{key, len}); });
    events.reserve(st.indexed_events.size());
    st.indexed_events.for_each([&](EventId id) { events.push_back(id); });
    mem_terms.reserve(st.sorted.size());
    for (const MemTerm& term : st.sorted.terms()) {
      if (term.postings && !term.postings->empty()) mem_terms.emplace_back(term.text, term.postings);
    }
  }
  std::sort(docs.begin(), docs.end(), [](const DocLen& a, const DocLen& b) { return a.key < b.key; });
  std::sort(events.begin(), events.end());
  std::sort(mem_terms.begin(), mem_terms.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string_view> disk_terms;
  if (disk) {
    // Documents: a span on both sides gets the sum of its lengths.
    std::vector<DocLen> merged;
    const std::vector<DocLen>& on_disk = *disk->doc_lens();
    merged.reserve(on_disk.size() + docs.size());
    size_t i = 0, j = 0;
    while (i < on_disk.size() || j < docs.size()) {
      // Example: snapshot {A:3, C:5} and memory {B:2, C:4} give A:3, B:2, C:9.
      if (j == docs.size() || (i < on_disk.size() && on_disk[i].key < docs[j].key)) {
        merged.push_back(on_disk[i++]);
      } else if (i == on_disk.size() || docs[j].key < on_disk[i].key) {
        merged.push_back(docs[j++]);
      } else {
        merged.push_back(DocLen{docs[j].key, saturating_add_u32(on_disk[i].len, docs[j].len)});
        ++i, ++j;
      }
    }
    docs = std::move(merged);
    const std::vector<EventId>& disk_events = *disk->event_ids();
    std::vector<EventId> all;
    all.reserve(disk_events.size() + events.size());
    std::merge(disk_events.begin(), disk_events.end(), events.begin(), events.end(), std::back_inserter(all));
    // Removes ids present on both sides.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    events = std::move(all);
    // The dictionary is never modified while the snapshot is open.
    for (const auto& entry : disk->terms()) disk_terms.push_back(entry.first);
    std::sort(disk_terms.begin(), disk_terms.end());
  }

  ASSIGN_OR_RETURN(std::unique_ptr<Bm25SnapshotWriter> writer, Bm25SnapshotWriter::create(path));
  RETURN_IF_ERROR(writer->begin(total_tokens, docs, events));
  // Terms: the union of both sides in ascending byte order.
  size_t i = 0, j = 0;
  while (i < disk_terms.size() || j < mem_terms.size()) {
    std::string_view term;
    // Both flags are true when the terms are equal, so the term is written once with merged
    // postings; snapshot a,c and memory b,c give a, b, c.
    const bool take_disk = i < disk_terms.size() && (j == mem_terms.size() || disk_terms[i] <= mem_terms[j].first);
    const bool take_mem = j < mem_terms.size() && (i == disk_terms.size() || mem_terms[j].first <= disk_terms[i]);
    term = take_disk ? disk_terms[i] : std::string_view(mem_terms[j].first);
    SharedPostings from_disk;
    if (take_disk) {
      // The snapshot file is only touched under the state lock.
      std::lock_guard<std::mutex> lock(state_mu_);
      // A read error aborts the save with that status.
      ASSIGN_OR_RETURN(from_disk, disk->read_term(term));
    }
    const SharedPostings from_mem = take_mem ? mem_terms[j].second : nullptr;
    if (from_disk && from_mem) {
      RETURN_IF_ERROR(writer->add_term(term, merge_sorted_postings(*from_disk, *from_mem)));
    } else {
      static const PostingList kEmpty;
      const SharedPostings& only = from_disk ? from_disk : from_mem;
      // A term with no list from either side is still written, with an empty posting list.
      RETURN_IF_ERROR(writer->add_term(term, only ? *only : kEmpty));
    }
    i += take_disk;
    j += take_mem;
  }
  return writer->finish(ident_a, ident_b);
}

std::optional<std::string> Bm25TextIndex::damage() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  // No snapshot means no damage; otherwise the message is copied out under the lock.
  if (!state_->disk || !state_->disk->damage()) return std::nullopt;
  return *state_->disk->damage();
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
    s.has_disk = st.disk != nullptr;
    s.cached_queries = st.result_cache.entries();
    s.cached_query_bytes = st.result_cache.bytes();
    s.cache_hits = cache_hits_;
    s.cache_misses = cache_misses_;
    if (st.disk) {
      s.disk_file_reads = st.disk->file_reads();
      s.disk_cached_postings = st.disk->cached_entries();
    }
  }
  // The counters are read under different locks, so the result is not one consistent snapshot
  // across them.
  s.block_max_searches = block_max_searches_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(inflight_mu_);
  s.coalesced_waits = coalesced_waits_;
  return s;
}

}  // namespace zr
