// The in-memory term dictionary of the text index. Every term indexed in
// memory gets a dense id, under which it keeps its sorted postings; ingest
// then records a pending posting as (term id, span key, tf) in one flat
// array instead of probing a map of per-term vectors under the index lock.
// Terms are hashed once, with term_hash, before the lock is taken.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/postings.h"

namespace zr {

// Hash of a term's bytes: eight bytes at a time (the last eight overlapping
// the previous ones), short terms in one or two loads, then a full
// avalanche so that the low bits index power-of-two tables well.
inline uint64_t term_hash(std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const char* p = s.data();
  const size_t n = s.size();
  auto load64 = [](const char* q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    return w;
  };
  auto load32 = [](const char* q) {
    uint32_t w;
    std::memcpy(&w, q, 4);
    return static_cast<uint64_t>(w);
  };
  uint64_t h = (n + 1) * kMul;
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) mix(load64(p + i));
    mix(load64(p + n - 8));
  } else if (n >= 4) {
    mix((load32(p) << 32) | load32(p + n - 4));
  } else if (n > 0) {
    const auto byte = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    mix((byte(0) << 16) | (byte(n >> 1) << 8) | byte(n - 1));
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

inline constexpr uint32_t kNoTerm = UINT32_MAX;

struct MemTerm {
  std::string text;
  uint64_t hash = 0;
  // The term's in-memory postings in span-key order; null until its first
  // sort. Shared with saves in progress, which read it without the lock: a
  // list is changed in place only while nobody else holds it.
  std::shared_ptr<PostingList> postings;
  // Scratch of ensure_sorted: the term's group among the pending postings.
  uint32_t group = kNoTerm;
};

class TermTable {
 public:
  // The id of `text` (whose term_hash is `hash`), or kNoTerm.
  uint32_t find(std::string_view text, uint64_t hash) const;
  // The id of `text`, added with no postings if new. Ids are dense, from 0.
  uint32_t find_or_add(std::string_view text, uint64_t hash);

  MemTerm& operator[](uint32_t id) { return terms_[id]; }
  const MemTerm& operator[](uint32_t id) const { return terms_[id]; }
  size_t size() const { return terms_.size(); }
  bool empty() const { return terms_.empty(); }
  const std::vector<MemTerm>& terms() const { return terms_; }

 private:
  struct Slot {
    uint32_t id_plus_one = 0;  // 0: empty
    uint32_t hash_hi = 0;      // upper hash bits, to skip most text compares
  };
  void rehash(size_t slot_count);

  std::vector<Slot> slots_;  // power-of-two size, at most 3/4 full
  std::vector<MemTerm> terms_;
};

}  // namespace zr
