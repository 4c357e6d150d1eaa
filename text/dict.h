// Dict: the word-frequency dictionary the Chinese tokenizer segments by, and
// the process-wide full dictionary (the compiled-in base list plus a small
// domain vocabulary), built lazily on first use and shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ids.h"

namespace zr {

class Dict {
 public:
  Dict() = default;
  Dict(const Dict&) = delete;
  Dict& operator=(const Dict&) = delete;

  // Inserts or replaces `word` (ignored when empty): `total` loses the old
  // frequency and gains `freq`, `log_total` is recomputed and
  // `max_word_chars` raised to the word's length in characters if larger.
  void add(std::string_view word, uint64_t freq);
  // `add` only when `word` is not yet a key.
  void add_absent(std::string_view word, uint64_t freq);
  // Loads "word [freq [ignored...]]" lines: LF-separated (one CR before the
  // LF dropped), whitespace-trimmed, blank and '#' lines skipped. A missing or
  // unparsable frequency counts as 1. Later lines replace earlier ones.
  void extend_str(std::string_view text);

  // The shared process-wide dictionary, built on the first call. Concurrent
  // first callers wait for the one build and all get the same instance.
  static const std::shared_ptr<const Dict>& full();
  // Whether full() has been built in this process (it never is for text
  // without CJK ideographs).
  static bool full_is_built();

  std::optional<uint64_t> freq(std::string_view word) const;
  // ln(freq) of `word` when it is a key.
  bool log_freq(std::string_view word, double& out) const {
    return log_freq_hashed(word, hash_extend(kHashSeed, word), out);
  }
  // Segmentation looks up every prefix of a run from one start: it extends a
  // running hash state by each character's bytes instead of rehashing.
  static constexpr uint64_t kHashSeed = kFnvOffsetBasis;
  static uint64_t hash_extend(uint64_t state, std::string_view bytes) {
    return fnv1a64_update(state, bytes);
  }
  // As log_freq, with `state` = hash_extend(kHashSeed, word).
  bool log_freq_hashed(std::string_view word, uint64_t state, double& out) const {
    const Slot* s = find(word, finish_hash(state));
    if (s == nullptr) return false;
    out = s->log_freq;
    return true;
  }
  // What segmentation may skip for a candidate of two or more characters,
  // with `state` = hash_extend(kHashSeed, candidate). A clear kMayExtend bit
  // means no word is or starts with the candidate, so no longer candidate
  // from the same start can be a word either; a clear kMayBeWord bit means
  // the candidate is not a word. Set bits promise nothing (a filter; the
  // table decides). The filter never forgets a word: bits are only set.
  static constexpr unsigned kMayExtend = 1;
  static constexpr unsigned kMayBeWord = 2;
  unsigned candidate_bits(uint64_t state) const {
    const uint64_t pair = finish_hash(state) >> filter_shift_;
    return static_cast<unsigned>(filter_[pair >> 5] >> ((pair & 31) * 2)) & 3u;
  }
  // Upper bound, in characters, of the words that start with `first`: the
  // longest such word for a CJK ideograph, max_word_chars otherwise.
  size_t max_chars_from(char32_t first) const {
    if (first >= 0x4E00 && first <= 0x9FFF) return cjk_max_chars_[first - 0x4E00];
    return max_word_chars_;
  }
  size_t size() const { return size_; }
  uint64_t total() const { return total_; }
  double log_total() const { return log_total_; }
  size_t max_word_chars() const { return max_word_chars_; }

 private:
  // Open-addressing slot; the key bytes live in `arena_`.
  struct Slot {
    const char* data = nullptr;
    uint32_t len = 0;
    uint32_t hash_hi = 0;  // upper hash bits, to skip most key compares
    uint64_t freq = 0;
    double log_freq = 0.0;
  };

  // FNV-1a state with a final avalanche so that the low bits index well.
  static uint64_t finish_hash(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }
  static uint64_t hash(std::string_view word) { return finish_hash(hash_extend(kHashSeed, word)); }
  const Slot* find(std::string_view word) const { return find(word, hash(word)); }
  const Slot* find(std::string_view word, uint64_t h) const;
  Slot* find_or_insert(std::string_view word, bool& inserted);
  void grow();
  void rehash(size_t slot_count);
  const char* store_key(std::string_view word);
  // Sets the filter bits of `word`: kMayExtend for each of its prefixes of
  // two or more characters (itself included), kMayBeWord for itself.
  void mark_candidates(std::string_view word);

  std::vector<Slot> slots_;  // power-of-two size, empty slots have data == nullptr
  size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> arena_;
  size_t arena_left_ = 0;
  char* arena_pos_ = nullptr;

  // Candidate filter: two bits per entry (kMayExtend, kMayBeWord), 32
  // entries per u64, 16 entries per table slot (2 MiB for the full
  // dictionary); a candidate's entry is given by the top bits of its hash.
  std::vector<uint64_t> filter_ = std::vector<uint64_t>(1, 0);
  unsigned filter_shift_ = 59;  // 64 - log2(entries)

  uint64_t total_ = 0;
  double log_total_ = 0.0;
  size_t max_word_chars_ = 0;
  // Longest word, in characters, per first character U+4E00..U+9FFF (capped
  // at 255).
  std::vector<uint8_t> cjk_max_chars_ = std::vector<uint8_t>(0x9FFF - 0x4E00 + 1, 0);
};

}  // namespace zr
