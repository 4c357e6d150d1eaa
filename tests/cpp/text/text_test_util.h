// Helpers shared by the text index tests: a whitespace tokenizer for
// controlled corpora, a tokenizer that can hold a query until released, and
// an exhaustive BM25 reference that scores every document.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "text/bm25_index.h"
#include "text/tokenizer.h"

namespace zr::testing_util {

// Splits only at the ASCII space, so tabs and newlines stay inside words; runs of spaces are
// skipped and never yield empty words, e.g. " a  b " gives {"a", "b"}.
inline std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    // Only false when the scan started at the end of the text after trailing spaces, so no empty
    // word is added.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Splits at spaces, nothing else.
class SpaceTokenizer : public Tokenizer {
 public:
  std::vector<std::string> tokenize(std::string_view text) const override { return split_words(text); }
};

// Splits at spaces; a text equal to `hold_text` blocks until release() and
// counts its calls.
class HoldingTokenizer : public Tokenizer {
 public:
  explicit HoldingTokenizer(std::string hold_text) : hold_text_(std::move(hold_text)) {}
  std::vector<std::string> tokenize(std::string_view text) const override {
    if (text == hold_text_) {
      // Counted before blocking, so a test can see that a call is being held while it still waits.
      holds_.fetch_add(1);
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate wait tolerates spurious wakeups; released_ is never reset, so after
      // release() every later call with hold_text passes straight through.
      cv_.wait(lock, [&] { return released_; });
    }
    return split_words(text);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the same mutex the waiters check, so a waiter cannot miss the release between its
    // check and its sleep.
    released_ = true;
    cv_.notify_all();
  }
  int holds() const { return holds_.load(); }

 private:
  std::string hold_text_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  mutable std::atomic<int> holds_{0};
};

// What has been indexed, per span, and a brute-force ranking over it in the
// index's single-precision arithmetic.
struct Corpus {
  // Counts per span and term; add() with a key already present adds to its counts instead of
  // replacing them.
  std::map<SpanKey, std::unordered_map<std::string, uint32_t>> tf;
  // Only spans that received at least one token get an entry, so its size is the document count
  // used for N and avgdl.
  std::map<SpanKey, uint32_t> len;
  std::map<std::string, std::set<SpanKey>> spans_of;  // term -> spans holding it
  uint64_t total = 0;

  void add(SpanKey key, const std::vector<std::string>& tokens) {
    if (tokens.empty()) return;
    for (const auto& t : tokens) {
      ++tf[key][t];
      spans_of[t].insert(key);
    }
    len[key] += static_cast<uint32_t>(tokens.size());
    total += tokens.size();
  }

  static bool before(const Bm25Hit& a, const Bm25Hit& b) {
    auto ord = [](float f) {
      int32_t i;
      std::memcpy(&i, &f, 4);
      // For negative floats, the shift yields 0x7FFFFFFF, which flips every bit but the sign, so
      // the integers order like the floats. A -0.0 maps to -1 and sorts just below +0.0, which
      // maps to 0.
      return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
    };
    // Higher score first; equal bit patterns fall back to ascending span key.
    if (ord(a.score) != ord(b.score)) return ord(a.score) > ord(b.score);
    return a.key < b.key;
  }

  template <typename Accept>
  std::vector<Bm25Hit> rank(std::vector<std::string> query, size_t limit, Accept accept) const {
    std::sort(query.begin(), query.end());
    // Repeated query terms count once, so "a a" scores like "a".
    query.erase(std::unique(query.begin(), query.end()), query.end());
    const uint64_t n = len.size();
    // Returns before avgdl would divide by zero.
    if (n == 0 || limit == 0) return {};
    const float avgdl = static_cast<float>(total) / static_cast<float>(n);
    std::vector<float> idf;
    std::set<SpanKey> candidates;
    for (const auto& q : query) {
      auto it = spans_of.find(q);
      const uint64_t df = it == spans_of.end() ? 0 : it->second.size();
      if (it != spans_of.end()) candidates.insert(it->second.begin(), it->second.end());
      const float fn = static_cast<float>(n), fdf = static_cast<float>(df);
      // ln((N - df + 0.5) / (df + 0.5) + 1), e.g. N = 4 and df = 1 gives ln(3.5 / 1.5 + 1) ≈
      // 1.204.
      idf.push_back(std::log((fn - fdf + 0.5f) / (fdf + 0.5f) + 1.0f));
    }
    std::vector<Bm25Hit> all;
    for (const SpanKey& key : candidates) {
      const auto& terms = tf.at(key);
      bool any = false;
      float score = 0.0f;
      const float dl = static_cast<float>(len.at(key));
      for (size_t i = 0; i < query.size(); ++i) {
        auto it = terms.find(query[i]);
        if (it == terms.end()) continue;
        any = true;
        const float f = static_cast<float>(it->second);
        // BM25 with k1 = 1.5 and b = 0.75, written as f * 2.5 / ((0.75 * dl / avgdl + 0.25) * 1.5
        // + f) in this float order; with f = 1 and dl = avgdl the factor is 2.5 / 2.5 = 1.
        score += idf[i] * ((f * 2.5f) / (((dl * 0.75f) / avgdl + 0.25f) * 1.5f + f));
      }
      // accept filters after scoring, and idf and avgdl are computed over every span, so a filter
      // never changes the scores of the spans it keeps.
      if (any && accept(key)) all.push_back(Bm25Hit{key, score});
    }
    std::sort(all.begin(), all.end(), before);
    if (all.size() > limit) all.resize(limit);
    return all;
  }
  std::vector<Bm25Hit> rank(std::vector<std::string> query, size_t limit) const {
    return rank(std::move(query), limit, [](const SpanKey&) { return true; });
  }
};

}  // namespace zr::testing_util
