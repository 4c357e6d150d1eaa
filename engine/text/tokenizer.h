// Tokenizer: turns indexed text and query strings into ordered term lists.
// The text index owns one behind a unique_ptr; indexing and querying go
// through the same instance, so both agree on term boundaries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zr {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // The terms of `text`, in text order. Must be safe to call from several
  // threads at once.
  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
};

}  // namespace zr
