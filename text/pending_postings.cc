// The sort step of the text index: a counting sort of the pending postings
// by term that writes each term's additions straight into its list when they
// can simply be appended (or start a new list), and stages the rest in a
// scratch array to be merged.
#include "text/pending_postings.h"

#include <span>

#include "text/postings.h"

namespace zr {
namespace {

// The pending postings of one term.
struct Group {
  uint32_t term = 0;
  size_t count = 0;
  SpanKey first;
  SpanKey last;
  bool increasing = true;  // strictly increasing span keys, in arrival order
  // Where the additions go: straight into the term's list, or into the
  // scratch array from `offset` on.
  PostingList* direct = nullptr;
  bool fresh = false;  // `direct` is a list started by this sort
  size_t offset = 0;
};

}  // namespace

void PendingLog::add_chunk() {
  chunks_.emplace_back();
  chunks_.back().reserve(kChunkPostings);
}

void PendingLog::clear() {
  if (chunks_.size() > 1) chunks_.resize(1);
  if (!chunks_.empty()) chunks_.front().clear();
  size_ = 0;
}

void fold_pending_postings(PendingLog& pending, TermTable& terms) {
  std::vector<Group> groups;
  pending.for_each([&](const PendingPosting& p) {
    MemTerm& term = terms[p.term];
    if (term.group == kNoTerm) {
      term.group = static_cast<uint32_t>(groups.size());
      groups.push_back(Group{p.term, 0, p.key, p.key, true, nullptr, false, 0});
    }
    Group& g = groups[term.group];
    if (g.count > 0 && !(g.last < p.key)) g.increasing = false;
    g.last = p.key;
    ++g.count;
  });
  size_t staged = 0;
  for (Group& g : groups) {
    std::shared_ptr<PostingList>& list = terms[g.term].postings;
    if (!list) {
      list = std::make_shared<PostingList>();
      list->reserve(g.count);
      g.direct = list.get();
      g.fresh = true;
    } else if (g.increasing && (list->empty() || list->back().key < g.first) && exclusively_held(list)) {
      reserve_geometric(*list, g.count);
      g.direct = list.get();
    } else {
      g.offset = staged;
      staged += g.count;
    }
  }
  PostingList scratch(staged);
  pending.for_each([&](const PendingPosting& p) {
    Group& g = groups[terms[p.term].group];
    if (g.direct != nullptr) {
      g.direct->push_back(Posting{p.key, p.tf});
    } else {
      scratch[g.offset++] = Posting{p.key, p.tf};
    }
  });
  pending.clear();
  for (Group& g : groups) {
    MemTerm& term = terms[g.term];
    term.group = kNoTerm;
    if (g.direct != nullptr) {
      // A new list whose additions came out of order is put in order here,
      // a span's repeated additions folded into one posting.
      if (g.fresh && !g.increasing) sort_and_coalesce(*g.direct);
      continue;
    }
    // The offset now marks the group's end in the scratch array.
    std::span<Posting> adds = std::span<Posting>(scratch).subspan(g.offset - g.count, g.count);
    if (!g.increasing) adds = adds.first(sort_and_coalesce(adds));
    merge_into_postings(term.postings, adds);
  }
}

}  // namespace zr
