// Pending postings of the text index: what indexing records under the state
// lock (one flat entry per term per indexed text), and the sort step that
// folds them into the terms' sorted posting lists before any read.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ids.h"
#include "engine/text/term_table.h"

namespace zr {

// One posting indexed since the last sort.
struct PendingPosting {
  uint32_t term = 0;  // id in the TermTable
  uint32_t tf = 0;
  SpanKey key;
};

// Merges every pending posting into the sorted postings of its term, with
// the result of merge_sorted_postings(sorted, sort_and_coalesce(additions)),
// and empties `pending`. Work is proportional to the pending postings when
// they arrive in span-key order after each term's last posting, which is the
// usual case for new spans; otherwise a term's list is rewritten from its
// first changed position on.
void fold_pending_postings(std::vector<PendingPosting>& pending, TermTable& terms);

}  // namespace zr
