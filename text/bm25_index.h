// Bm25Index: the full-text index the engine holds over span text. A document
// is one span (its span key); searches return span keys with BM25 scores,
// best first. Bm25TextIndex (bm25_text_index.h) is the implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "util/result.h"

namespace zr {

// One search result: a span key and its score.
struct Bm25Hit {
  SpanKey key;
  float score = 0.0f;
  friend bool operator==(const Bm25Hit&, const Bm25Hit&) = default;
};

// Filter of search_filtered: called once per candidate span per search.
using SpanPredicate = std::function<bool(const SpanKey&)>;

class Bm25Index {
 public:
  virtual ~Bm25Index() = default;

  // Indexes `text` as more of span `key` (rebuilds; no event de-duplication).
  virtual void index_text(SpanKey key, std::string_view text) = 0;
  // Indexes one ingested event's text unless `event_id` was seen before.
  virtual void index_event(EventId event_id, SpanKey key, std::string_view text) = 0;
  // Records `event_id` as seen, for events without text.
  virtual void mark_event(EventId event_id) = 0;
  // At most `limit` best spans for `query`, through the result cache.
  virtual std::vector<Bm25Hit> search(std::string_view query, size_t limit) = 0;
  // As search, restricted to spans `accept` holds for (an empty `accept`
  // takes every span); never cached.
  virtual std::vector<Bm25Hit> search_filtered(std::string_view query, size_t limit,
                                               const SpanPredicate& accept) = 0;
  // Drops everything, the disk snapshot included.
  virtual void clear() = 0;
  // Replaces the whole state by the snapshot at `path` if it is valid and
  // records exactly (ident_a, ident_b); false (state untouched) otherwise,
  // with `*damage` (if given) set when a part read at load failed its
  // checksum.
  virtual bool load_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                          std::string* damage = nullptr) = 0;
  // Writes the disk snapshot plus everything indexed since as a new snapshot.
  virtual Status save_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b) = 0;
  // Why the loaded snapshot failed a checksum since it was loaded; nothing
  // while it did not. Once set, searches may have missed postings: the owner
  // discards their results and rebuilds the index.
  virtual std::optional<std::string> damage() const { return std::nullopt; }
};

}  // namespace zr
