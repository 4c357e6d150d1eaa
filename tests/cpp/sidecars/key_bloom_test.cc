// Segment key bloom sizing and probe positions.
#include <gtest/gtest.h>

#include "sidecars/key_bloom.h"

namespace zr {
namespace {

// Probe positions advance by a fixed stride modulo the bit count. In 1024 bits the stride is 713,
// so 73 + 713 = 786 and 786 + 713 − 1024 = 475. In 64 bits the same key steps by 9.
TEST(KeyBloom, ProbePositions) {
  uint64_t p[KeyBloom::kProbes];
  KeyBloom::probes(1, 2, 1024, p);
  EXPECT_EQ(std::vector<uint64_t>(p, p + 7), (std::vector<uint64_t>{73, 786, 475, 164, 877, 566, 255}));
  KeyBloom::probes(1, 2, 64, p);
  EXPECT_EQ(std::vector<uint64_t>(p, p + 7), (std::vector<uint64_t>{9, 18, 27, 36, 45, 54, 63}));
}

TEST(KeyBloom, Sizing) {
  struct Case {
    size_t keys;
    uint64_t bits;
  } cases[] = {{0, 64}, {1, 64}, {6, 64}, {7, 128}, {100, 1024}, {4096, 65536}};
  for (const auto& c : cases) {
    KeyBloom b(c.keys);
    EXPECT_EQ(b.bit_count(), c.bits) << c.keys;
    EXPECT_EQ(b.words().size(), c.bits / 64);
  }
}

TEST(KeyBloom, NoFalseNegativesAndFewFalsePositives) {
  std::vector<SpanKey> keys;
  for (uint64_t i = 0; i < 4096; ++i) keys.push_back({i * 7919, i});
  KeyBloom b = KeyBloom::build(keys);
  for (const auto& k : keys) ASSERT_TRUE(b.may_contain(k.trace_id, k.span_id));
  int false_positives = 0;
  // No probe can be a built key. (i + 1000000, i) equals (j * 7919, j) only when i = j and i *
  // 7918 = 1000000, which has no integer solution, so every hit counts as a false positive.
  for (uint64_t i = 0; i < 10000; ++i) false_positives += b.may_contain(i + 1000000, i) ? 1 : 0;
  EXPECT_LT(false_positives, 300);  // about 1% expected at 10+ bits per key
}

}  // namespace
}  // namespace zr
