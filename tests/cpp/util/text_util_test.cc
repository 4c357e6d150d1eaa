// Text routines: Unicode trimming, lossy UTF-8 decoding, signed decimals.
#include <gtest/gtest.h>

#include "util/text_util.h"

namespace zr {
namespace {

TEST(TextUtilTest, TrimWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},            // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not White_Space
      {"\xE2\x80\xA8\xE2\x80\x8A", ""},          // line separator, hair space
      {"\xFF x \xFF", "\xFF x \xFF"},            // invalid bytes stop the trim
      {"   ", ""},
      {"", ""},
      {"中 ", "中"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(TextUtilTest, LossyUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"ascii", "ascii"},
      {"é中😀", "é中😀"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong form
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                   // truncated: one replacement
      {"a\xE4\xB8z", "a\xEF\xBF\xBDz"},
      {"\x80", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    std::string got;
    append_utf8_lossy(got, in);
    EXPECT_EQ(got, out) << in;
  }
  EXPECT_EQ(utf8_scalar_count("a中😀"), 3u);
}

TEST(TextUtilTest, SignedDecimal) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"0", 0}, {"+5", 5}, {"-5", -5}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"+-1", std::nullopt}, {"1 ", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_i64_decimal(in), out) << in;
}

}  // namespace
}  // namespace zr
