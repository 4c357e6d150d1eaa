// Tokenizer: turns indexed text and query strings into ordered term lists.
// The text index owns one behind a unique_ptr; indexing and querying go
// through the same instance, so both agree on term boundaries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/token_list.h"

namespace zr {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // The terms of `text`, in text order. Must be safe to call from several
  // threads at once.
  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
  // Appends the terms of `text` to `out`, in text order: the same terms as
  // tokenize(). The indexing path uses this form; implementations override
  // it to avoid a string per term.
  virtual void tokenize_into(std::string_view text, TokenList& out) const {
    for (const std::string& term : tokenize(text)) out.push(term);
  }
};

}  // namespace zr
