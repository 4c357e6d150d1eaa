// CRC-32: the standard check value, and the table-driven eight-bytes-at-a-
// time path against a bit-at-a-time reference for every length and split.
#include "util/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zr {
namespace {

// Each byte is xored into the low end of the register, then eight shift-right steps xor in the
// polynomial constant whenever the bit shifted out is 1. The register starts all ones and is
// inverted at the end, so an empty input gives ~0xFFFFFFFF = 0, as KnownValues expects.
uint32_t reference_crc(std::string_view s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// A fixed seed and xorshift steps make the bytes the same on every run, so a failing length or
// offset can be reproduced. Only the low byte of each state is kept.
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
  // The empty string never touches the all-ones start, and the final inversion turns it into 0.
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("a"), 0xE8B7BE43u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(Crc32, MatchesBitwiseReferenceForEveryLength) {
  const std::string data = pseudo_random_bytes(300);
  // The length runs from 0 through 300 inclusive, so the kernel's tail handling is checked at
  // every remainder, not only at whole words.
  for (size_t len = 0; len <= data.size(); ++len) {
    std::string_view s(data.data(), len);
    ASSERT_EQ(crc32(s), reference_crc(s)) << "len " << len;
  }
  // Unaligned starts exercise the word loads.
  for (size_t off = 1; off < 8; ++off) {
    // Offsets 1 through 7 with 100 bytes end at most at byte 107, well inside the 300 generated.
    std::string_view s(data.data() + off, 100);
    ASSERT_EQ(crc32(s), reference_crc(s)) << "offset " << off;
  }
}

TEST(Crc32, StreamingEqualsOneShotAtEverySplit) {
  const std::string data = pseudo_random_bytes(64);
  const uint32_t whole = crc32(data);
  // Splits 0 and 64 pass an empty view to one of the two updates, so an empty update must leave
  // the running register unchanged.
  for (size_t split = 0; split <= data.size(); ++split) {
    Crc32 c;
    c.update(std::string_view(data).substr(0, split));
    c.update(std::string_view(data).substr(split));
    ASSERT_EQ(c.finish(), whole) << "split " << split;
  }
}

// The carry-less-multiply kernel must give the table kernel's answer for
// every length around its block sizes, every start alignment and any
// running register (streamed updates).
TEST(Crc32, ClmulKernelMatchesTables) {
  if (!crc32_detail::clmul_available()) GTEST_SKIP() << "no PCLMULQDQ on this processor";
  const std::string data = pseudo_random_bytes(4096 + 64);
  // The kernel functions take raw unsigned bytes and an explicit running register, unlike the
  // string_view interface.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t len = 0; len <= 4096; ++len) {
    // The data holds 4096 + 64 bytes, so the largest case, length 4095 at offset 63, ends at byte
    // 4158 and stays in bounds.
    const size_t off = len % 64;  // every alignment, across all lengths
    const uint32_t want = crc32_detail::update_table(0xFFFFFFFFu, bytes + off, len);
    ASSERT_EQ(crc32_detail::update_clmul(0xFFFFFFFFu, bytes + off, len), want) << "len " << len << " off " << off;
  }
  for (size_t off = 0; off < 64; ++off) {
    for (size_t len : {64u, 65u, 79u, 80u, 127u, 128u, 129u, 1000u, 4031u}) {
      // A different nonzero starting register for each case stands in for a stream that is already
      // part way through. The kernel must carry that register rather than assume the all-ones
      // start.
      const uint32_t state = static_cast<uint32_t>(off * 0x9E3779B1u + len);
      ASSERT_EQ(crc32_detail::update_clmul(state, bytes + off, len),
                crc32_detail::update_table(state, bytes + off, len))
          << "len " << len << " off " << off;
    }
  }
  // Random contents and lengths, through the public interface.
  uint64_t x = 12345;
  for (int round = 0; round < 200; ++round) {
    // This is a 64-bit linear congruential step. The top 12 bits give a length of 0..4095 and bits
    // 20..25 give an offset of 0..63, so off + len never passes 4158.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const size_t len = static_cast<size_t>(x >> 52);  // 0 .. 4095
    const size_t off = static_cast<size_t>((x >> 20) & 63);
    std::string_view s(data.data() + off, len);
    ASSERT_EQ(crc32(s), reference_crc(s)) << "len " << len << " off " << off;
  }
}

TEST(Crc32, LongInputsStreamedInPiecesMatchReference) {
  const std::string data = pseudo_random_bytes(3 * 4096 + 17);
  const uint32_t want = reference_crc(data);
  // The input is 12305 bytes. With 100-byte pieces that is 123 full pieces and a final 5, and
  // substr clips the last piece, so every piece size also ends on a short remainder.
  for (size_t piece : {1u, 15u, 64u, 100u, 4096u}) {
    Crc32 c;
    for (size_t at = 0; at < data.size(); at += piece) c.update(std::string_view(data).substr(at, piece));
    ASSERT_EQ(c.finish(), want) << "piece " << piece;
  }
  EXPECT_EQ(crc32(data), want);
}

TEST(Crc32, ConcurrentUseAgrees) {
  const std::string data = pseudo_random_bytes(4096);
  const uint32_t expected = reference_crc(data);
  std::vector<std::thread> threads;
  std::vector<uint32_t> got(4);
  // Each thread writes only its own slot of the pre-sized vector, and t is captured by value so
  // each thread keeps its own index.
  for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = crc32(data); });
  for (auto& th : threads) th.join();
  for (uint32_t g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace zr
