// Distance kernels over f32 vectors: dot product and squared Euclidean
// distance over the common length, single-precision accumulation, in three
// variants (AVX-512F, AVX2, portable) picked once from the processor's
// features. Variants may differ in the last bits (summation order).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zr::simd {

float dot(std::span<const float> a, std::span<const float> b);
float l2_sq(std::span<const float> a, std::span<const float> b);
// The dispatched kernels themselves, for loops that call one many times.
using Kernel = float (*)(const float* a, const float* b, size_t n);
Kernel dot_kernel();
Kernel l2_sq_kernel();
// v / |v|, or an unchanged copy when |v| < 1e-12.
std::vector<float> normalize(std::span<const float> v);

// The variants, exposed so tests can hold each against the portable one.
// The wide ones may only be called when the matching *_available() holds.
namespace detail {
float dot_portable(const float* a, const float* b, size_t n);
float l2_sq_portable(const float* a, const float* b, size_t n);
bool avx2_available();
float dot_avx2(const float* a, const float* b, size_t n);
float l2_sq_avx2(const float* a, const float* b, size_t n);
bool avx512_available();
float dot_avx512(const float* a, const float* b, size_t n);
float l2_sq_avx512(const float* a, const float* b, size_t n);
// Name of the variant in use: "avx512", "avx2" or "portable".
const char* active_variant();
}  // namespace detail

}  // namespace zr::simd
