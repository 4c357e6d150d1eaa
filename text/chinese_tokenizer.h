// ChineseTokenizer: runs of letters and digits become lowercased terms; runs
// of CJK ideographs (U+4E00..U+9FFF) are cut into dictionary words along the
// most probable path through a word-frequency dictionary. Stateless between
// calls; the dictionary is shared and read-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/dict.h"
#include "text/tokenizer.h"

namespace zr {

class ChineseTokenizer final : public Tokenizer {
 public:
  // Without a dictionary every call uses Dict::full(), built on the first
  // CJK run this process meets.
  ChineseTokenizer() = default;
  explicit ChineseTokenizer(std::shared_ptr<const Dict> dict) : dict_(std::move(dict)) {}

  std::vector<std::string> tokenize(std::string_view text) const override;
  // ASCII letters and digits take a fast path: runs of them are found and
  // lowercased bytewise, without decoding or table lookups.
  void tokenize_into(std::string_view text, TokenList& out) const override;
  // The same tokenization with every character decoded and classified
  // through the Unicode tables, ASCII included: the reference the fast path
  // must agree with exactly.
  std::vector<std::string> tokenize_reference(std::string_view text) const;

  // Segments a string made only of CJK ideographs; the pieces concatenate
  // back to the input.
  std::vector<std::string> cut(std::string_view run) const;

 private:
  const Dict& dict() const { return dict_ ? *dict_ : *Dict::full(); }
  template <bool kAsciiFastPath>
  void tokenize_impl(std::string_view text, TokenList& out) const;
  // Appends the pieces of `run` to `out`.
  void cut_into(std::string_view run, TokenList& out) const;

  std::shared_ptr<const Dict> dict_;
};

}  // namespace zr
