// JSON reader: every error message clients can see, the nesting limit,
// numbers kept as text, string escapes and the document structure.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace zr {
namespace {

// Returns "<ok>" when the text parses, so an input that wrongly succeeds fails the comparison with
// a visible marker instead of an empty message.
std::string parse_error(std::string_view text) {
  auto r = Json::parse(text);
  return r.is_ok() ? "<ok>" : r.message();
}

// Records a non-fatal failure that shows the input and the parser's message. It then returns a
// default Json so the test can continue; later type checks such as ASSERT_TRUE(is_string) stop
// that case.
Json parse_ok(std::string_view text) {
  auto r = Json::parse(text);
  EXPECT_TRUE(r.is_ok()) << text << " -> " << r.message();
  return r.is_ok() ? std::move(r).value() : Json();
}

// Each case pairs one input with the exact message text a client would see.
struct ErrorCase {
  std::string input;
  std::string message;
};

TEST(JsonReaderTest, ErrorMessages) {
  const ErrorCase cases[] = {
      {"", "空输入"},
      {" \t\r\n", "空输入"},
      {"[", "空输入"},
      {"{\"a\":", "空输入"},
      {"+1", "意外字符 '+'"},
      {"[1,]", "意外字符 ']'"},
      {"x", "意外字符 'x'"},
      {"'a'", "意外字符 '\\''"},
      {"\\", "意外字符 '\\\\'"},
      {"中", "意外字符 '中'"},
      {"\x01", "意外字符 '\\u{1}'"},
      {"\x1b", "意外字符 '\\u{1b}'"},
      {"\x7f", "意外字符 '\\u{7f}'"},
      {"\xff", "意外字符 '\xEF\xBF\xBD'"},
      {"tru", "非法 bool"},
      {"trUe", "非法 bool"},
      {"fals", "非法 bool"},
      {"nul", "非法 null"},
      {"nil", "非法 null"},
      {"\"abc", "字符串未闭合"},
      {"[\"a\\\"]", "字符串未闭合"},
      {"\"\\u12\"", "\\u 后不足 4 位"},
      {"\"\\u12", "\\u 后不足 4 位"},
      {"\"\\u12中\"", "\\u 后非十六进制"},
      {"\"\\u12G4\"", "\\u 后非十六进制"},
      {"\"\\q\"", "非法转义 \\Some('q')"},
      {"\"\\'\"", "非法转义 \\Some('\\'')"},
      {"\"\\", "非法转义 \\None"},
      {"[1 2]", "数组里期望 , 或 ]，得到 Some('2')"},
      {"[1", "数组里期望 , 或 ]，得到 None"},
      {"[1}", "数组里期望 , 或 ]，得到 Some('}')"},
      {"{\"a\" 1}", "期望 ':'，得到 Some('1')"},
      {"{\"a\"", "期望 ':'，得到 None"},
      {"{a:1}", "期望 '\"'，得到 Some('a')"},
      {"{\"a\":1,}", "期望 '\"'，得到 Some('}')"},
      {"{\"a\":1,", "期望 '\"'，得到 None"},
      {"{\"a\":1 \"b\":2}", "对象里期望 , 或 }，得到 Some('\"')"},
      {"{\"a\":1", "对象里期望 , 或 }，得到 None"},
      // Numbers follow the JSON grammar; the whole run of number characters
      // is quoted.
      {"1-2e+", "非法数字 1-2e+"},
      {"[{\"c\":1-2e+}]", "非法数字 1-2e+"},
      {"[1-2]", "非法数字 1-2"},
      {"-", "非法数字 -"},
      {"--1", "非法数字 --1"},
      {"01", "非法数字 01"},
      {"-01", "非法数字 -01"},
      {"1.", "非法数字 1."},
      {"1.e5", "非法数字 1.e5"},
      {"-.5", "非法数字 -.5"},
      {"1e", "非法数字 1e"},
      {"1e+", "非法数字 1e+"},
      {"1E5.5", "非法数字 1E5.5"},
      {"1+1", "非法数字 1+1"},
      {"0x10", "尾部有多余内容"},  // "0" is a number; the x is left over
      {".5", "意外字符 '.'"},
      // An escaped high surrogate followed by a broken escape: the second
      // escape fails on its own.
      {"\"\\ud83d\\u12\"", "\\u 后不足 4 位"},
      {"\"\\ud83d\\u12x4\"", "\\u 后非十六进制"},
      {"1 2", "尾部有多余内容"},
      {"[] x", "尾部有多余内容"},
      {"{}}", "尾部有多余内容"},
  };
  // EXPECT rather than ASSERT, so every mismatching case is reported in one run, each tagged with
  // its input.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.input), c.message) << "input: " << c.input;
  }
}

TEST(JsonReaderTest, NestingLimitIsEnforcedWithoutCrashing) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly kJsonMaxDepth nested arrays are accepted, and one level more is rejected. The limit is
  // therefore inclusive.
  EXPECT_TRUE(Json::parse(nested(kJsonMaxDepth, '[', ']')).is_ok());
  EXPECT_EQ(parse_error(nested(kJsonMaxDepth + 1, '[', ']')), kJsonTooDeepMessage);
  // A hostile body far deeper than any stack could recurse.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), kJsonTooDeepMessage);

  // kJsonMaxDepth nested objects with one scalar at the bottom are accepted. Wrapping them in a
  // single array then exceeds the limit, which shows that arrays and objects count toward one
  // shared depth.
  std::string objects;
  for (size_t i = 0; i < kJsonMaxDepth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(kJsonMaxDepth, '}');
  EXPECT_TRUE(Json::parse(objects).is_ok());
  EXPECT_EQ(parse_error("[" + objects + "]"), kJsonTooDeepMessage);

  // Depth counts nesting, not the number of containers: siblings are fine.
  std::string wide = "[";
  // This builds 2000 sibling "[[]]" elements inside one outer array: 4001 containers in all, but
  // nested only three deep.
  for (int i = 0; i < 2000; ++i) wide += (i ? ",[[]]" : "[[]]");
  wide += "]";
  EXPECT_TRUE(Json::parse(wide).is_ok());
}

// Each text must come back byte for byte. "-0", "0.5e07", "1E-9" and "-0.0E+0" are not normalised,
// and the exponent case and sign are kept.
TEST(JsonReaderTest, NumbersKeepTheirSourceText) {
  const char* texts[] = {"0", "-0", "-7", "123456789012345678901234567890", "-12.5e+3", "1E-9", "3.25", "0.5e07",
                         "-0.0E+0"};
  for (const char* t : texts) {
    Json v = parse_ok(t);
    ASSERT_TRUE(v.is_number()) << t;
    EXPECT_EQ(*v.number_text(), t);
  }
  // Whitespace around each element is not part of its number text. 18446744073709551615 fits only
  // as_u64, and INT64_MIN fits only as_i64, because a negative value has no u64 reading.
  Json arr = parse_ok("[ 18446744073709551615 ,-9223372036854775808,1.0,1e3]");
  const JsonArray& a = *arr.as_array();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].as_u64(), 18446744073709551615ULL);
  EXPECT_EQ(a[0].as_i64(), std::nullopt);
  EXPECT_EQ(a[1].as_i64(), INT64_MIN);
  EXPECT_EQ(a[1].as_u64(), std::nullopt);
  EXPECT_EQ(a[2].as_u64(), std::nullopt);  // fractional text is not an integer
  EXPECT_EQ(a[3].as_i64(), std::nullopt);  // nor is an exponent
}

// as_i64 and as_u64 accept JSON numbers and also strings holding a decimal integer with an
// optional leading '+'. Any other type yields nullopt.
TEST(JsonReaderTest, IntegerReadingOfNumbersAndStrings) {
  struct Case {
    const char* json;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
  };
  // "-0" reads as i64 0, but the minus sign rules out u64. 9223372036854775808 is INT64_MAX + 1,
  // so only u64 holds it. 18446744073709551616 is UINT64_MAX + 1, so neither type does. Strings
  // that are empty, a lone '+', or start with a space are rejected rather than trimmed.
  const Case cases[] = {
      {"42", 42, 42},
      {"\"42\"", 42, 42},
      {"\"+42\"", 42, 42},
      {"\"-42\"", -42, std::nullopt},
      {"-0", 0, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ULL},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"\"\"", std::nullopt, std::nullopt},
      {"\"+\"", std::nullopt, std::nullopt},
      {"\" 1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Json v = parse_ok(c.json);
    EXPECT_EQ(v.as_i64(), c.i64) << c.json;
    EXPECT_EQ(v.as_u64(), c.u64) << c.json;
  }
}

TEST(JsonReaderTest, StringEscapesAndUnicode) {
  struct Case {
    const char* json;
    std::string decoded;
  };
  // "\/" decodes to a plain '/'. A high surrogate followed by another high surrogate gives U+FFFD
  // for the first, and the second still pairs with the low surrogate that follows. Raw tabs and
  // 0x01 inside a string are accepted unchanged. A truncated multi-byte sequence becomes one
  // U+FFFD, while the three bytes of an encoded surrogate become three.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89"},
      {R"("\u4E2D文")", "中文"},
      {R"("\u0000x")", std::string("\0x", 2)},
      // An escaped surrogate pair is one character; a lone half is U+FFFD.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("rocket \uD83D\uDE80!")", "rocket \xF0\x9F\x9A\x80!"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\uD800\uDC00")", "\xF0\x90\x80\x80"},
      {R"("a\uDBFFb")", "a\xEF\xBF\xBD" "b"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {"\"raw\ttab\x01\"", "raw\ttab\x01"},
      {"\"😀 ok\"", "😀 ok"},
      // Bytes that are not UTF-8 are replaced, never passed through.
      {"\"a\xff\xfe" "b\"", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"\"\xe4\xb8\"", "\xEF\xBF\xBD"},
      {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Json v = parse_ok(c.json);
    ASSERT_TRUE(v.is_string()) << c.json;
    EXPECT_EQ(*v.as_string(), c.decoded) << c.json;
  }
}

// The lossy flag depends on whether the decoder had to substitute a replacement, not on whether
// the result contains U+FFFD. Real or escaped U+FFFD and a valid surrogate pair stay clean, while
// invalid bytes and lone surrogates mark the string.
TEST(JsonReaderTest, LossyMarksStringsThatWereNotDecodedExactly) {
  struct Case {
    const char* json;
    bool lossy;
  };
  const Case cases[] = {
      {R"("plain")", false},
      {"\"\xEF\xBF\xBD\"", false},  // a real U+FFFD is text like any other
      {R"("\uFFFD")", false},
      {R"("\ud83d\ude00")", false},
      {"\"😀\"", false},
      {"\"a\xff\"", true},
      {"\"\xed\xa0\x80\"", true},  // an encoded surrogate is not UTF-8
      {R"("\ud83d")", true},
      {R"("x\ude00")", true},
  };
  for (const auto& c : cases) {
    Json v = parse_ok(c.json);
    ASSERT_TRUE(v.is_string()) << c.json;
    EXPECT_EQ(v.lossy(), c.lossy) << c.json;
  }
  // The mark belongs to each string: a clean sibling stays clean, and copies
  // keep it.
  Json arr = parse_ok("[\"a\xff\",\"b\",{\"k\":\"\\udc00\"}]");
  const JsonArray& a = *arr.as_array();
  EXPECT_TRUE(a[0].lossy());
  EXPECT_FALSE(a[1].lossy());
  EXPECT_TRUE(a[2].get("k")->lossy());
  Json copy = a[0];
  EXPECT_TRUE(copy.lossy());
  // A string built directly rather than parsed never carries the flag.
  EXPECT_FALSE(Json::string("x").lossy());
}

TEST(JsonReaderTest, StructureKeepsOrderAndDuplicates) {
  // Whitespace including \r, \n and \t is allowed around every token. The object keeps members in
  // source order, keeps the duplicate "b", and allows an empty key.
  Json v = parse_ok(" {\r\n\"b\" : [ true , false , null ] ,\t\"a\":{},\"b\":\"second\", \"\":[] } ");
  const JsonObject& obj = *v.as_object();
  ASSERT_EQ(obj.size(), 4u);
  EXPECT_EQ(obj[0].first, "b");
  EXPECT_EQ(obj[1].first, "a");
  EXPECT_EQ(obj[2].first, "b");
  EXPECT_EQ(obj[3].first, "");
  // Lookups take the first member with the key.
  const Json* b = v.get("b");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->is_array());
  const JsonArray& items = *b->as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].as_bool(), true);
  EXPECT_EQ(items[1].as_bool(), false);
  EXPECT_TRUE(items[2].is_null());
  EXPECT_TRUE(v.get("a")->is_object());
  EXPECT_EQ(v.get("missing"), nullptr);
  // get on a value that is not an object returns nullptr instead of failing.
  EXPECT_EQ(items[0].get("b"), nullptr);  // not an object
  // Empty containers parse, even with whitespace between the brackets.
  EXPECT_TRUE(parse_ok("[]").as_array()->empty());
  EXPECT_TRUE(parse_ok("{ }").as_object()->empty());
}

}  // namespace
}  // namespace zr
