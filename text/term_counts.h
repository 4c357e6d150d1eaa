// TermCounts: the distinct terms of one text with their counts and hashes,
// everything the text index needs from a text before it takes its lock.
// Meant to be reused: the token buffer and the counting table keep their
// capacity between texts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "text/token_list.h"
#include "text/tokenizer.h"

namespace zr {

class TermCounts {
 public:
  struct Term {
    std::string_view text;  // into this object's token buffer
    uint64_t hash = 0;      // term_hash(text)
    uint32_t count = 0;
  };

  // Tokenizes `text` and counts its terms, replacing what was held. Terms
  // come in order of first occurrence.
  void count(const Tokenizer& tokenizer, std::string_view text);

  // Number of tokens, repeats included.
  uint64_t total() const { return tokens_.size(); }
  const std::vector<Term>& terms() const { return terms_; }

  // Frees the buffers if one large text grew them beyond what typical texts
  // need, so that a long-lived instance does not pin that memory.
  void shrink_if_large();

 private:
  TokenList tokens_;
  std::vector<Term> terms_;
  std::vector<uint32_t> slots_;  // index + 1 into terms_; 0 is empty
};

}  // namespace zr
