// KeyBloom sizing and probes.
#include "sidecars/key_bloom.h"

#include <algorithm>
#include <bit>

namespace zr {

// Each step xors the value with a right shift of itself and then multiplies by an odd constant, so
// every input bit affects the high and low bits of the result.
uint64_t KeyBloom::mix(uint64_t x) {
  uint64_t z = x + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

KeyBloom::KeyHash KeyBloom::hash_key(uint64_t trace_id, uint64_t span_id) {
  // h2 is forced odd. With a power-of-two bit count of at least 64, the steps k*h2 for k = 0..6
  // then fall on seven distinct positions modulo the mask, so no probe repeats a bit.
  return KeyHash{mix(trace_id ^ std::rotl(span_id, 32)), mix(span_id ^ (trace_id + 0x9e3779b97f4a7c15ULL)) | 1};
}

void KeyBloom::probes(uint64_t trace_id, uint64_t span_id, uint64_t bit_count, uint64_t out[kProbes]) {
  KeyHash h = hash_key(trace_id, span_id);
  // Masking with bit_count - 1 works as a modulo only because every bit count here is a power of
  // two.
  for (int k = 0; k < kProbes; ++k) out[k] = (h.h1 + static_cast<uint64_t>(k) * h.h2) & (bit_count - 1);
}

KeyBloom::KeyBloom(size_t key_count) {
  // For example, 100 keys want 1,000 bits, which rounds up to 1,024 bits in 16 words. Zero keys
  // count as one key, so the filter gets the 64-bit floor.
  uint64_t want = 10 * std::max<uint64_t>(key_count, 1);
  bits_ = std::max<uint64_t>(64, std::bit_ceil(want));
  words_.assign(bits_ / 64, 0);
}

KeyBloom KeyBloom::build(std::span<const SpanKey> keys) {
  KeyBloom b(keys.size());
  for (const SpanKey& k : keys) b.insert(k.trace_id, k.span_id);
  return b;
}

void KeyBloom::insert(uint64_t trace_id, uint64_t span_id) {
  uint64_t p[kProbes];
  probes(trace_id, span_id, bits_, p);
  for (uint64_t b : p) words_[b / 64] |= uint64_t{1} << (b % 64);
}

bool KeyBloom::may_contain(const KeyHash& key) const {
  // A zero size, or fewer words than the bits imply, would send probes out of range, so it answers
  // "may contain".
  if (bits_ == 0 || words_.size() * 64 < bits_) return true;  // unusable filter: never rule out
  const uint64_t mask = bits_ - 1;
  for (int k = 0; k < kProbes; ++k) {
    uint64_t b = (key.h1 + static_cast<uint64_t>(k) * key.h2) & mask;
    if ((words_[b / 64] & (uint64_t{1} << (b % 64))) == 0) return false;
  }
  return true;
}

}  // namespace zr
