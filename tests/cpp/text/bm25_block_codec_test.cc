// Posting blocks and varints of the text index's files: round trips at the
// edges of every varint width and of the block size, and each way a block's
// bytes can be malformed, with the reason the decoder gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/bm25_block_codec.h"

namespace zr {
namespace {

// Largest ordinal and term frequency a block can hold.
constexpr uint32_t kMax = UINT32_MAX;

// n values starting at first, step apart. For example, run(5, 128, 1u << 20) gives 5, 5 + 2^20, up
// to 5 + 127·2^20.
std::vector<uint32_t> run(uint32_t first, uint32_t n, uint32_t step) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(first + i * step);
  return out;
}

// The first ordinal is not stored and goes to the decoder separately. A block holds count−1
// ordinal gaps then count tfs, so 128 consecutive documents take 127 one-byte gaps plus 128
// one-byte tfs.
TEST(Bm25BlockCodecTest, RoundTrips) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ords, tfs;
    size_t bytes;  // encoded length
  };
  const Case cases[] = {
      {"one posting", {7}, {1}, 1},
      {"one posting at the last ordinal, tf at its maximum", {kMax}, {kMax}, 5},
      {"128 consecutive documents", run(0, 128, 1), std::vector<uint32_t>(128, 1), 127 + 128},
      {"128 documents 2^20 apart", run(5, 128, 1u << 20), std::vector<uint32_t>(128, 3), 127 * 3 + 128},
      {"the largest gap there is", {0, kMax}, {2, 1}, 5 + 2},
      {"gaps at each varint width's edges",
       {0, 127, 255, 16638, 16639, 2113790, 2113791, 270549118, 270549119},
       {1, 1, 1, 1, 1, 1, 1, 1, 1},
       1 + 2 + 2 + 1 + 3 + 1 + 4 + 1 + 9},
      {"tfs at each varint width's edges", {1, 2, 3, 4, 5, 6, 7, 8}, {127, 128, 16383, 16384, 2097151, 2097152, 268435455, kMax},
       7 + 1 + 2 + 2 + 3 + 3 + 4 + 4 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block is written after existing bytes, which must survive untouched.
    std::string bytes = "prefix";
    encode_posting_block(c.ords.data(), c.tfs.data(), c.ords.size(), bytes);
    ASSERT_EQ(bytes.substr(0, 6), "prefix") << "appends";
    const std::string block = bytes.substr(6);
    EXPECT_EQ(block.size(), c.bytes);
    std::vector<OrdPosting> out(c.ords.size());
    // first, last and count come from the caller. Here they are taken from the input, as a block
    // record would hold them.
    const char* fault = decode_posting_block(block, c.ords.front(), c.ords.back(), static_cast<uint32_t>(c.ords.size()),
                                             out.data());
    ASSERT_EQ(fault, nullptr) << fault;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], (OrdPosting{c.ords[i], c.tfs[i]})) << i;
    }
  }
}

// Each malformed block must be rejected with this exact reason string.
TEST(Bm25BlockCodecTest, MalformedBlocksSayWhy) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t first, last, count;
    const char* reason;
  };
  const Case cases[] = {
      {"no postings", "", 0, 0, 0, "a block of no postings"},
      {"no bytes at all", "", 3, 3, 1, "a truncated term frequency"},
      {"a gap cut off inside its varint", std::string("\x85", 1), 0, 5, 2, "a truncated ordinal gap"},
      {"a gap of five bytes beyond 32 bits", std::string("\xff\xff\xff\xff\x1f\x01\x01", 7), 0, kMax, 2,
       "an ordinal gap over 32 bits"},
      {"a gap of six bytes", std::string("\x81\x80\x80\x80\x80\x00\x01\x01", 8), 0, 1, 2, "an ordinal gap over 32 bits"},
      {"a gap of 0", std::string("\x00\x01\x01", 3), 4, 4, 2, "an ordinal gap of 0"},
      {"ordinals past the block's last", std::string("\x03\x01\x01", 3), 0, 2, 2, "ordinals beyond the block's last"},
      {"ordinals past 2^32-1", std::string("\x05\x01\x01", 3), kMax - 2, kMax, 2, "ordinals beyond the block's last"},
      {"a last ordinal short of the record's", std::string("\x01\x01\x01", 3), 0, 2, 2,
       "a last ordinal unlike the block record's"},
      {"a tf cut off inside its varint", std::string("\x01\x01\x80", 3), 0, 1, 2, "a truncated term frequency"},
      {"too few tfs", std::string("\x01\x01", 2), 0, 1, 2, "a truncated term frequency"},
      {"a tf of 0", std::string("\x00", 1), 9, 9, 1, "a term frequency of 0"},
      {"a tf beyond 32 bits", std::string("\x80\x80\x80\x80\x10", 5), 9, 9, 1, "a term frequency over 32 bits"},
      {"bytes left over", std::string("\x01\x01", 2), 9, 9, 1, "bytes after the last term frequency"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OrdPosting> out(c.count + 1);
    const char* fault = decode_posting_block(c.bytes, c.first, c.last, c.count, out.data());
    ASSERT_NE(fault, nullptr);
    EXPECT_STREQ(fault, c.reason);
  }
}

// Each byte string is decoded as both a 32-bit and a 64-bit varint. 2^32 fits only the latter, and
// a 10th byte above 1 or an 11th byte overflows both.
TEST(Bm25BlockCodecTest, Varints) {
  struct Case {
    std::string bytes;
    bool ok32, ok64;
    uint64_t value;
  };
  const Case cases[] = {
      {std::string("\x00", 1), true, true, 0},
      {"\x7f", true, true, 127},
      {"\x80\x01", true, true, 128},
      {"\xff\xff\xff\xff\x0f", true, true, kMax},
      {"\x80\x80\x80\x80\x10", false, true, uint64_t{1} << 32},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", false, true, UINT64_MAX},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", false, false, 0},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", false, false, 0},
      {"\x80", false, false, 0},
      {"", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    uint32_t v32 = 0;
    const char* p = c.bytes.data();
    // get_varint32 advances the pointer, which must then sit at the end. This is checked only on
    // success.
    EXPECT_EQ(get_varint32(&p, c.bytes.data() + c.bytes.size(), v32), c.ok32);
    if (c.ok32) {
      EXPECT_EQ(v32, c.value);
      EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
    }
    uint64_t v64 = 0;
    size_t pos = 0;
    EXPECT_EQ(get_varint64(c.bytes, pos, v64), c.ok64);
    if (c.ok64) {
      EXPECT_EQ(v64, c.value);
      EXPECT_EQ(pos, c.bytes.size());
      std::string again;
      // Re-encoding a decoded 64-bit value must reproduce the input bytes, so each valid case is
      // the canonical shortest form.
      put_varint(again, c.value);
      EXPECT_EQ(again, c.bytes);
    }
  }
}

}  // namespace
}  // namespace zr
