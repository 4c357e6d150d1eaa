// Merging, coalescing and block summaries of posting lists.
#include "text/postings.h"

#include "util/saturating.h"

#include <algorithm>
#include <atomic>

namespace zr {
namespace {

// Appends the merge of `a` and `b` to `out`.
void merge_append(std::span<const Posting> a, std::span<const Posting> b, PostingList& out) {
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
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
}

}  // namespace

bool exclusively_held(const std::shared_ptr<PostingList>& list) {
  if (list.use_count() != 1) return false;
  // The count reads 1 once every other holder has dropped its reference;
  // this fence orders their last reads of the vector before our writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

void reserve_geometric(PostingList& list, size_t extra) {
  const size_t need = list.size() + extra;
  if (need > list.capacity()) list.reserve(std::max(need, list.capacity() + list.capacity() / 4));
}

PostingList merge_sorted_postings(std::span<const Posting> a, std::span<const Posting> b) {
  PostingList out;
  out.reserve(a.size() + b.size());
  merge_append(a, b, out);
  return out;
}

size_t sort_and_coalesce(std::span<Posting> adds) {
  std::sort(adds.begin(), adds.end(), [](const Posting& x, const Posting& y) { return x.key < y.key; });
  size_t w = 0;
  for (size_t r = 0; r < adds.size(); ++r) {
    if (w > 0 && adds[w - 1].key == adds[r].key) {
      adds[w - 1].tf = saturating_add_u32(adds[w - 1].tf, adds[r].tf);
    } else {
      adds[w++] = adds[r];
    }
  }
  return w;
}

void sort_and_coalesce(PostingList& adds) { adds.resize(sort_and_coalesce(std::span<Posting>(adds))); }

void merge_into_postings(std::shared_ptr<PostingList>& list, std::span<const Posting> adds) {
  if (adds.empty()) return;
  if (!list) {
    list = std::make_shared<PostingList>(adds.begin(), adds.end());
    return;
  }
  if (!exclusively_held(list)) {
    list = std::make_shared<PostingList>(merge_sorted_postings(*list, adds));
    return;
  }
  PostingList& v = *list;
  if (v.empty() || v.back().key < adds.front().key) {
    reserve_geometric(v, adds.size());
    v.insert(v.end(), adds.begin(), adds.end());
    return;
  }
  // Postings before the first addition's key stay where they are; the rest
  // is merged with the additions from the back, in place: the write
  // position never falls behind the read position, because it stays ahead
  // by the additions not yet written (less the equal keys among them).
  const size_t from = static_cast<size_t>(
      std::lower_bound(v.begin(), v.end(), adds.front().key,
                       [](const Posting& p, const SpanKey& k) { return p.key < k; }) -
      v.begin());
  size_t equal = 0;
  for (size_t i = from, j = 0; i < v.size() && j < adds.size();) {
    if (v[i].key < adds[j].key) {
      ++i;
    } else if (adds[j].key < v[i].key) {
      ++j;
    } else {
      ++equal, ++i, ++j;
    }
  }
  const size_t old_size = v.size();
  reserve_geometric(v, adds.size() - equal);
  v.resize(old_size + adds.size() - equal);
  size_t i = old_size, j = adds.size(), w = v.size();  // one past the next to read or write
  while (j > 0) {
    if (i > from && adds[j - 1].key < v[i - 1].key) {
      v[--w] = v[--i];
    } else if (i > from && v[i - 1].key == adds[j - 1].key) {
      --i, --j;
      v[--w] = Posting{v[i].key, saturating_add_u32(v[i].tf, adds[j].tf)};
    } else {
      v[--w] = adds[--j];
    }
  }
}

std::vector<BlockSummary> build_blocks(const PostingList& list, const std::vector<uint32_t>& lens) {
  std::vector<BlockSummary> blocks;
  blocks.reserve((list.size() + kPostingBlockSize - 1) / kPostingBlockSize);
  for (size_t begin = 0; begin < list.size(); begin += kPostingBlockSize) {
    const size_t end = std::min(list.size(), begin + kPostingBlockSize);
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
