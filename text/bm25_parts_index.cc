// Bm25TextIndex and its part files: loading a list of parts, writing the
// in-memory part as a new part, merging consecutive parts into one, and the
// union writer all three share with save_cache. A written part replaces what
// it was written from only if that is still unchanged, so indexing that
// raced with a write is never lost.
#include <algorithm>

#include "util/saturating.h"
#include "text/bm25_snapshot_writer.h"
#include "text/bm25_union_writer.h"
#include "text/bm25_text_index.h"

namespace zr {
namespace {

Bm25PartStats stats_of(const DiskBm25Cache& cache, const Bm25PartInfo& info) {
  Bm25PartStats s;
  s.info = info;
  s.documents = cache.doc_count();
  s.events = cache.event_count();
  s.terms = cache.term_count();
  s.total_tokens = cache.total_tokens();
  return s;
}

}  // namespace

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
    if (term.postings && !term.postings->empty()) out.terms.emplace_back(term.text, term.postings);
  }
  // Sorted outside the lock would be cheaper, but the snapshot is taken
  // under the write lock of the engine, where nothing else indexes anyway.
  std::sort(out.docs.begin(), out.docs.end(), [](const DocLen& a, const DocLen& b) { return a.key < b.key; });
  std::sort(out.events.begin(), out.events.end());
  std::sort(out.terms.begin(), out.terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

Status Bm25TextIndex::write_union(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                  const std::vector<std::shared_ptr<DiskBm25Cache>>& parts,
                                  const MemorySnapshot* memory) {
  Bm25UnionWriter writer(parts, memory, path, ident_a, ident_b, *fs_);
  Result<bool> done = writer.step(UINT64_MAX, [this](DiskBm25Cache& cache, const std::string& damage) {
    note_input_damage(cache, damage);
  });
  if (!done.is_ok()) return done.status();
  return Status::ok();
}

void Bm25TextIndex::note_input_damage(DiskBm25Cache& cache, const std::string& damage) {
  // The owner learns of it as of any damage met by a search.
  std::lock_guard<std::mutex> lock(state_mu_);
  cache.note_damage(damage);
}

bool Bm25TextIndex::load_parts(const std::vector<Bm25PartInfo>& infos, std::string* damage) {
  // Opening reads and checks the files; it touches nothing shared yet.
  std::vector<Bm25Part> parts;
  std::shared_ptr<const std::vector<DocLen>> docs = std::make_shared<const std::vector<DocLen>>();
  uint64_t tokens = 0;
  uint64_t straddlers = 0;
  for (const Bm25PartInfo& info : infos) {
    Result<std::unique_ptr<DiskBm25Cache>> opened =
        DiskBm25Cache::open(info.path, info.ident_a, info.ident_b, damage, *fs_);
    if (!opened) return false;
    std::shared_ptr<DiskBm25Cache> cache = std::move(opened).value();
    docs = parts.empty()
               ? cache->doc_lens()
               : std::make_shared<const std::vector<DocLen>>(merge_doc_lens(*docs, *cache->doc_lens(), &straddlers));
    tokens += cache->total_tokens();
    parts.push_back(Bm25Part{std::move(cache), info});
  }
  std::lock_guard<std::mutex> lock(state_mu_);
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
  std::lock_guard<std::mutex> save_lock(save_mu_);
  MemorySnapshot memory;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    snapshot_memory_locked(*state_, memory);
  }
  RETURN_IF_ERROR(write_union(info.path, info.ident_a, info.ident_b, {}, &memory));
  Result<std::unique_ptr<DiskBm25Cache>> opened =
      DiskBm25Cache::open(info.path, info.ident_a, info.ident_b, nullptr, *fs_);
  if (!opened) return Status::error("BM25 part does not read back: " + opened.message());
  std::shared_ptr<DiskBm25Cache> cache = std::move(opened).value();
  std::lock_guard<std::mutex> lock(state_mu_);
  Bm25State& st = *state_;
  if (st.memory_changes != memory.changes) {
    return Status::error("BM25 part " + info.path + " is out of date: the index changed while it was written");
  }
  Bm25PartStats out = stats_of(*cache, info);
  st.part_docs = st.parts.empty() ? cache->doc_lens()
                                  : std::make_shared<const std::vector<DocLen>>(merge_doc_lens(*st.part_docs, memory.docs));
  st.part_tokens += memory.tokens;
  // Spans of the new part that older parts also hold.
  st.straddlers += memory.docs.size() - st.memory_only_docs;
  st.parts.push_back(Bm25Part{std::move(cache), info});
  st.pending.clear();
  st.sorted = TermTable();
  st.doc_lens = DocLenMap();
  st.indexed_events = U64Set();
  st.memory_only_docs = 0;
  st.dirty = false;
  ++st.memory_changes;
  // The answers are the same, but block-max searches must start over.
  ++st.disk_generation;
  split_cache_budget_locked(st);
  return out;
}

Result<Bm25PartStats> Bm25TextIndex::merge_parts(size_t first, size_t count, const Bm25PartInfo& info) {
  ASSIGN_OR_RETURN(std::unique_ptr<Bm25UnionWriter> job, start_merge(first, count, info));
  ASSIGN_OR_RETURN(std::optional<Bm25PartStats> done, step_merge(*job, info, UINT64_MAX));
  if (!done) return Status::error("BM25 part " + info.path + " was not completed");
  return *done;
}

Result<std::unique_ptr<Bm25UnionWriter>> Bm25TextIndex::start_merge(size_t first, size_t count,
                                                                    const Bm25PartInfo& info) const {
  std::vector<std::shared_ptr<DiskBm25Cache>> inputs;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (count < 2 || first + count > state_->parts.size()) return Status::error("BM25 parts to merge are not there");
    for (size_t i = first; i < first + count; ++i) inputs.push_back(state_->parts[i].cache);
  }
  return std::make_unique<Bm25UnionWriter>(std::move(inputs), nullptr, info.path, info.ident_a, info.ident_b, *fs_);
}

Result<std::optional<Bm25PartStats>> Bm25TextIndex::step_merge(Bm25UnionWriter& job, const Bm25PartInfo& info,
                                                               uint64_t budget) {
  {
    // Two writers never share a temporary file: the part numbers differ,
    // and steps of one merge never overlap.
    ASSIGN_OR_RETURN(bool complete, job.step(budget, [this](DiskBm25Cache& cache, const std::string& damage) {
      note_input_damage(cache, damage);
    }));
    if (!complete) return std::optional<Bm25PartStats>();
  }
  Result<std::unique_ptr<DiskBm25Cache>> opened =
      DiskBm25Cache::open(info.path, info.ident_a, info.ident_b, nullptr, *fs_);
  if (!opened) return Status::error("BM25 part does not read back: " + opened.message());
  std::shared_ptr<DiskBm25Cache> cache = std::move(opened).value();
  const std::vector<std::shared_ptr<DiskBm25Cache>>& inputs = job.inputs();
  std::lock_guard<std::mutex> lock(state_mu_);
  Bm25State& st = *state_;
  // The inputs are where they were, unless the index was replaced (a
  // rebuild, a reload) meanwhile: parts are only ever appended otherwise.
  size_t first = 0;
  while (first < st.parts.size() && st.parts[first].cache != inputs.front()) ++first;
  const size_t count = inputs.size();
  bool same = first + count <= st.parts.size();
  for (size_t i = 0; same && i < count; ++i) same = st.parts[first + i].cache == inputs[i];
  if (!same) return Status::error("BM25 parts changed while they were merged");
  Bm25PartStats out = stats_of(*cache, info);
  st.parts.erase(st.parts.begin() + static_cast<std::ptrdiff_t>(first + 1),
                 st.parts.begin() + static_cast<std::ptrdiff_t>(first + count));
  st.parts[first] = Bm25Part{std::move(cache), info};
  if (st.parts.size() == 1) st.part_docs = st.parts[0].cache->doc_lens();
  ++st.disk_generation;
  split_cache_budget_locked(st);
  return std::optional<Bm25PartStats>(out);
}

std::vector<Bm25PartStats> Bm25TextIndex::part_stats() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  std::vector<Bm25PartStats> out;
  for (const Bm25Part& part : state_->parts) out.push_back(stats_of(*part.cache, part.info));
  return out;
}

bool Bm25TextIndex::memory_empty() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  const Bm25State& st = *state_;
  return st.indexed_events.size() == 0 && st.doc_lens.size() == 0 && st.pending.empty();
}

}  // namespace zr
