// Request helpers: query pairs and decoding, flags, paging, the id rule for
// path and query values, and truncation by characters.
#include <gtest/gtest.h>

#include "core/ids.h"
#include "api/request_helpers.h"

namespace zr {
namespace {

TEST(RequestHelpersTest, UrlDecode) {
  const std::pair<std::string, std::string> cases[] = {
      {"a+b%2Fc%zz%4", "a b/c%zz%4"},
      {"%41%6a%6A", "Ajj"},
      {"%e4%B8%ad", "中"},
      {"%", "%"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%4", "%4"},
      {"%2", "%2"},
      {"%ff", "\xEF\xBF\xBD"},                     // a lone byte that is not UTF-8
      {"a\xC3", "a\xEF\xBF\xBD"},                  // raw invalid input as well
      {"%00", std::string("\0", 1)},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_decode(in), out) << in;
}

TEST(RequestHelpersTest, QueryPairs) {
  const QueryPairs pairs = query_pairs("a=1&&b=&c&=x&a=2&k%20=v+1&e==&%3D=%26");
  const QueryPairs expected{{"a", "1"}, {"b", ""}, {"", "x"}, {"a", "2"}, {"k ", "v 1"}, {"e", "="}, {"=", "&"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(query_pairs("").empty());
  EXPECT_TRUE(query_pairs("&&novalue&").empty());
}

TEST(RequestHelpersTest, QueryBool) {
  for (const char* yes : {"1", "y", "Y", "on", "yes", "YES", "true", "TrUe"}) EXPECT_TRUE(query_bool(yes)) << yes;
  for (const char* no : {"0", "", "no", "false", "2", "yess", " true", "t"}) EXPECT_FALSE(query_bool(no)) << no;
}

TEST(RequestHelpersTest, CursorLimitFromQuery) {
  struct Case {
    const char* query;
    uint64_t cursor, limit;
  };
  const Case cases[] = {
      {"", 0, 50},
      {"limit=5", 0, 5},
      {"limit=0", 0, 1},
      {"limit=9999", 0, 500},
      {"limit=500", 0, 500},
      {"limit=abc", 0, 50},
      {"limit=", 0, 50},
      {"limit=+7", 0, 7},
      {"limit=-7", 0, 50},
      {"limit=99999999999999999999", 0, 50},  // overflow does not parse
      {"limit=5&limit=x", 0, 50},             // a later key resets to the default first
      {"offset=12&cursor=3", 3, 50},
      {"cursor=3&offset=12", 12, 50},
      {"cursor=-1", 0, 50},
      {"cursor=7&cursor=", 0, 50},
      {"limit", 0, 50},                       // pieces without '=' are ignored
      {"limit%3D5=1&cursor=%31", 0, 50},      // keys and values are not decoded
      {"x=1&limit=20&offset=40", 40, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cursor_limit_from_query(c.query), (CursorLimit{c.cursor, c.limit})) << c.query;
  }
}

TEST(RequestHelpersTest, ParseIdOrHash) {
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {" 42 ", 42},
      {"42", 42},
      {"+42", 42},
      {"abc", fnv1a64("abc")},
      {" a b ", fnv1a64("a b")},
      {"-42", fnv1a64("-42")},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", fnv1a64("18446744073709551616")},
      {"\t\xE3\x80\x80" "7\n", 7},  // Unicode white space is trimmed too
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xE4\xB8\xAD", fnv1a64("\xE4\xB8\xAD")},
      // Not UTF-8: ingest refuses such ids, so the text names nothing.
      {"x\xff", std::nullopt},
      {" 42\xff ", std::nullopt},
      {"\xED\xA0\x80", std::nullopt},  // an encoded surrogate
      {"\xE4\xB8", std::nullopt},      // cut short
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(parse_id_or_hash(text), id) << text;
}

TEST(RequestHelpersTest, TruncCountsCharacters) {
  const std::string forty(40, 'a');
  EXPECT_EQ(trunc(forty), forty);
  EXPECT_EQ(trunc(forty + "b"), forty + "…");
  EXPECT_EQ(trunc(""), "");
  std::string han;
  for (int i = 0; i < 40; ++i) han += "中";
  EXPECT_EQ(trunc(han), han);
  EXPECT_EQ(trunc(han + "文字"), han + "…");
  EXPECT_EQ(trunc(std::string(39, 'x') + "😀😀"), std::string(39, 'x') + "😀…");
}

}  // namespace
}  // namespace zr
