// ChineseTokenizer: the character classifier that splits text into term runs
// and CJK runs, and the maximum-probability segmentation of CJK runs.
#include "engine/text/chinese_tokenizer.h"

#include <algorithm>

#include "engine/text/unicode.h"

namespace zr {

void ChineseTokenizer::cut_into(std::string_view run, std::vector<std::string>& out) const {
  // Byte offset of every character, plus the end: off[0..n].
  std::vector<size_t> off;
  std::vector<char32_t> chars;
  off.reserve(run.size() / 3 + 1);
  chars.reserve(run.size() / 3 + 1);
  for (size_t i = 0, len = 0; i < run.size(); i += len) {
    off.push_back(i);
    chars.push_back(unicode::decode_utf8(run, i, len));
  }
  const size_t n = off.size();
  off.push_back(run.size());
  if (n == 0) return;

  const Dict& d = dict();
  const double log_total = d.log_total();
  // Best route from each position to the end, computed right to left. The
  // candidate ends of i are i+1 (always) and every longer j whose substring
  // is a dictionary word; a non-word counts as frequency 1 (ln 1 = 0). Ties
  // keep the earlier, i.e. shorter, candidate. Every length up to the longest
  // word that starts with c[i] is tested; longer ones cannot be words.
  struct Route {
    double score;
    size_t next;
  };
  std::vector<Route> route(n + 1);
  route[n] = {0.0, n};
  for (size_t i = n; i-- > 0;) {
    double lf = 0.0;
    uint64_t h = Dict::hash_extend(Dict::kHashSeed, run.substr(off[i], off[i + 1] - off[i]));
    if (!d.log_freq_hashed(run.substr(off[i], off[i + 1] - off[i]), h, lf)) lf = 0.0;
    Route best{lf - log_total + route[i + 1].score, i + 1};
    const size_t last = std::min(n, i + std::max<size_t>(d.max_chars_from(chars[i]), 1));
    for (size_t j = i + 2; j <= last; ++j) {
      h = Dict::hash_extend(h, run.substr(off[j - 1], off[j] - off[j - 1]));
      if (!d.log_freq_hashed(run.substr(off[i], off[j] - off[i]), h, lf)) continue;
      const double s = lf - log_total + route[j].score;
      if (s > best.score) best = {s, j};
    }
    route[i] = best;
  }
  for (size_t i = 0; i < n; i = route[i].next) {
    out.emplace_back(run.substr(off[i], off[route[i].next] - off[i]));
  }
}

std::vector<std::string> ChineseTokenizer::cut(std::string_view run) const {
  std::vector<std::string> out;
  cut_into(run, out);
  return out;
}

std::vector<std::string> ChineseTokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  out.reserve(text.size() / 6 + 1);
  // Both buffers are contiguous byte ranges of `text`; at most one is open.
  size_t term_begin = 0, term_end = 0;
  size_t cjk_begin = 0, cjk_end = 0;
  auto flush_term = [&] {
    if (term_end > term_begin) {
      out.emplace_back();
      unicode::append_lowercase(text.substr(term_begin, term_end - term_begin), out.back());
    }
    term_begin = term_end = 0;
  };
  auto flush_cjk = [&] {
    if (cjk_end > cjk_begin) cut_into(text.substr(cjk_begin, cjk_end - cjk_begin), out);
    cjk_begin = cjk_end = 0;
  };
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t c = unicode::decode_utf8(text, i, len);
    if (unicode::is_cjk_ideograph(c)) {
      flush_term();
      if (cjk_end == cjk_begin) cjk_begin = i;
      cjk_end = i + len;
    } else if (unicode::is_alphanumeric(c)) {
      flush_cjk();
      if (term_end == term_begin) term_begin = i;
      term_end = i + len;
    } else {
      flush_term();
      flush_cjk();
    }
  }
  flush_term();
  flush_cjk();
  return out;
}

}  // namespace zr
