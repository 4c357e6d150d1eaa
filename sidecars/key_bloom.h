// KeyBloom: a per-segment Bloom filter over span keys, so point reads can skip
// segments that cannot hold a span. m bits (a power of two, at least 64 and at
// least 10 per key), 7 probes derived from two mixes of the key.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/ids.h"

namespace zr {

class KeyBloom {
 public:
  static constexpr int kProbes = 7;

  // Sized for `key_count` keys.
  explicit KeyBloom(size_t key_count);
  KeyBloom(uint64_t bit_count, std::vector<uint64_t> words) : bits_(bit_count), words_(std::move(words)) {}

  static KeyBloom build(std::span<const SpanKey> keys);

  // The two mixes of a key, independent of the filter size: computed once
  // when one key set is tested against many filters.
  struct KeyHash {
    uint64_t h1 = 0;
    uint64_t h2 = 0;
  };
  static KeyHash hash_key(uint64_t trace_id, uint64_t span_id);

  void insert(uint64_t trace_id, uint64_t span_id);
  bool may_contain(uint64_t trace_id, uint64_t span_id) const { return may_contain(hash_key(trace_id, span_id)); }
  bool may_contain(const KeyHash& key) const;

  uint64_t bit_count() const { return bits_; }
  const std::vector<uint64_t>& words() const { return words_; }

  static uint64_t mix(uint64_t x);
  // Bit positions probed for a key, in probe order.
  static void probes(uint64_t trace_id, uint64_t span_id, uint64_t bit_count, uint64_t out[kProbes]);

 private:
  uint64_t bits_;
  std::vector<uint64_t> words_;
};

}  // namespace zr
