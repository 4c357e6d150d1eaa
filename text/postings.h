// Posting lists of the text index: (span key, term frequency) entries in
// ascending span-key order, shared between the index and searches, with a
// summary per 128 entries for block skipping.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.h"

namespace zr {

inline constexpr size_t kPostingBlockSize = 128;

struct Posting {
  SpanKey key;
  uint32_t tf = 0;
  friend bool operator==(const Posting&, const Posting&) = default;
};

using PostingList = std::vector<Posting>;
using SharedPostings = std::shared_ptr<const PostingList>;

// One block of up to 128 postings: [previous end, end).
struct BlockSummary {
  size_t end = 0;
  uint32_t max_tf = 0;
  uint32_t min_len = 0;
};

// Two-way merge by span key; equal keys add their tf, saturating at 2^32-1.
PostingList merge_sorted_postings(std::span<const Posting> a, std::span<const Posting> b);

// Sorts unsorted additions by span key and folds repeated keys into one
// posting (tf added, saturating).
void sort_and_coalesce(PostingList& adds);
// The same over a range; returns the number of postings left at its front.
size_t sort_and_coalesce(std::span<Posting> adds);

// Whether `list` is the only reference to its vector, so that the caller,
// which must be the only one able to copy `list`, may change the vector in
// place. Other holders may only drop their references concurrently.
bool exclusively_held(const std::shared_ptr<PostingList>& list);

// Makes room for `extra` more postings. When the capacity has to grow it
// grows by at least a quarter: repeated small additions stay amortized
// linear (about four copies per posting), while a large list carries at
// most a quarter of unused room.
void reserve_geometric(PostingList& list, size_t extra);

// Merges `adds` (sorted by span key, no repeated key) into `*list` as
// merge_sorted_postings would. A list nobody else holds is changed in place:
// when every addition sorts after its last posting they are appended, and
// otherwise only the part from the first addition's position on is
// rewritten (see reserve_geometric for its growth). A list someone else
// holds (a save in progress) is left alone and replaced by a merged copy.
void merge_into_postings(std::shared_ptr<PostingList>& list, std::span<const Posting> adds);

// Block summaries over `list`, with `lens[i]` the document length of list[i].
std::vector<BlockSummary> build_blocks(const PostingList& list, const std::vector<uint32_t>& lens);

// Maps keyed by term text, looked up by string_view without a copy.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TermMap = std::unordered_map<std::string, V, TermHash, std::equal_to<>>;

}  // namespace zr
