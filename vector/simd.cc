// Run-time dispatch of the distance kernels. The wide variants are compiled
// with target attributes so the rest of the program keeps the baseline ISA.
#include "vector/simd.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zr::simd {
namespace detail {

// Four lane accumulators each take every fourth product, are summed pairwise, and then the tail is
// added serially. For example, n=10 fills the lanes from indices 0..7 and adds 8 and 9 afterwards.
// This order differs from a plain loop, so results can differ in the last bits.
float dot_portable(const float* a, const float* b, size_t n) {
  float acc[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int l = 0; l < 4; ++l) acc[l] += a[i + l] * b[i + l];
  }
  float s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The same four-lane scheme and tail handling as dot_portable, applied to squared differences.
float l2_sq_portable(const float* a, const float* b, size_t n) {
  float acc[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int l = 0; l < 4; ++l) {
      float d = a[i + l] - b[i + l];
      acc[l] += d * d;
    }
  }
  float s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

#if defined(__x86_64__)

bool avx2_available() {
  // Both flags are required because the AVX2 kernels use fused multiply-add. The function-local
  // static evaluates the check once.
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
}
bool avx512_available() {
  static const bool ok = __builtin_cpu_supports("avx512f");
  return ok;
}

// Folds the high 128 bits onto the low half, giving x0..x3. movehdup then yields [x1,x1,x3,x3], so
// adding puts x0+x1 in lane 0 and x2+x3 in lane 2. movehl brings lane 2 down, and add_ss leaves
// the total in lane 0.
__attribute__((target("avx2,fma"))) static float hsum256(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 sh = _mm_movehdup_ps(lo);
  __m128 sums = _mm_add_ps(lo, sh);
  sh = _mm_movehl_ps(sh, sums);
  sums = _mm_add_ss(sums, sh);
  return _mm_cvtss_f32(sums);
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, size_t n) {
  // Four independent accumulators over 32 floats per step let consecutive FMAs overlap instead of
  // waiting on one register. Loads are unaligned, so no alignment is required. Example: n=45 takes
  // one 32-block, one 8-block into s0, then 5 scalar products.
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float s = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((target("avx2,fma"))) float l2_sq_avx2(const float* a, const float* b, size_t n) {
  // The same blocking as dot_avx2, with the differences computed before each FMA squares and
  // accumulates them.
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_fmadd_ps(d, d, s0);
  }
  float s = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

// GCC 12's masked-load intrinsic reads an undefined pass-through operand
// that its own header leaves uninitialised: a false warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

__attribute__((target("avx512f"))) float dot_avx512(const float* a, const float* b, size_t n) {
  // Two 16-wide accumulators take 32 floats per step, then 16-wide steps go into s0. Fewer than 16
  // elements are left for the masked tail.
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
  }
  for (; i + 16 <= n; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
  if (i < n) {
    // n-i is between 1 and 15 here, so the shift stays below 16. For example, 5 leftover floats
    // give mask 0x1F. The zero-masking loads touch only the selected lanes, and the zeroed lanes
    // add nothing to the sum.
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

__attribute__((target("avx512f"))) float l2_sq_avx512(const float* a, const float* b, size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
    s0 = _mm512_fmadd_ps(d0, d0, s0);
    s1 = _mm512_fmadd_ps(d1, d1, s1);
  }
  for (; i + 16 <= n; i += 16) {
    __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    s0 = _mm512_fmadd_ps(d, d, s0);
  }
  if (i < n) {
    // The same tail mask as dot_avx512. Zeroed lanes give a difference of 0, so they add nothing.
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
    s1 = _mm512_fmadd_ps(d, d, s1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

#pragma GCC diagnostic pop

#else

// On non-x86 builds both checks are false, so kernels() always selects the portable pair. The wide
// names forward to it so callers and tests still link.
bool avx2_available() { return false; }
bool avx512_available() { return false; }
float dot_avx2(const float* a, const float* b, size_t n) { return dot_portable(a, b, n); }
float l2_sq_avx2(const float* a, const float* b, size_t n) { return l2_sq_portable(a, b, n); }
float dot_avx512(const float* a, const float* b, size_t n) { return dot_portable(a, b, n); }
float l2_sq_avx512(const float* a, const float* b, size_t n) { return l2_sq_portable(a, b, n); }

#endif

namespace {
struct Kernels {
  Kernel dot;
  Kernel l2;
  const char* name;
};
const Kernels& kernels() {
  // The lambda runs once, during thread-safe static initialisation. The preference order is
  // AVX-512, then AVX2, then portable, so the widest supported variant wins.
  static const Kernels k = [] {
    if (avx512_available()) return Kernels{dot_avx512, l2_sq_avx512, "avx512"};
    if (avx2_available()) return Kernels{dot_avx2, l2_sq_avx2, "avx2"};
    return Kernels{dot_portable, l2_sq_portable, "portable"};
  }();
  return k;
}
}  // namespace

const char* active_variant() { return kernels().name; }

}  // namespace detail

Kernel dot_kernel() { return detail::kernels().dot; }
Kernel l2_sq_kernel() { return detail::kernels().l2; }

float dot(std::span<const float> a, std::span<const float> b) {
  return detail::kernels().dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

float l2_sq(std::span<const float> a, std::span<const float> b) {
  return detail::kernels().l2(a.data(), b.data(), std::min(a.size(), b.size()));
}

std::vector<float> normalize(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.end());
  // The norm goes through the dispatched dot, so it can differ in the last bits between variants.
  float norm = std::sqrt(dot(v, v));
  // Returning early avoids forming 1/norm for a zero or near-zero vector, which would give
  // infinities or NaN.
  if (norm < 1e-12f) return out;
  // Takes one reciprocal and multiplies each element by it, rather than dividing each element.
  float inv = 1.0f / norm;
  for (float& x : out) x *= inv;
  return out;
}

}  // namespace zr::simd
