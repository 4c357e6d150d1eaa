// Open-addressing tables for the per-event and per-span state of the text
// index: the set of indexed event ids and the in-memory document lengths.
// Each is one flat array probed linearly: no node per entry, one probe
// sequence per lookup, and lookups from a search's posting walk stay cheap.
// Neither supports erasure; the index only ever adds until it is cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ids.h"

namespace zr {

// Avalanche of a 64-bit value (the MurmurHash3 finalizer).
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// A set of u64. Slot value 0 marks an empty slot, so 0 itself is kept aside.
class U64Set {
 public:
  bool contains(uint64_t v) const;
  // True if `v` was not in the set yet.
  bool insert(uint64_t v);
  size_t size() const { return count_ + (has_zero_ ? 1 : 0); }
  bool empty() const { return size() == 0; }

  template <typename F>
  void for_each(F&& f) const {
    if (has_zero_) f(uint64_t{0});
    for (uint64_t v : slots_) {
      if (v != 0) f(v);
    }
  }

 private:
  void rehash(size_t slot_count);

  std::vector<uint64_t> slots_;  // power-of-two size, at most 3/4 full
  size_t count_ = 0;             // non-zero members
  bool has_zero_ = false;
};

// Span key -> document length. Lengths are never 0 (a span enters with the
// tokens of its first indexed text), so length 0 marks an empty slot.
class DocLenMap {
 public:
  // The length of `key`, 0 when absent.
  uint32_t get(const SpanKey& key) const;
  // Adds `tokens` (> 0) to the length of `key`, saturating at 2^32-1, and
  // creates the entry if needed. True if the key was new.
  bool add(const SpanKey& key, uint64_t tokens);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.len != 0) f(s.key, s.len);
    }
  }

 private:
  struct Slot {
    SpanKey key;
    uint32_t len = 0;
  };
  static uint64_t hash(const SpanKey& key) { return mix64(key.trace_id ^ mix64(key.span_id)); }
  void rehash(size_t slot_count);

  std::vector<Slot> slots_;  // power-of-two size, at most 3/4 full
  size_t count_ = 0;
};

}  // namespace zr
