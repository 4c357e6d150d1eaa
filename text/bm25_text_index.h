// Bm25TextIndex: the BM25 index over span text as a list of immutable part
// files (each a DiskBm25Cache, oldest first) plus an in-memory part holding
// what was indexed since the last part was written; every operation sees the
// union. A span's events may sit in several parts: term frequencies and
// document lengths add up by span key across them, so every score equals the
// one a single whole-index build gives.
//
// Indexing appends to `pending` postings, which are sorted lazily into the
// per-term `sorted` lists on the first read or save; a text is tokenized,
// counted and its terms hashed before the state lock is taken. Searches rank
// with a bounded top-k heap, pruning with block bounds computed per search
// (one term) or WAND pivoting (several terms); a disk-only index uses the
// snapshot's block-max bounds. Plain
// searches go through a byte-bounded result cache, and identical concurrent
// plain searches are coalesced: one computes, the others wait and reuse it.
//
// Locks: `save_mu_` before `inflight_mu_` before `state_mu_`; the state lock
// is never held while waiting for another. Tokenization happens outside all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "text/bm25_disk_cache.h"
#include "text/bm25_index.h"
#include "text/bm25_union_writer.h"
#include "text/flat_tables.h"
#include "text/pending_postings.h"
#include "text/postings.h"
#include "text/query_result_cache.h"
#include "text/term_counts.h"
#include "text/term_table.h"
#include "text/tokenizer.h"

namespace zr {

// What the owner of the part files records about one part; the index only
// carries it along.
struct Bm25PartInfo {
  uint64_t number = 0;  // names the file; 0 for an adopted whole snapshot
  uint64_t ident_a = 0;  // identity recorded in the file's header
  uint64_t ident_b = 0;
  uint64_t first_lsn = 0;  // the WAL range whose records it indexes
  uint64_t last_lsn = 0;
  std::string path;
};

struct Bm25Part {
  std::shared_ptr<DiskBm25Cache> cache;
  Bm25PartInfo info;
};

// One part's counters, for merge decisions and logs.
struct Bm25PartStats {
  Bm25PartInfo info;
  uint64_t documents = 0;
  uint64_t events = 0;
  uint64_t terms = 0;
  uint64_t total_tokens = 0;
};

struct Bm25State {
  explicit Bm25State(uint64_t cache_budget) : result_cache(cache_budget) {}

  QueryResultCache result_cache;
  // The part files, oldest first.
  std::vector<Bm25Part> parts;
  // Document lengths over all parts, a span's lengths summed: the parts'
  // share of every document length the scores use.
  std::shared_ptr<const std::vector<DocLen>> part_docs = std::make_shared<const std::vector<DocLen>>();
  // Postings indexed since the last sort, in arrival order; a span indexed
  // several times appears several times and is folded into one posting when
  // sorted.
  PendingLog pending;
  // Every term indexed in memory, with its sorted in-memory postings (none
  // yet for a term whose postings are all still pending). Block summaries
  // are not kept here: a search computes them over the merged disk and
  // memory postings with the lengths of that moment.
  TermTable sorted;
  // Tokens indexed in memory per span.
  DocLenMap doc_lens;
  U64Set indexed_events;
  uint64_t total_tokens = 0;  // parts included
  uint64_t part_tokens = 0;   // the parts' share of total_tokens
  uint64_t disk_generation = 0;
  uint64_t generation = 0;
  bool dirty = false;
  // Keys of doc_lens that no part holds.
  uint64_t memory_only_docs = 0;
  // Spans found in more than one part when the parts were put together (a
  // merge may join them; the count is then only an upper bound). While it
  // is 0 every span lies in one part, and the parts' stored block bounds
  // serve every search.
  uint64_t straddlers = 0;
  // Incremented by every change of the in-memory part (indexing, marking).
  uint64_t memory_changes = 0;
};

// Counters for metrics and tests.
struct Bm25IndexStats {
  uint64_t documents = 0;
  uint64_t total_tokens = 0;
  uint64_t generation = 0;
  uint64_t disk_generation = 0;
  bool has_disk = false;
  size_t cached_queries = 0;
  uint64_t cached_query_bytes = 0;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
  uint64_t coalesced_waits = 0;  // searches that waited for an identical one
  uint64_t block_max_searches = 0;  // searches answered by the disk block-max path
  uint64_t disk_file_reads = 0;     // posting reads from the snapshot file
  size_t disk_cached_postings = 0;  // entries in the snapshot's postings cache
  size_t parts = 0;                 // part files the index sits on
  uint64_t memory_documents = 0;    // spans with postings in the in-memory part
  uint64_t memory_events = 0;       // event ids held in memory
};

class Bm25TextIndex final : public Bm25Index {
 public:
  // Part files are written and read through `fs` (not owned; null: the
  // process's own file system).
  explicit Bm25TextIndex(std::unique_ptr<Tokenizer> tokenizer, FileSystem* fs = nullptr);
  static std::unique_ptr<Bm25TextIndex> with_tokenizer(std::unique_ptr<Tokenizer> tokenizer) {
    return std::make_unique<Bm25TextIndex>(std::move(tokenizer));
  }

  void index_text(SpanKey key, std::string_view text) override;
  void index_event(EventId event_id, SpanKey key, std::string_view text) override;
  void mark_event(EventId event_id) override;
  std::vector<Bm25Hit> search(std::string_view query, size_t limit) override;
  std::vector<Bm25Hit> search_filtered(std::string_view query, size_t limit,
                                       const SpanPredicate& accept) override;
  void clear() override;
  bool load_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                  std::string* damage = nullptr) override;
  Status save_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b) override;
  std::optional<std::string> damage() const override;

  Bm25IndexStats stats() const;

  // ---- Part files (text/bm25_parts_index.cc).
  // Replaces the whole state by the given part files, oldest first, each
  // opened with its info's identity. False (state untouched) if any does
  // not open; `*damage` says why when a checksum failed.
  bool load_parts(const std::vector<Bm25PartInfo>& parts, std::string* damage = nullptr);
  // Writes the in-memory part as the part file `info.path` and, when
  // nothing was indexed meanwhile, puts it in place of the in-memory part,
  // which is emptied. Nothing changes on failure.
  Result<Bm25PartStats> write_memory_part(const Bm25PartInfo& info);
  // Writes parts [first, first + count) as one part file `info.path` and
  // puts it in their place, if they are still there when it is written.
  Result<Bm25PartStats> merge_parts(size_t first, size_t count, const Bm25PartInfo& info);
  // The same merge a step at a time: start_merge names the inputs (nothing
  // is read yet); each step_merge does about `budget` postings of work and,
  // once the file is complete, puts it in place of its inputs if they are
  // still there (the stats then). Searches see the inputs until then.
  Result<std::unique_ptr<Bm25UnionWriter>> start_merge(size_t first, size_t count, const Bm25PartInfo& info) const;
  Result<std::optional<Bm25PartStats>> step_merge(Bm25UnionWriter& job, const Bm25PartInfo& info, uint64_t budget);
  std::vector<Bm25PartStats> part_stats() const;
  // Whether the in-memory part holds nothing (no postings, no event ids).
  bool memory_empty() const;

 private:
  // Collection statistics captured at the start of a search.
  struct SearchContext {
    uint64_t n = 0;
    float avgdl = 0.0f;
    bool disk_only = false;  // nothing in memory; one part, or no span in two
    uint64_t disk_generation = 0;
  };

  // The terms of `text`, counted in a per-thread scratch object: no lock
  // is held and, once warm, nothing is allocated.
  TermCounts& count_terms(std::string_view text) const;
  static void index_tokens_locked(Bm25State& st, SpanKey key, const TermCounts& counts);
  static void ensure_sorted_locked(Bm25State& st);
  static uint64_t doc_count_locked(const Bm25State& st);
  static bool event_seen_locked(const Bm25State& st, EventId id);
  static bool part_has_doc_locked(const Bm25State& st, const SpanKey& key);
  // Shares the postings cache budget among the parts.
  static void split_cache_budget_locked(Bm25State& st);
  // The in-memory part, sorted, for writing; taken under the state lock.
  using MemorySnapshot = Bm25MemorySnapshot;
  void snapshot_memory_locked(Bm25State& st, MemorySnapshot& out) const;
  // Writes the union of `parts` and `memory` (may be null) as one snapshot
  // file in one go.
  Status write_union(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                     const std::vector<std::shared_ptr<DiskBm25Cache>>& parts, const MemorySnapshot* memory);
  std::unique_ptr<Bm25State> fresh_state_locked() const;
  // Records damage an input part met while being written into another.
  void note_input_damage(DiskBm25Cache& cache, const std::string& damage);

  // accept == nullptr accepts every span.
  std::vector<Bm25Hit> search_impl(std::string_view query, size_t limit, const SpanPredicate* accept);
  // Sorted, de-duplicated query terms.
  std::vector<std::string> query_terms(std::string_view query) const;
  std::vector<Bm25Hit> search_general(const std::vector<std::string>& terms, size_t limit,
                                      const SpanPredicate* accept, const SearchContext& ctx);
  std::optional<std::vector<Bm25Hit>> search_disk_block_max(const std::vector<std::string>& terms,
                                                            size_t limit, const SpanPredicate* accept,
                                                            const SearchContext& ctx);

  std::unique_ptr<Tokenizer> tokenizer_;
  FileSystem* fs_;

  // Serializes saves, which write outside the state lock: two saves must
  // not share the temporary file.
  std::mutex save_mu_;

  mutable std::mutex state_mu_;
  std::unique_ptr<Bm25State> state_;  // guarded by state_mu_; never null
  uint64_t cache_hits_ = 0;           // guarded by state_mu_
  uint64_t cache_misses_ = 0;         // guarded by state_mu_

  mutable std::mutex inflight_mu_;
  std::condition_variable inflight_cv_;  // signalled when a key leaves inflight_
  std::unordered_set<QueryCacheKey, QueryCacheKeyHash> inflight_;  // guarded by inflight_mu_
  uint64_t coalesced_waits_ = 0;                                  // guarded by inflight_mu_
  std::atomic<uint64_t> block_max_searches_{0};
};

}  // namespace zr
