// Pending postings of the text index: what indexing records under the state
// lock (one flat entry per term per indexed text), and the sort step that
// folds them into the terms' sorted posting lists before any read.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ids.h"
#include "text/term_table.h"

namespace zr {

// One posting indexed since the last sort.
struct PendingPosting {
  uint32_t term = 0;  // id in the TermTable
  uint32_t tf = 0;
  SpanKey key;
};

// The pending postings in arrival order, held in fixed-size chunks:
// appending never moves what is already there, so a log that grows to
// millions of postings between two reads costs neither repeated copies nor
// a second buffer while it grows. Clearing keeps one chunk for the next
// batch.
class PendingLog {
 public:
  static constexpr size_t kChunkPostings = size_t{1} << 16;

  void push_back(const PendingPosting& p) {
    if (chunks_.empty() || chunks_.back().size() == kChunkPostings) add_chunk();
    chunks_.back().push_back(p);
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const std::vector<PendingPosting>& chunk : chunks_) {
      for (const PendingPosting& p : chunk) fn(p);
    }
  }

 private:
  void add_chunk();

  std::vector<std::vector<PendingPosting>> chunks_;
  size_t size_ = 0;
};

// Merges every pending posting into the sorted postings of its term, with
// the result of merge_sorted_postings(sorted, sort_and_coalesce(additions)),
// and empties `pending`. Work is proportional to the pending postings when
// they arrive in span-key order after each term's last posting, which is the
// usual case for new spans; otherwise a term's list is rewritten from its
// first changed position on.
void fold_pending_postings(PendingLog& pending, TermTable& terms);

}  // namespace zr
