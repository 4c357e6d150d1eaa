// Each distance kernel against the portable one on random data, including
// lengths that are not multiples of the vector width.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vector/simd.h"

namespace zr::simd {
namespace {

using Kernel = float (*)(const float*, const float*, size_t);

// Runs the given dot and squared-L2 kernels on the same random pairs as the portable reference, at
// each listed length. The lengths sit on both sides of multiples of 8 and 16 (the float counts of
// one AVX2 and one AVX-512 register), so the tail after the last full block is reached. Length 0
// checks empty input.
void expect_matches_portable(Kernel dot_k, Kernel l2_k) {
  // The fixed seed gives the same inputs on every run, so a failure at a given n reproduces.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (size_t n : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 100, 127, 128, 129, 1000, 1023}) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = u(rng);
      b[i] = u(rng);
    }
    float pd = detail::dot_portable(a.data(), b.data(), n);
    float pl = detail::l2_sq_portable(a.data(), b.data(), n);
    // The tolerance grows with n because the kernels add terms in a different order from the
    // portable loop, and rounding error builds up per term; n=1000 allows about 1e-5 * 1001 ≈
    // 0.01.
    float tol = 1e-5f * (1.0f + static_cast<float>(n));
    EXPECT_NEAR(dot_k(a.data(), b.data(), n), pd, tol) << "n=" << n;
    EXPECT_NEAR(l2_k(a.data(), b.data(), n), pl, tol) << "n=" << n;
  }
}

TEST(SimdKernels, PortableMatchesScalarDefinition) {
  std::vector<float> a{1, 2, 3, 4, 5, 6, 7}, b{7, 6, 5, 4, 3, 2, 1};
  // From the definition, 1·7+2·6+3·5+4·4+5·3+6·2+7·1 = 84 and the squared differences give
  // 36+16+4+0+4+16+36 = 112; length 7 is shorter than any full 8-wide block.
  EXPECT_FLOAT_EQ(detail::dot_portable(a.data(), b.data(), 7), 84.0f);
  EXPECT_FLOAT_EQ(detail::l2_sq_portable(a.data(), b.data(), 7), 112.0f);
}

TEST(SimdKernels, Avx2MatchesPortable) {
  // Skipped rather than failed, so the suite passes on processors without the instruction set.
  if (!detail::avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  expect_matches_portable(detail::dot_avx2, detail::l2_sq_avx2);
}

TEST(SimdKernels, Avx512MatchesPortable) {
  if (!detail::avx512_available()) GTEST_SKIP() << "this processor has no AVX-512F";
  expect_matches_portable(detail::dot_avx512, detail::l2_sq_avx512);
}

TEST(SimdKernels, DispatchUsesCommonLength) {
  // Lengths 3 and 5: only the first 3 elements are used, so dot is 1+4+9 = 14 and equal prefixes
  // give distance 0; the trailing 100s never count.
  std::vector<float> a{1, 2, 3}, b{1, 2, 3, 100, 100};
  EXPECT_FLOAT_EQ(dot(a, b), 14.0f);
  EXPECT_FLOAT_EQ(l2_sq(a, b), 0.0f);
  std::string v = detail::active_variant();
  // The active variant must be the widest the processor offers, tried from avx512 to avx2 to
  // portable.
  if (detail::avx512_available()) EXPECT_EQ(v, "avx512");
  else if (detail::avx2_available()) EXPECT_EQ(v, "avx2");
  else EXPECT_EQ(v, "portable");
}

TEST(SimdKernels, NormalizeUnitLengthAndTinyVectorsUnchanged) {
  std::vector<float> v{3, 4};
  // {3,4} has length 5, so the unit vector is {0.6, 0.8}.
  auto n = normalize(v);
  EXPECT_NEAR(n[0], 0.6f, 1e-6);
  EXPECT_NEAR(n[1], 0.8f, 1e-6);
  std::vector<float> tiny{1e-14f, 0};
  // A norm as small as 1e-14 comes back unchanged instead of being divided by a near-zero length.
  EXPECT_EQ(normalize(tiny), tiny);
}

}  // namespace
}  // namespace zr::simd
