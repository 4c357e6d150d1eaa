// Saturating and overflow-checked arithmetic at the edges of their ranges.
#include <gtest/gtest.h>

#include "util/saturating.h"

namespace zr {
namespace {

TEST(Saturating, HoldsAtTheEdges) {
  EXPECT_EQ(saturating_add(1, 2), 3u);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 2), UINT64_MAX);
  EXPECT_EQ(saturating_sub(3, 5), 0u);
  EXPECT_EQ(saturating_sub(5, 3), 2u);
  EXPECT_EQ(saturating_mul(0, UINT64_MAX), 0u);
  EXPECT_EQ(saturating_mul(UINT64_MAX / 2, 2), UINT64_MAX - 1);
  EXPECT_EQ(saturating_mul(UINT64_MAX / 2 + 1, 2), UINT64_MAX);
  EXPECT_EQ(saturating_add_u32(UINT32_MAX - 1, 1), UINT32_MAX);
  EXPECT_EQ(saturating_add_u32(UINT32_MAX - 1, 5), UINT32_MAX);
  // A huge 64-bit addend must not wrap around into a small result.
  EXPECT_EQ(saturating_add_u32(7, UINT64_MAX), UINT32_MAX);
  EXPECT_EQ(saturating_add_u32(7, 8), 15u);
}

TEST(Checked, ReportsOverflowAndKeepsExactResults) {
  uint64_t out = 0;
  EXPECT_TRUE(checked_add(UINT64_MAX - 1, 1, out));
  EXPECT_EQ(out, UINT64_MAX);
  EXPECT_FALSE(checked_add(UINT64_MAX, 1, out));
  EXPECT_TRUE(checked_mul(1ULL << 32, (1ULL << 32) - 1, out));
  EXPECT_EQ(out, (1ULL << 32) * ((1ULL << 32) - 1));
  EXPECT_FALSE(checked_mul(1ULL << 32, 1ULL << 32, out));
}

}  // namespace
}  // namespace zr
