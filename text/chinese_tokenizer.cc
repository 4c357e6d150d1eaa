// ChineseTokenizer: the character classifier that splits text into term runs
// and CJK runs, with a bytewise fast path for ASCII, and the
// maximum-probability segmentation of CJK runs.
#include "text/chinese_tokenizer.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/unicode.h"

namespace zr {
namespace {

// For each byte: the lowercase form of an ASCII letter or digit (the
// alphanumeric characters below U+0080), 0 for every other byte.
constexpr std::array<char, 256> kAsciiTermByte = [] {
  std::array<char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = static_cast<char>(c);
  return t;
}();

char ascii_term_byte(char ch) { return kAsciiTermByte[static_cast<unsigned char>(ch)]; }

// Copies the run of ASCII letters and digits that starts at `src`, at most
// `max` bytes of it, lowercased to `dst`, and returns its length. Up to 16
// bytes past the run may be written (dst must have room for max + 16).
size_t copy_ascii_run_lowercase(const char* src, size_t max, char* dst) {
  size_t k = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: classify them all, lowercase the letters, store
  // the whole vector and keep the bytes before the first non-term byte.
  // Bytes of 0x80 and above are negative as signed and match no range.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  for (; k + 16 <= max; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    const __m128i folded = _mm_or_si128(v, case_bit);
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_or_si128(v, _mm_and_si128(letter, case_bit)));
    const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter))) & 0xFFFFu;
    if (others != 0) return k + static_cast<size_t>(__builtin_ctz(others));
  }
#endif
  for (; k < max; ++k) {
    const char lower = ascii_term_byte(src[k]);
    if (lower == 0) break;
    dst[k] = lower;
  }
  return k;
}

// Scratch of one segmentation, kept per thread so that cutting many short
// runs does not allocate for each.
struct CutScratch {
  struct Route {
    double score;
    size_t next;
  };
  std::vector<size_t> off;
  std::vector<char32_t> chars;
  std::vector<Route> route;
};

}  // namespace

void ChineseTokenizer::cut_into(std::string_view run, TokenList& out) const {
  thread_local CutScratch scratch;
  // Byte offset of every character, plus the end: off[0..n].
  std::vector<size_t>& off = scratch.off;
  std::vector<char32_t>& chars = scratch.chars;
  off.clear();
  chars.clear();
  for (size_t i = 0, len = 0; i < run.size(); i += len) {
    off.push_back(i);
    chars.push_back(unicode::decode_utf8(run, i, len));
  }
  const size_t n = chars.size();
  off.push_back(run.size());
  if (n == 0) return;

  const Dict& d = dict();
  const double log_total = d.log_total();
  // Best route from each position to the end, computed right to left. The
  // candidate ends of i are i+1 (always) and every longer j whose substring
  // is a dictionary word; a non-word counts as frequency 1 (ln 1 = 0). Ties
  // keep the earlier, i.e. shorter, candidate. Lengths up to the longest
  // word that starts with c[i] are candidates; longer ones cannot be words.
  std::vector<CutScratch::Route>& route = scratch.route;
  route.resize(n + 1);
  route[n] = {0.0, n};
  for (size_t i = n; i-- > 0;) {
    double lf = 0.0;
    uint64_t h = Dict::hash_extend(Dict::kHashSeed, run.substr(off[i], off[i + 1] - off[i]));
    if (!d.log_freq_hashed(run.substr(off[i], off[i + 1] - off[i]), h, lf)) lf = 0.0;
    CutScratch::Route best{lf - log_total + route[i + 1].score, i + 1};
    const size_t last = std::min(n, i + std::max<size_t>(d.max_chars_from(chars[i]), 1));
    for (size_t j = i + 2; j <= last; ++j) {
      h = Dict::hash_extend(h, run.substr(off[j - 1], off[j] - off[j - 1]));
      // The filter only skips lookups that would find nothing: candidates
      // that are no word, and, once no word starts with c[i..j), the rest.
      const unsigned may = d.candidate_bits(h);
      if ((may & Dict::kMayExtend) == 0) break;
      if ((may & Dict::kMayBeWord) == 0) continue;
      if (!d.log_freq_hashed(run.substr(off[i], off[j] - off[i]), h, lf)) continue;
      const double s = lf - log_total + route[j].score;
      if (s > best.score) best = {s, j};
    }
    route[i] = best;
  }
  for (size_t i = 0; i < n; i = route[i].next) out.push(run.substr(off[i], off[route[i].next] - off[i]));
  // One huge run should not pin its scratch for the life of the thread.
  constexpr size_t kKeepChars = 1 << 16;
  if (n > kKeepChars) scratch = CutScratch();
}

std::vector<std::string> ChineseTokenizer::cut(std::string_view run) const {
  TokenList out;
  cut_into(run, out);
  return out.to_strings();
}

template <bool kAsciiFastPath>
void ChineseTokenizer::tokenize_impl(std::string_view text, TokenList& out) const {
  // Both buffers are contiguous byte ranges of `text`; at most one is open.
  size_t term_begin = 0, term_end = 0;
  // The fast path writes a term's ASCII runs to `out` lowercased as it goes,
  // from `term_out` on. A term that turns out to hold other characters is
  // lowercased again as a whole when it ends, for the final-sigma context.
  size_t term_out = 0;
  bool term_ascii = true;
  size_t cjk_begin = 0, cjk_end = 0;
  auto flush_term = [&] {
    if (term_end > term_begin) {
      if (kAsciiFastPath && term_ascii) {
        out.close_term();
      } else {
        out.truncate(term_out);
        std::string lower;
        unicode::append_lowercase(text.substr(term_begin, term_end - term_begin), lower);
        out.push(lower);
      }
    }
    term_begin = term_end = 0;
    term_ascii = true;
  };
  auto flush_cjk = [&] {
    if (cjk_end > cjk_begin) cut_into(text.substr(cjk_begin, cjk_end - cjk_begin), out);
    cjk_begin = cjk_end = 0;
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if constexpr (kAsciiFastPath) {
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        if (ascii_term_byte(text[i]) == 0) {
          flush_term();
          flush_cjk();
          ++i;
          continue;
        }
        // A whole run of ASCII letters and digits joins the term at once.
        flush_cjk();
        if (term_end == term_begin) {
          term_begin = i;
          term_out = out.byte_size();
        }
        const size_t run = copy_ascii_run_lowercase(text.data() + i, n - i, out.grow(n - i + 16));
        out.commit(run);
        i += run;
        term_end = i;
        continue;
      }
    }
    size_t len = 0;
    const char32_t c = unicode::decode_utf8(text, i, len);
    if (unicode::is_cjk_ideograph(c)) {
      flush_term();
      if (cjk_end == cjk_begin) cjk_begin = i;
      cjk_end = i + len;
    } else if (unicode::is_alphanumeric(c)) {
      flush_cjk();
      if (term_end == term_begin) {
        term_begin = i;
        term_out = out.byte_size();
      }
      term_end = i + len;
      term_ascii = term_ascii && c < 0x80;
    } else {
      flush_term();
      flush_cjk();
    }
    i += len;
  }
  flush_term();
  flush_cjk();
}

void ChineseTokenizer::tokenize_into(std::string_view text, TokenList& out) const {
  tokenize_impl<true>(text, out);
}

std::vector<std::string> ChineseTokenizer::tokenize(std::string_view text) const {
  TokenList out;
  tokenize_impl<true>(text, out);
  return out.to_strings();
}

std::vector<std::string> ChineseTokenizer::tokenize_reference(std::string_view text) const {
  TokenList out;
  tokenize_impl<false>(text, out);
  return out.to_strings();
}

}  // namespace zr
