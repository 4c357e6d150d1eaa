// UTF-8: the one-character decoder, the strict check and lossy decoding,
// on the boundary forms of each sequence length, and the three kept in
// agreement over every short byte string built from interesting bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/utf8.h"

namespace zr {
namespace {

TEST(Utf8Test, DecodeOne) {
  struct Case {
    std::string in;
    std::optional<uint32_t> cp;
    size_t len;
  };
  const Case cases[] = {
      {"A", 0x41, 1},
      {std::string("\0", 1), 0, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"中", 0x4E2D, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xE4\xB8\xADrest", 0x4E2D, 3},
      {"", std::nullopt, 1},
      {"\x80", std::nullopt, 1},            // stray continuation byte
      {"\xC0\x80", std::nullopt, 1},        // overlong lead
      {"\xC1\xBF", std::nullopt, 1},
      {"\xE0\x9F\xBF", std::nullopt, 1},    // overlong three-byte form
      {"\xED\xA0\x80", std::nullopt, 1},    // surrogate
      {"\xF0\x8F\xBF\xBF", std::nullopt, 1},
      {"\xF4\x90\x80\x80", std::nullopt, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt, 1},
      {"\xFF", std::nullopt, 1},
      {"\xE4", std::nullopt, 1},            // truncated after the lead
      {"\xE4\xB8", std::nullopt, 2},        // truncated after two bytes
      {"\xE4\xB8" "A", std::nullopt, 2},    // third byte is no continuation
      {"\xF0\x9F\x98", std::nullopt, 3},
      {"\xF0\x9F\x98" "A", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    size_t len = 99;
    EXPECT_EQ(decode_utf8(c.in, len), c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(len, c.len) << testing::PrintToString(c.in);
  }
}

// Every string of up to three bytes from a set that covers each lead-byte
// class and each continuation range: the strict check accepts exactly the
// strings the decoder walks without failure, and lossy decoding equals the
// decoder's walk with each failure replaced by one U+FFFD.
TEST(Utf8Test, CheckDecoderAndLossyAgree) {
  const std::vector<unsigned char> bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                            0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs = {""};
  for (size_t round = 0; round < 3; ++round) {
    const size_t n = inputs.size();
    for (size_t i = 0; i < n; ++i) {
      if (inputs[i].size() != round) continue;
      for (unsigned char b : bytes) inputs.push_back(inputs[i] + static_cast<char>(b));
    }
  }
  // Plus the four-byte forms on the U+10000 and U+10FFFF boundaries.
  inputs.push_back("\xF0\x90\x80\x80");
  inputs.push_back("\xF4\x8F\xBF\xBF");
  inputs.push_back("\xF4\x8F\xBF");
  size_t valid = 0;
  for (const std::string& in : inputs) {
    bool ok = true;
    std::string walked;
    for (size_t i = 0; i < in.size();) {
      size_t len = 0;
      const std::optional<uint32_t> cp = decode_utf8(std::string_view(in).substr(i), len);
      ASSERT_GE(len, 1u);
      if (cp) {
        walked.append(in, i, len);
      } else {
        ok = false;
        walked.append("\xEF\xBF\xBD");
      }
      i += len;
    }
    EXPECT_EQ(utf8_valid(in), ok) << testing::PrintToString(in);
    std::string lossy;
    append_utf8_lossy(lossy, in);
    EXPECT_EQ(lossy, walked) << testing::PrintToString(in);
    EXPECT_TRUE(utf8_valid(lossy));
    valid += ok ? 1 : 0;
  }
  EXPECT_GT(valid, 100u);  // the set holds many valid strings, not just rejects
}

// Every two-byte input, decoded at an offset: the decoder's shortcut for
// two-byte forms agrees with the strict check, and the code point is the
// one those bytes encode.
TEST(Utf8, EveryTwoByteInputAtAnOffset) {
  size_t decoded_pairs = 0;
  for (int b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (int b1 = 0; b1 <= 0xFF; ++b1) {
      const std::string in = {'a', static_cast<char>(b0), static_cast<char>(b1)};
      size_t len = 0;
      const std::optional<uint32_t> cp = decode_utf8_at(in, 1, len);
      const bool pair = utf8_valid(in.substr(1));
      ASSERT_EQ(cp.has_value() && len == 2, pair) << b0 << " " << b1;
      if (pair) {
        EXPECT_EQ(*cp, ((uint32_t(b0) & 0x1F) << 6) | (uint32_t(b1) & 0x3F));
        ++decoded_pairs;
      }
      size_t whole = 0;
      EXPECT_EQ(decode_utf8(in.substr(1), whole), cp);
      EXPECT_EQ(whole, len);
    }
  }
  EXPECT_EQ(decoded_pairs, 30u * 64u);  // C2..DF, each with 80..BF
  size_t len = 0;
  EXPECT_FALSE(decode_utf8_at("ab", 2, len).has_value());
  EXPECT_EQ(len, 1u);
}

}  // namespace
}  // namespace zr
