// TermCounts: counting a text's terms in a small open-addressing table keyed
// by views into the token buffer, sized for the text at hand.
#include "text/term_counts.h"

#include "util/saturating.h"
#include "text/postings.h"
#include "text/term_table.h"

namespace zr {

// Each token is probed linearly from hash & mask: an empty slot appends a new Term, and a slot
// whose hash and text match bumps that term's count. Term texts are views into tokens_, so they
// stay valid only until the next count() or shrink_if_large().
void TermCounts::count(const Tokenizer& tokenizer, std::string_view text) {
  tokens_.clear();
  terms_.clear();
  tokenizer.tokenize_into(text, tokens_);
  const size_t n = tokens_.size();
  if (n == 0) return;
  // Power of two, at least 16 and at least 2n: n = 20 gives 16, 32, 64. At most n distinct terms
  // keep the table at most half full, so probing always reaches an empty slot.
  size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  slots_.assign(cap, 0);
  const size_t mask = cap - 1;
  for (size_t t = 0; t < n; ++t) {
    const std::string_view token = tokens_[t];
    const uint64_t hash = term_hash(token);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        terms_.push_back(Term{token, hash, 1});
        slots_[i] = static_cast<uint32_t>(terms_.size());
        break;
      }
      Term& term = terms_[slots_[i] - 1];
      if (term.hash == hash && term.text == token) {
        // Saturates rather than wraps.
        term.count = saturating_add_u32(term.count, 1);
        break;
      }
    }
  }
}

void TermCounts::shrink_if_large() {
  constexpr size_t kKeepBytes = 1 << 20;
  // Frees only when the three buffers together hold more than 1 MiB.
  if (tokens_.capacity_bytes() + terms_.capacity() * sizeof(Term) + slots_.capacity() * sizeof(uint32_t) <=
      kKeepBytes) {
    return;
  }
  tokens_.release();
  std::vector<Term>().swap(terms_);
  std::vector<uint32_t>().swap(slots_);
}

}  // namespace zr
