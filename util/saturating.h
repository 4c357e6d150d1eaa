// Saturating and overflow-checked arithmetic on counters, sizes and LSNs:
// the one place such helpers live.
#pragma once

#include <cstdint>

namespace zr {

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
inline uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// A 32-bit count (term frequency, document length) plus `b`, held at 2^32-1.
inline uint32_t saturating_add_u32(uint32_t a, uint64_t b) {
  return b > UINT32_MAX - a ? UINT32_MAX : static_cast<uint32_t>(a + b);
}

// Sizes and offsets read from disk: false when the exact result does not fit.
inline bool checked_add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace zr
