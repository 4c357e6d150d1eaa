// Bm25UnionWriter: the union of part files and the in-memory part, written
// step by step.
#include "text/bm25_union_writer.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "util/saturating.h"

namespace zr {

// Two-pointer merge that expects each input ascending by key with no repeated key, and keeps the
// output ascending. For example, keys {1,3} and {3,4} with lengths 2 and 5 on key 3 give {1, 3
// with length 7, 4}, and `*both` grows by one. A null `both` skips the count, and an empty side
// yields a copy of the other.
std::vector<DocLen> merge_doc_lens(const std::vector<DocLen>& a, const std::vector<DocLen>& b, uint64_t* both) {
  std::vector<DocLen> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // The `i < a.size()` test must come before `a[i]` is read, because the loop also runs while
    // only `b` has items left.
    if (j == b.size() || (i < a.size() && a[i].key < b[j].key)) {
      out.push_back(a[i++]);
    } else if (i == a.size() || b[j].key < a[i].key) {
      out.push_back(b[j++]);
    } else {
      // The same span appears in both lists, so its lengths are summed, saturating at the 32-bit
      // limit instead of wrapping.
      out.push_back(DocLen{a[i].key, saturating_add_u32(a[i].len, b[j].len)});
      ++i, ++j;
      if (both) ++*both;
    }
  }
  return out;
}

Bm25UnionWriter::Bm25UnionWriter(std::vector<std::shared_ptr<DiskBm25Cache>> parts, const Bm25MemorySnapshot* memory,
                                 std::string path, uint64_t ident_a, uint64_t ident_b, FileSystem& fs)
    : parts_(std::move(parts)),
      memory_(memory),
      fs_(&fs),
      path_(std::move(path)),
      ident_a_(ident_a),
      ident_b_(ident_b) {}

// Builds the union's documents, event ids and sorted term names, then a walk per part, and only
// then creates the output file. An error before the file is created therefore leaves no file
// behind.
Status Bm25UnionWriter::begin(uint64_t& work) {
  // Documents, event ids and tokens of every input.
  std::vector<EventId> events;
  uint64_t tokens = 0;
  // A sorted merge that keeps duplicates; the unique pass after all inputs are added removes them,
  // which is correct only if every input list is ascending.
  auto add_events = [&events](const std::vector<EventId>& ids) {
    std::vector<EventId> all;
    all.reserve(events.size() + ids.size());
    std::merge(events.begin(), events.end(), ids.begin(), ids.end(), std::back_inserter(all));
    events = std::move(all);
  };
  for (const auto& part : parts_) {
    // The first non-empty list is copied rather than merged against an empty one.
    docs_ = docs_.empty() ? *part->doc_lens() : merge_doc_lens(docs_, *part->doc_lens());
    add_events(*part->event_ids());
    tokens += part->total_tokens();
    // `names_` holds views, not copies, so the inputs must stay alive until the last term is
    // written.
    for (size_t i = 0; i < part->term_count(); ++i) names_.push_back(part->term_name(i));
  }
  if (memory_) {
    docs_ = docs_.empty() ? memory_->docs : merge_doc_lens(docs_, memory_->docs);
    add_events(memory_->events);
    tokens += memory_->tokens;
    for (const auto& term : memory_->terms) names_.push_back(term.first);
  }
  // Duplicates removed here sit next to each other only because `events` is still sorted after the
  // merges.
  events.erase(std::unique(events.begin(), events.end()), events.end());
  // Names are sorted bytewise and deduplicated so that each term is written once. This is also the
  // order in which every walk and `mem_at_` only move forward.
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());

  walks_.resize(parts_.size());
  for (size_t p = 0; p < parts_.size(); ++p) {
    PartWalk& w = walks_[p];
    w.cache = parts_[p].get();
    // A part's terms come in ascending order already.
    const DiskBm25Cache& part = *parts_[p];
    w.terms.reserve(part.term_count());
    for (size_t i = 0; i < part.term_count(); ++i) w.terms.emplace_back(part.term_name(i), part.term_at(i));
    // Every document of the part is one of the union's, in the same order.
    const std::vector<DocLen>& own = *parts_[p]->doc_lens();
    w.remap.resize(own.size());
    // Each search starts from the previous match, so the mapping takes one forward pass over
    // `docs_`. For example, union keys {2,5,9} and part keys {5,9} give remap {1,2}.
    auto at = docs_.cbegin();
    for (size_t i = 0; i < own.size(); ++i) {
      at = doc_at_or_after(at, docs_.cend(), own[i].key);
      w.remap[i] = static_cast<uint32_t>(at - docs_.cbegin());
    }
  }

  ASSIGN_OR_RETURN(writer_, Bm25SnapshotWriter::create(path_, *fs_));
  RETURN_IF_ERROR(writer_->begin(tokens, docs_, events));
  // Documents and event ids count as work in the first step, even beyond the budget.
  work += docs_.size() + events.size();
  return Status::ok();
}

Status Bm25UnionWriter::write_term_by_ordinal(std::string_view term, uint64_t& work, const DamageFn& on_damage) {
  merged_ords_.clear();
  bool first = true;
  for (PartWalk& w : walks_) {
    // Because `names_` is sorted and the part's terms ascend, a part that holds `term` has it at
    // its cursor `w.at`; any other part is skipped.
    if (w.at >= w.terms.size() || w.terms[w.at].first != term) continue;
    std::string damage;
    Status read = w.cache->read_term_windowed(term, *w.terms[w.at].second, w.window, w.ords, &damage);
    // Damage is reported before the read status is checked, so the caller learns which input is
    // damaged even when the read fails.
    if (!damage.empty() && on_damage) on_damage(*w.cache, damage);
    RETURN_IF_ERROR(read);
    ++w.at;
    // Ordinals move into the written file's numbering. Since remap increases, the list stays
    // ascending.
    for (OrdPosting& p : w.ords) p.ord = w.remap[p.ord];
    if (first) {
      // Swapping hands over the first list without copying it.
      merged_ords_.swap(w.ords);
      first = false;
      continue;
    }
    // Two-way merge by ordinal; a span in both adds its frequencies.
    scratch_ords_.clear();
    scratch_ords_.reserve(merged_ords_.size() + w.ords.size());
    size_t i = 0, j = 0;
    while (i < merged_ords_.size() && j < w.ords.size()) {
      const OrdPosting& a = merged_ords_[i];
      const OrdPosting& b = w.ords[j];
      if (a.ord < b.ord) {
        scratch_ords_.push_back(a), ++i;
      } else if (b.ord < a.ord) {
        scratch_ords_.push_back(b), ++j;
      } else {
        // The same document appears in two parts, so their term frequencies add, for example 3 + 4
        // = 7, saturating at the 32-bit limit.
        scratch_ords_.push_back(OrdPosting{a.ord, saturating_add_u32(a.tf, b.tf)}), ++i, ++j;
      }
    }
    scratch_ords_.insert(scratch_ords_.end(), merged_ords_.begin() + static_cast<std::ptrdiff_t>(i), merged_ords_.end());
    scratch_ords_.insert(scratch_ords_.end(), w.ords.begin() + static_cast<std::ptrdiff_t>(j), w.ords.end());
    // Swapping rather than assigning keeps both buffers' capacity for the next term.
    merged_ords_.swap(scratch_ords_);
  }
  work += merged_ords_.size();
  return writer_->add_term_ords(term, merged_ords_.data(), merged_ords_.size());
}

Status Bm25UnionWriter::write_next_term(uint64_t& work, const DamageFn& on_damage) {
  const std::string_view term = names_[next_name_++];
  bool in_memory = false;
  if (memory_) {
    const auto& terms = memory_->terms;
    while (mem_at_ < terms.size() && terms[mem_at_].first < term) ++mem_at_;
    in_memory = mem_at_ < terms.size() && terms[mem_at_].first == term;
  }
  if (!in_memory) return write_term_by_ordinal(term, work, on_damage);
  lists_.clear();
  for (PartWalk& w : walks_) {
    if (w.at < w.terms.size() && w.terms[w.at].first == term) {
      std::string damage;
      Status read = w.cache->read_term_windowed(term, *w.terms[w.at].second, w.window, w.list, &damage);
      if (!damage.empty() && on_damage) on_damage(*w.cache, damage);
      RETURN_IF_ERROR(read);
      lists_.push_back(&w.list);
      ++w.at;
    }
  }
  lists_.push_back(memory_->terms[mem_at_].second.get());
  // Only the in-memory part holds the term, so its list is written without a merge.
  if (lists_.size() == 1) {
    work += lists_[0]->size();
    return writer_->add_term(term, *lists_[0]);
  }
  merged_ = merge_sorted_postings(*lists_[0], *lists_[1]);
  // The lists are folded left to right, so k inputs need k−1 pairwise merges.
  for (size_t k = 2; k < lists_.size(); ++k) merged_ = merge_sorted_postings(merged_, *lists_[k]);
  work += merged_.size();
  return writer_->add_term(term, merged_);
}

Result<bool> Bm25UnionWriter::step(uint64_t budget, const DamageFn& on_damage) {
  // Once a step fails, every later call reports the failure without touching the file.
  if (failed_) return Status::error("BM25 part " + path_ + ": an earlier step of its writing failed");
  if (done_) return true;
  ++steps_;
  uint64_t work = 0;
  // Errors from `begin` and from writing terms both end up in `st`, which the code below handles
  // in one place.
  Status st = [&]() -> Status {
    if (!begun_) {
      RETURN_IF_ERROR(begin(work));
      begun_ = true;
    }
    while (work < budget && next_name_ < names_.size()) RETURN_IF_ERROR(write_next_term(work, on_damage));
    return Status::ok();
  }();
  work_ += work;
  // Finishing can happen in the same step as the last term. With no terms at all, it happens in
  // the first step.
  if (st.is_ok() && next_name_ == names_.size()) {
    st = writer_->finish(ident_a_, ident_b_);
    done_ = st.is_ok();
  }
  if (!st.is_ok()) {
    failed_ = true;
    writer_.reset();  // removes the temporary file
    return st;
  }
  // False means more steps are needed.
  return done_;
}

}  // namespace zr
