// DiskBm25Cache: an opened text index file (a part, or the whole snapshot
// "bm25.dat"). Document lengths, event ids and the term dictionary's bytes
// are held in memory; postings are read on demand, per term or per
// 128-posting block, through a byte-bounded clock cache. The dictionary is
// checked whole at open (checksum, and every entry's structure, in one pass
// that allocates nothing per term), but a term's block list is decoded only
// when the term is first looked up: a first search pays for its own terms,
// not for every term of the file. Postings name documents by their
// ordinal in the file's documents table, so a block read for scoring finds
// each document's key and length by index. Files of the earlier fixed-width
// layout (version 5) are read as well, their keys mapped to ordinals.
// Every block of postings is checked against its CRC-32 when it is read; a
// mismatch makes the read fail and is remembered as the cache's damage, so
// the owner can throw the snapshot away and rebuild instead of ranking
// without the block.
// Not thread-safe: the text index calls it only under its state lock; the
// vectors it hands out are shared and immutable. The dictionary look-ups
// (term, term_at) are the exception: searches make them unlocked, and the
// lazy decoding behind them takes its own lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.h"
#include "util/file_system.h"
#include "util/result.h"
#include "util/scoped_fd.h"
#include "text/bm25_block_codec.h"
#include "text/postings.h"

namespace zr {

struct DocLen {
  SpanKey key;
  uint32_t len = 0;
};

// The first document at or after `from` whose key is not below `key`, found
// by galloping forward: walking a sorted posting list against the sorted
// documents costs a few steps per posting however far apart they lie.
inline std::vector<DocLen>::const_iterator doc_at_or_after(std::vector<DocLen>::const_iterator from,
                                                           std::vector<DocLen>::const_iterator end,
                                                           const SpanKey& key) {
  auto below = [](const DocLen& d, const SpanKey& k) { return d.key < k; };
  size_t step = 1;
  auto lo = from;
  while (static_cast<size_t>(end - lo) > step && below(lo[step], key)) {
    lo += step;
    step *= 2;
  }
  auto hi = static_cast<size_t>(end - lo) > step ? lo + step + 1 : end;
  return std::lower_bound(lo, hi, key, below);
}

// One block record of the dictionary, as held in memory.
struct DiskBlockMeta {
  uint64_t offset = 0;  // absolute file offset of the block's bytes
  uint32_t bytes = 0;   // their length
  uint32_t count = 0;   // postings, 1..128
  float max_factor = 0.0f;
  uint32_t first = 0;  // ordinal of the block's first document
  uint32_t last = 0;   // and of its last
  uint32_t crc = 0;    // of the block's bytes
};

// The postings of one block by document ordinal.
using OrdPostingList = std::vector<OrdPosting>;
using SharedOrdPostings = std::shared_ptr<const OrdPostingList>;

struct PostingRef {
  std::vector<DiskBlockMeta> blocks;
  uint64_t df = 0;
};

class DiskBm25Cache {
 public:
  // Opens and validates the snapshot at `path`. When the file is missing,
  // unreadable, malformed or records another identity, an error says why it
  // was rejected; when a section read at open fails its checksum, `*damage`
  // (if given) says so as well.
  // The file is opened and read through `fs`, which must outlive the cache.
  static Result<std::unique_ptr<DiskBm25Cache>> open(const std::string& path, uint64_t ident_a,
                                                     uint64_t ident_b, std::string* damage = nullptr,
                                                     FileSystem& fs = *FileSystem::posix());
  ~DiskBm25Cache();
  DiskBm25Cache(const DiskBm25Cache&) = delete;
  DiskBm25Cache& operator=(const DiskBm25Cache&) = delete;

  uint64_t total_tokens() const { return total_tokens_; }
  size_t doc_count() const { return doc_lens_->size(); }
  const std::shared_ptr<const std::vector<DocLen>>& doc_lens() const { return doc_lens_; }
  // The document of an ordinal (below doc_count()).
  const DocLen& doc(uint32_t ord) const { return (*doc_lens_)[ord]; }
  uint32_t version() const { return version_; }
  const std::shared_ptr<const std::vector<EventId>>& event_ids() const { return event_ids_; }
  bool has_event(EventId id) const;
  bool has_doc(const SpanKey& key) const;
  // The block list of `term`, or null if the file does not hold it. The
  // pointer stays valid while the cache lives.
  const PostingRef* term(std::string_view term) const;
  // The terms in ascending byte order: their number, the i-th's name (valid
  // while the cache lives) and its block list.
  size_t term_count() const { return entries_.size(); }
  std::string_view term_name(size_t i) const { return entries_[i].name; }
  const PostingRef* term_at(size_t i) const;

  // The whole posting list of `term`, or null if the term is absent or its
  // postings cannot be read back intact.
  SharedPostings load_postings(std::string_view term);
  // As load_postings, for saving: a term that is present but unreadable is
  // an error instead of absent. Does not add to the cache.
  Result<SharedPostings> read_term(std::string_view term);
  // Whole terms read in ascending term order through one forward window of
  // the postings section: a merge reads a part with one read per window, not
  // one per term. Checked like read_term; not cached. Safe without the state
  // lock: the file never changes while open and is read with pread.
  struct Window {
    std::string bytes;
    uint64_t start = 0;
  };
  // A checksum mismatch also sets `*damage`; the caller records it with
  // note_damage under the state lock.
  Status read_term_windowed(std::string_view term, const PostingRef& ref, Window& window, PostingList& out,
                            std::string* damage) const;
  // The same by the file's own document ordinals, for a merge that maps
  // them to the ordinals of the file it writes.
  Status read_term_windowed(std::string_view term, const PostingRef& ref, Window& window, OrdPostingList& out,
                            std::string* damage) const;
  void note_damage(const std::string& why) {
    if (damage_.empty()) damage_ = why;
  }

  // Postings of block `block` of `term` by ordinal, checked against the
  // block record; null when they do not check out.
  SharedOrdPostings load_block(std::string_view term, size_t block);

  // Cache key: a whole term (block == kWholeTerm) or one of its blocks.
  struct CacheKey {
    std::string term;
    uint64_t block = 0;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };
  static constexpr uint64_t kWholeTerm = UINT64_MAX;
  // Adds loaded postings to the cache (unless larger than the budget) and
  // returns them shared.
  SharedPostings insert_cache(CacheKey key, PostingList postings);

  // Why a block read since open failed its checksum; null while none did.
  const std::string* damage() const { return damage_.empty() ? nullptr : &damage_; }

  // Changes the postings cache budget; the cache shrinks at the next insert.
  void set_cache_budget(uint64_t bytes) { cache_budget_ = bytes; }
  size_t event_count() const { return event_ids_->size(); }

  size_t cached_entries() const { return cache_.size(); }
  uint64_t cached_bytes() const { return cache_bytes_; }
  uint64_t file_reads() const { return file_reads_; }

 private:
  struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const {
      return std::hash<std::string_view>{}(k.term) ^ (k.block * 0x9E3779B97F4A7C15ULL);
    }
  };
  // A whole term's postings by key, or one block's by ordinal.
  struct CachedPostings {
    SharedPostings postings;
    SharedOrdPostings block;
    uint64_t size = 0;
    bool referenced = false;
  };

  DiskBm25Cache() = default;
  CachedPostings* cached(const CacheKey& key);
  // Adds an entry of `size` bytes unless larger than the budget.
  void insert_entry(CacheKey key, CachedPostings entry);
  // Reads and checks all blocks of a term.
  Status read_whole_term(std::string_view term, const PostingRef& ref, PostingList& out);
  // Checks and decodes `n` blocks of `term` whose bytes lie back to back at
  // `bytes`, handing each block's postings to `emit(const OrdPosting*,
  // count)`. A checksum mismatch also sets `*damage`.
  template <typename Emit>
  Status decode_term_blocks(std::string_view term, const DiskBlockMeta* blocks, size_t n, const char* bytes,
                            std::string* damage, Emit&& emit) const;
  // The bytes of a term's blocks through `w`, read when not already there.
  Result<const char*> window_for(const PostingRef& ref, Window& w) const;
  // A term's blocks decoded by key into out[0..df).
  Status decode_keys(std::string_view term, const PostingRef& ref, const char* bytes, Posting* out,
                     std::string* damage) const;
  // Checks and decodes one block into out[0..m.count); null or why not.
  const char* decode_block(const DiskBlockMeta& m, const char* bytes, OrdPosting* out) const;
  std::string block_damage(std::string_view term, const DiskBlockMeta& m) const;

  FileSystem* fs_ = nullptr;
  uint32_t version_ = 0;
  ScopedFd fd_;
  std::string path_;
  uint64_t postings_end_ = 0;  // the dictionary's offset
  std::string damage_;
  uint64_t total_tokens_ = 0;
  std::shared_ptr<const std::vector<DocLen>> doc_lens_;
  std::shared_ptr<const std::vector<EventId>> event_ids_;
  // The dictionary: its bytes, one entry per term in ascending name order
  // (where the entry starts in `dict_`, and the file offset of its first
  // block), and each term's block list once decoded.
  struct DictEntry {
    std::string_view name;
    uint64_t pos = 0;
    uint64_t at = 0;
  };
  std::string dict_;
  std::vector<DictEntry> entries_;
  uint64_t dict_docs_ = 0;
  mutable std::unique_ptr<std::atomic<const PostingRef*>[]> refs_;
  mutable std::mutex refs_mu_;  // guards decoded_ and the filling of refs_
  mutable std::deque<PostingRef> decoded_;

  std::deque<CacheKey> order_;  // clock queue
  std::unordered_map<CacheKey, CachedPostings, CacheKeyHash> cache_;
  uint64_t cache_bytes_ = 0;
  uint64_t cache_budget_ = 0;
  uint64_t file_reads_ = 0;
};

}  // namespace zr
