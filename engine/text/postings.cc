// Merging, coalescing and block summaries of posting lists.
#include "engine/text/postings.h"

#include <algorithm>

namespace zr {

// Two-pointer merge of lists sorted by key. A key present in both gives one posting whose tf is
// the saturating sum, so key 7 with tf 3 and tf 4 gives tf 7. The output is sorted only when both
// inputs are.
PostingList merge_sorted_postings(const PostingList& a, const PostingList& b) {
  PostingList out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].key < b[j].key) {
      out.push_back(a[i++]);
    } else if (b[j].key < a[i].key) {
      out.push_back(b[j++]);
    } else {
      out.push_back(Posting{a[i].key, saturating_add_u32(a[i].tf, b[j].tf)});
      ++i, ++j;
    }
  }
  // At most one of these two inserts adds anything, since the loop ends only when one list is used
  // up. The other list's tail is appended unchanged.
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
  return out;
}

void sort_and_coalesce(PostingList& adds) {
  std::sort(adds.begin(), adds.end(), [](const Posting& x, const Posting& y) { return x.key < y.key; });
  size_t w = 0;
  for (size_t r = 0; r < adds.size(); ++r) {
    // w counts the postings kept so far. After sorting, equal keys are adjacent, so each one folds
    // into the last kept posting. Keys 5,3,5 become 3,5, with the two tfs of key 5 summed.
    if (w > 0 && adds[w - 1].key == adds[r].key) {
      adds[w - 1].tf = saturating_add_u32(adds[w - 1].tf, adds[r].tf);
    } else {
      adds[w++] = adds[r];
    }
  }
  adds.resize(w);
}

// One summary per kPostingBlockSize postings, and the last block may be shorter. lens is read by
// the same index as list. With 300 postings and a block size of 128 there are three blocks, ending
// at 128, 256 and 300.
std::vector<BlockSummary> build_blocks(const PostingList& list, const std::vector<uint32_t>& lens) {
  std::vector<BlockSummary> blocks;
  blocks.reserve((list.size() + kPostingBlockSize - 1) / kPostingBlockSize);
  for (size_t begin = 0; begin < list.size(); begin += kPostingBlockSize) {
    const size_t end = std::min(list.size(), begin + kPostingBlockSize);
    // The first member is the exclusive end offset of the block. max_tf starts at 0 and min_len at
    // UINT32_MAX so that the first posting replaces both.
    BlockSummary b{end, 0, UINT32_MAX};
    for (size_t i = begin; i < end; ++i) {
      b.max_tf = std::max(b.max_tf, list[i].tf);
      b.min_len = std::min(b.min_len, lens[i]);
    }
    blocks.push_back(b);
  }
  return blocks;
}

}  // namespace zr
