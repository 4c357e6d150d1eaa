// Bm25TextIndex and its part files: loading a list of parts, writing the
// in-memory part as a new part, merging consecutive parts into one, and the
// union writer all three share with save_cache. A written part replaces what
// it was written from only if that is still unchanged, so indexing that
// raced with a write is never lost.
#include <algorithm>

#include "core/saturating.h"
#include "engine/text/bm25_snapshot_writer.h"
#include "engine/text/bm25_text_index.h"

namespace zr {
namespace {

// Two document lists merged by span key; a span on both sides gets the sum
// of its lengths.
std::vector<DocLen> merge_docs(const std::vector<DocLen>& a, const std::vector<DocLen>& b,
                               uint64_t* both = nullptr) {
  // Both inputs must be sorted ascending by key. Each step takes the smaller key, or joins equal
  // keys with a length sum that caps instead of wrapping, and counts the join in `*both` when it
  // is given. For example, a = {k1:3, k3:2} and b = {k1:4, k2:1} give {k1:7, k2:1, k3:2} with
  // *both raised by 1.
  std::vector<DocLen> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // `j == b.size()` is tested first, so `b[j]` is never read once b is used up.
    if (j == b.size() || (i < a.size() && a[i].key < b[j].key)) {
      out.push_back(a[i++]);
    } else if (i == a.size() || b[j].key < a[i].key) {
      out.push_back(b[j++]);
    } else {
      out.push_back(DocLen{a[i].key, saturating_add_u32(a[i].len, b[j].len)});
      ++i, ++j;
      if (both) ++*both;
    }
  }
  return out;
}

// Copies the counts of one opened part and its info; this is the result shape of
// write_memory_part, merge_parts and part_stats.
Bm25PartStats stats_of(const DiskBm25Cache& cache, const Bm25PartInfo& info) {
  Bm25PartStats s;
  s.info = info;
  s.documents = cache.doc_count();
  s.events = cache.event_count();
  s.terms = cache.terms().size();
  s.total_tokens = cache.total_tokens();
  return s;
}

}  // namespace

// Requires state_mu_ held. `changes` records memory_changes so write_memory_part can later tell
// whether indexing happened while the part was written. `tokens` counts only the in-memory part,
// since total_tokens also includes every disk part.
void Bm25TextIndex::snapshot_memory_locked(Bm25State& st, MemorySnapshot& out) const {
  ensure_sorted_locked(st);
  out.changes = st.memory_changes;
  out.tokens = st.total_tokens - st.part_tokens;
  out.docs.reserve(st.doc_lens.size());
  st.doc_lens.for_each([&](const SpanKey& key, uint32_t len) { out.docs.push_back(DocLen{key, len}); });
  out.events.reserve(st.indexed_events.size());
  st.indexed_events.for_each([&](EventId id) { out.events.push_back(id); });
  out.terms.reserve(st.sorted.size());
  for (const MemTerm& term : st.sorted.terms()) {
    // Terms whose postings are null or empty are left out, so they never reach the part file.
    if (term.postings && !term.postings->empty()) out.terms.emplace_back(term.text, term.postings);
  }
  // Sorted outside the lock would be cheaper, but the snapshot is taken
  // under the write lock of the engine, where nothing else indexes anyway.
  std::sort(out.docs.begin(), out.docs.end(), [](const DocLen& a, const DocLen& b) { return a.key < b.key; });
  // write_union feeds these to std::merge, which needs sorted input.
  std::sort(out.events.begin(), out.events.end());
  // Sorted by term text so write_union's `mem_at` cursor only ever moves forward.
  std::sort(out.terms.begin(), out.terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Gathers the document list, event ids, token total and term names of every input, writes them
// through `begin`, then writes each term once in ascending order with the postings of all inputs
// that hold it merged.
Status Bm25TextIndex::write_union(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                  const std::vector<std::shared_ptr<DiskBm25Cache>>& parts,
                                  const MemorySnapshot* memory) {
  // Documents, event ids and tokens of every input. The part files never
  // change while they are open, so they are read without the state lock.
  std::vector<DocLen> docs;
  std::vector<EventId> events;
  uint64_t tokens = 0;
  std::vector<std::string_view> names;
  for (const auto& part : parts) {
    // The first input's list is taken as it is; later ones are merged, and a span held by several
    // inputs gets the sum of its lengths.
    docs = docs.empty() ? *part->doc_lens() : merge_docs(docs, *part->doc_lens());
    const std::vector<EventId>& ids = *part->event_ids();
    std::vector<EventId> all;
    all.reserve(events.size() + ids.size());
    // Both sides are sorted, so the merge keeps them sorted; ids held by more than one input are
    // dropped by the unique step below.
    std::merge(events.begin(), events.end(), ids.begin(), ids.end(), std::back_inserter(all));
    events = std::move(all);
    tokens += part->total_tokens();
    for (const auto& entry : part->terms()) names.push_back(entry.first);
  }
  if (memory) {
    docs = docs.empty() ? memory->docs : merge_docs(docs, memory->docs);
    std::vector<EventId> all;
    all.reserve(events.size() + memory->events.size());
    std::merge(events.begin(), events.end(), memory->events.begin(), memory->events.end(), std::back_inserter(all));
    events = std::move(all);
    tokens += memory->tokens;
    for (const auto& term : memory->terms) names.push_back(term.first);
  }
  events.erase(std::unique(events.begin(), events.end()), events.end());
  // Names are sorted and deduplicated, giving one entry per term across all inputs.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  // Each part's terms in ascending order: the union below walks every part
  // forward once, and reads its postings through one forward window.
  struct PartWalk {
    DiskBm25Cache* cache;
    std::vector<std::pair<std::string_view, const PostingRef*>> terms;
    size_t at = 0;
    DiskBm25Cache::Window window;
    PostingList list;
  };
  std::vector<PartWalk> walks(parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    walks[p].cache = parts[p].get();
    walks[p].terms.reserve(parts[p]->terms().size());
    for (const auto& [name, ref] : parts[p]->terms()) walks[p].terms.emplace_back(name, &ref);
    std::sort(walks[p].terms.begin(), walks[p].terms.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  ASSIGN_OR_RETURN(std::unique_ptr<Bm25SnapshotWriter> writer, Bm25SnapshotWriter::create(path));
  RETURN_IF_ERROR(writer->begin(tokens, docs, events));
  size_t mem_at = 0;
  PostingList merged;
  std::vector<const PostingList*> lists;
  for (std::string_view term : names) {
    lists.clear();
    for (PartWalk& w : walks) {
      // `names` is the sorted union and each walk's terms are sorted, so a walk's next term is
      // either this name or a later one; one comparison is enough to decide.
      if (w.at < w.terms.size() && w.terms[w.at].first == term) {
        std::string damage;
        // The postings land in `w.list`, which is reused. The pointer pushed below stays valid
        // until this walk reads its next term.
        Status read = w.cache->read_term_windowed(term, *w.terms[w.at].second, w.window, w.list, &damage);
        if (!damage.empty()) {
          // The owner learns of it as of any damage met by a search.
          std::lock_guard<std::mutex> lock(state_mu_);
          w.cache->note_damage(damage);
        }
        RETURN_IF_ERROR(read);
        lists.push_back(&w.list);
        ++w.at;
      }
    }
    if (memory) {
      while (mem_at < memory->terms.size() && memory->terms[mem_at].first < term) ++mem_at;
      if (mem_at < memory->terms.size() && memory->terms[mem_at].first == term) {
        lists.push_back(memory->terms[mem_at].second.get());
      }
    }
    // Each name came from at least one input, so `lists` is never empty here, and a single list is
    // written without a merge copy.
    if (lists.size() == 1) {
      RETURN_IF_ERROR(writer->add_term(term, *lists[0]));
      continue;
    }
    // Several lists are merged pairwise from the left; three lists give (l0 + l1) + l2.
    merged = merge_sorted_postings(*lists[0], *lists[1]);
    for (size_t k = 2; k < lists.size(); ++k) merged = merge_sorted_postings(merged, *lists[k]);
    RETURN_IF_ERROR(writer->add_term(term, merged));
  }
  return writer->finish(ident_a, ident_b);
}

// Any part that fails to open returns false before the lock is taken, so the current state is left
// as it was. `straddlers` counts a span once for each part after the first that holds it; a span
// in three parts adds 2.
bool Bm25TextIndex::load_parts(const std::vector<Bm25PartInfo>& infos, std::string* damage) {
  // Opening reads and checks the files; it touches nothing shared yet.
  std::vector<Bm25Part> parts;
  std::shared_ptr<const std::vector<DocLen>> docs = std::make_shared<const std::vector<DocLen>>();
  uint64_t tokens = 0;
  uint64_t straddlers = 0;
  for (const Bm25PartInfo& info : infos) {
    Result<std::unique_ptr<DiskBm25Cache>> opened = DiskBm25Cache::open(info.path, info.ident_a, info.ident_b, damage);
    if (!opened) return false;
    std::shared_ptr<DiskBm25Cache> cache = std::move(opened).value();
    // The first part's document list is shared, not copied.
    docs = parts.empty()
               ? cache->doc_lens()
               : std::make_shared<const std::vector<DocLen>>(merge_docs(*docs, *cache->doc_lens(), &straddlers));
    tokens += cache->total_tokens();
    parts.push_back(Bm25Part{std::move(cache), info});
  }
  std::lock_guard<std::mutex> lock(state_mu_);
  // A fresh state with an empty in-memory part replaces the old one, so total_tokens equals
  // part_tokens.
  std::unique_ptr<Bm25State> st = fresh_state_locked();
  st->parts = std::move(parts);
  st->part_docs = std::move(docs);
  st->part_tokens = tokens;
  st->total_tokens = tokens;
  st->straddlers = straddlers;
  split_cache_budget_locked(*st);
  state_ = std::move(st);
  return true;
}

Result<Bm25PartStats> Bm25TextIndex::write_memory_part(const Bm25PartInfo& info) {
  // save_mu_ keeps this from running at the same time as merge_parts. The file is written outside
  // state_mu_, so indexing can continue while it is written.
  std::lock_guard<std::mutex> save_lock(save_mu_);
  MemorySnapshot memory;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    snapshot_memory_locked(*state_, memory);
  }
  RETURN_IF_ERROR(write_union(info.path, info.ident_a, info.ident_b, {}, &memory));
  // The new file is opened again to check that it reads back before it is adopted.
  Result<std::unique_ptr<DiskBm25Cache>> opened = DiskBm25Cache::open(info.path, info.ident_a, info.ident_b);
  if (!opened) return Status::error("BM25 part does not read back: " + opened.message());
  std::shared_ptr<DiskBm25Cache> cache = std::move(opened).value();
  std::lock_guard<std::mutex> lock(state_mu_);
  Bm25State& st = *state_;
  // A changed counter means the snapshot is stale. The new file is then not adopted, and the
  // in-memory part stays as it is.
  if (st.memory_changes != memory.changes) {
    return Status::error("BM25 part " + info.path + " is out of date: the index changed while it was written");
  }
  Bm25PartStats out = stats_of(*cache, info);
  // With no older parts, the new part's own list is shared. Otherwise the memory docs are merged
  // into the combined list.
  st.part_docs = st.parts.empty() ? cache->doc_lens()
                                  : std::make_shared<const std::vector<DocLen>>(merge_docs(*st.part_docs, memory.docs));
  st.part_tokens += memory.tokens;
  // Spans of the new part that older parts also hold.
  st.straddlers += memory.docs.size() - st.memory_only_docs;
  st.parts.push_back(Bm25Part{std::move(cache), info});
  // The in-memory part is now on disk, so its term table, document lengths and event set start
  // empty.
  st.pending.clear();
  st.sorted = TermTable();
  st.doc_lens = DocLenMap();
  st.indexed_events = U64Set();
  st.memory_only_docs = 0;
  st.dirty = false;
  // A snapshot taken before this point can no longer match, so a racing write of the same memory
  // fails its check.
  ++st.memory_changes;
  // The answers are the same, but block-max searches must start over.
  ++st.disk_generation;
  split_cache_budget_locked(st);
  return out;
}

// The input caches are taken under the lock and the union is written without it. The inputs are
// compared by pointer afterwards, and the result is adopted only if the same caches still sit at
// the same positions.
Result<Bm25PartStats> Bm25TextIndex::merge_parts(size_t first, size_t count, const Bm25PartInfo& info) {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::vector<std::shared_ptr<DiskBm25Cache>> inputs;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (count < 2 || first + count > state_->parts.size()) return Status::error("BM25 parts to merge are not there");
    for (size_t i = first; i < first + count; ++i) inputs.push_back(state_->parts[i].cache);
  }
  RETURN_IF_ERROR(write_union(info.path, info.ident_a, info.ident_b, inputs, nullptr));
  Result<std::unique_ptr<DiskBm25Cache>> opened = DiskBm25Cache::open(info.path, info.ident_a, info.ident_b);
  if (!opened) return Status::error("BM25 part does not read back: " + opened.message());
  std::shared_ptr<DiskBm25Cache> cache = std::move(opened).value();
  std::lock_guard<std::mutex> lock(state_mu_);
  Bm25State& st = *state_;
  bool same = first + count <= st.parts.size();
  for (size_t i = 0; same && i < count; ++i) same = st.parts[first + i].cache == inputs[i];
  if (!same) return Status::error("BM25 parts changed while they were merged");
  Bm25PartStats out = stats_of(*cache, info);
  // Removes parts first+1 up to first+count-1, then puts the merged part at `first`. For example,
  // first = 1 and count = 3 over parts [0..4] give [0, merged, 4].
  st.parts.erase(st.parts.begin() + static_cast<std::ptrdiff_t>(first + 1),
                 st.parts.begin() + static_cast<std::ptrdiff_t>(first + count));
  st.parts[first] = Bm25Part{std::move(cache), info};
  // Otherwise part_docs is kept as it was. When one part is left, its own list is shared instead.
  if (st.parts.size() == 1) st.part_docs = st.parts[0].cache->doc_lens();
  ++st.disk_generation;
  split_cache_budget_locked(st);
  return out;
}

std::vector<Bm25PartStats> Bm25TextIndex::part_stats() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  std::vector<Bm25PartStats> out;
  // The stats follow the order of st.parts.
  for (const Bm25Part& part : state_->parts) out.push_back(stats_of(*part.cache, part.info));
  return out;
}

bool Bm25TextIndex::memory_empty() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  const Bm25State& st = *state_;
  // True only when nothing is indexed in memory, no document lengths are held, and nothing is
  // pending.
  return st.indexed_events.size() == 0 && st.doc_lens.size() == 0 && st.pending.empty();
}

}  // namespace zr
