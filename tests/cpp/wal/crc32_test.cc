// CRC-32: the standard check value, and the table-driven eight-bytes-at-a-
// time path against a bit-at-a-time reference for every length and split.
#include "wal/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zr {
namespace {

// Bit-at-a-time CRC-32 using the reflected polynomial, an all-ones start value and a final
// inversion. It is the slow definition that the table-driven crc32 must match.
uint32_t reference_crc(std::string_view s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// Xorshift byte stream from a fixed start state, so every run sees the same bytes. Each byte is
// the low 8 bits of the state.
std::string pseudo_random_bytes(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  return s;
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  // Empty input gives 0 because the all-ones start value is inverted straight back.
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("a"), 0xE8B7BE43u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(Crc32, MatchesBitwiseReferenceForEveryLength) {
  const std::string data = pseudo_random_bytes(300);
  // Lengths 0 to 300 reach every remainder modulo 8 around the eight-byte loop, including inputs
  // too short for any full word.
  for (size_t len = 0; len <= data.size(); ++len) {
    std::string_view s(data.data(), len);
    ASSERT_EQ(crc32(s), reference_crc(s)) << "len " << len;
  }
  // Unaligned starts exercise the word loads.
  for (size_t off = 1; off < 8; ++off) {
    // Offsets 1 to 7 plus 100 bytes stay inside the 300-byte buffer, and none of these starts
    // falls on an eight-byte boundary.
    std::string_view s(data.data() + off, 100);
    ASSERT_EQ(crc32(s), reference_crc(s)) << "offset " << off;
  }
}

TEST(Crc32, StreamingEqualsOneShotAtEverySplit) {
  const std::string data = pseudo_random_bytes(64);
  const uint32_t whole = crc32(data);
  for (size_t split = 0; split <= data.size(); ++split) {
    // Splits at 0 and at the full length hand one update an empty view. The final value must equal
    // the one-shot CRC at every split.
    Crc32 c;
    c.update(std::string_view(data).substr(0, split));
    c.update(std::string_view(data).substr(split));
    ASSERT_EQ(c.finish(), whole) << "split " << split;
  }
}

TEST(Crc32, ConcurrentUseAgrees) {
  const std::string data = pseudo_random_bytes(4096);
  const uint32_t expected = reference_crc(data);
  std::vector<std::thread> threads;
  std::vector<uint32_t> got(4);
  // Each thread writes only its own slot of got. The only state the threads share is whatever
  // crc32 uses internally.
  for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = crc32(data); });
  for (auto& th : threads) th.join();
  for (uint32_t g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace zr
