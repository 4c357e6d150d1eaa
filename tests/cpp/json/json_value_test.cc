// Json value helpers: compact output, escaping, json_obj_set, json_bool_alias
// and the non-null lookups request handlers rely on.
#include <gtest/gtest.h>

#include "json/json.h"
#include "json/json_write.h"

namespace zr {
namespace {

// Same helper as in the reader tests: a failed parse is reported with its message and replaced by
// a default Json.
Json parse_ok(std::string_view text) {
  auto r = Json::parse(text);
  EXPECT_TRUE(r.is_ok()) << text << " -> " << r.message();
  return r.is_ok() ? std::move(r).value() : Json();
}

TEST(JsonValueTest, CompactJson) {
  struct Case {
    const char* input;
    const char* compact;
  };
  const Case cases[] = {
      {" null ", "null"},
      {"true", "true"},
      {"[ false ]", "[false]"},
      {" -1.50E+3 ", "-1.50E+3"},  // numbers are written as read
      {R"( { "a" : [1, {"b":null}], "a":"x" } )", R"({"a":[1,{"b":null}],"a":"x"})"},
      {R"("q\"b\\s/\b\f\n\r\t")", R"("q\"b\\s/\u0008\u000c\n\r\t")"},
      {R"({"k\"ey":"\u001f\u007f"})", "{\"k\\\"ey\":\"\\u001f\x7f\"}"},
      {"\"中文 😀\"", "\"中文 😀\""},
      {"[[],{}]", "[[],{}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ok(c.input).to_compact_json(), c.compact) << c.input;
  }
  // Compact output reads back to the same value.
  Json v = parse_ok(R"({"x":[1,"two",{"3":true}],"y":"\n"})");
  // The round trip depends on Json equality comparing structure and number text.
  EXPECT_EQ(parse_ok(v.to_compact_json()), v);
}

TEST(JsonValueTest, JsonEscapeAndOptionalTemplates) {
  EXPECT_EQ(json_escape("a\"b\\c/d\te\nf\rg\x08h\x01"), "a\\\"b\\\\c/d\\te\\nf\\rg\\u0008h\\u0001");
  EXPECT_EQ(json_escape("é中"), "é中");
  EXPECT_EQ(json_escape(""), "");
  EXPECT_EQ(json_opt_str(std::optional<std::string>()), "null");
  EXPECT_EQ(json_opt_str(std::optional<std::string>("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(json_opt_str(std::optional<std::string_view>("")), "\"\"");
  // json_opt_u64_string writes a present value as a quoted decimal string, even 0 and UINT64_MAX,
  // and writes bare null when absent.
  EXPECT_EQ(json_opt_u64_string(std::nullopt), "null");
  EXPECT_EQ(json_opt_u64_string(18446744073709551615ULL), "\"18446744073709551615\"");
  EXPECT_EQ(json_opt_u64_string(0), "\"0\"");
}

// json_obj_set replaces only the first member with the key and leaves the later duplicate "a":3
// alone. It appends an unknown key at the end and leaves a non-object value untouched.
TEST(JsonValueTest, ObjSetReplacesFirstOrAppends) {
  Json v = parse_ok(R"({"a":1,"b":2,"a":3})");
  json_obj_set(v, "a", Json::string("x"));
  EXPECT_EQ(v.to_compact_json(), R"({"a":"x","b":2,"a":3})");
  json_obj_set(v, "c", Json::boolean(true));
  EXPECT_EQ(v.to_compact_json(), R"({"a":"x","b":2,"a":3,"c":true})");
  Json arr = parse_ok("[1]");
  json_obj_set(arr, "a", Json());
  EXPECT_EQ(arr.to_compact_json(), "[1]");
}

TEST(JsonValueTest, BoolAlias) {
  struct Case {
    const char* body;
    std::optional<bool> expected;
  };
  // Keys are tried in order: a missing key or a null value moves on to the next key. The first
  // other value decides on its own. Accepted values are a bool, a case-insensitive flag word, or
  // the number 1 or 0. Any other value, such as 2, an unrecognised string, an array or an object,
  // yields nullopt without consulting later keys. A body that is not an object also yields
  // nullopt.
  const Case cases[] = {
      {R"({"a":true})", true},
      {R"({"a":false,"b":true})", false},
      {R"({"a":null,"b":true})", true},       // null moves on
      {R"({"b":"YES"})", true},
      {R"({"b":"Off"})", false},
      {R"({"b":1})", true},
      {R"({"b":0})", false},
      {R"({"b":"n"})", false},
      {R"({"b":2})", std::nullopt},           // a number that is not a flag word decides: absent
      {R"({"a":"maybe","b":true})", std::nullopt},
      {R"({"a":[true],"b":true})", std::nullopt},  // arrays and objects decide: absent
      {R"({"a":{},"b":true})", std::nullopt},
      {R"({"c":true})", std::nullopt},
      {R"({"b":""})", std::nullopt},
      {"[true]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_bool_alias(parse_ok(c.body), {"a", "b"}), c.expected) << c.body;
  }
}

TEST(JsonValueTest, NumberTextSurvivesCopyAndMove) {
  // Each text must survive copy construction, move construction, assignment onto a moved-from
  // value and move assignment. This includes text too long for any native integer or double.
  for (const std::string text : {"7", "-9223372036854775808", "123456789012345678901234567890.5e-300"}) {
    Json original = Json::number(text);
    Json copy = original;
    EXPECT_EQ(copy.number_text(), text);
    Json moved = std::move(copy);
    EXPECT_EQ(moved.number_text(), text);
    copy = moved;  // assign over a moved-from value
    EXPECT_EQ(copy.number_text(), text);
    moved = Json::number("1");
    EXPECT_EQ(moved.number_text(), "1");
    moved = std::move(original);
    EXPECT_EQ(moved.number_text(), text);
    EXPECT_EQ(moved, copy);
  }
  // Copying an array must deep-copy each element's number text, including the 100-digit one.
  Json arr = Json::array({Json::number(std::string(100, '9')), Json::number("2")});
  Json arr_copy = arr;
  EXPECT_EQ(arr_copy.to_compact_json(), "[" + std::string(100, '9') + ",2]");
}

TEST(JsonValueTest, NonNullLookups) {
  Json v = parse_ok(R"({"a":null,"a":1,"b":2,"c":3})");
  EXPECT_NE(v.get("a"), nullptr);
  // get returns the first "a", which is null. get_non_null therefore yields nullptr instead of
  // falling through to the later "a":1.
  EXPECT_EQ(v.get_non_null("a"), nullptr);  // the first "a" decides
  // get_first_non_null walks the keys in the order given: "a" is null, "x" is missing, so "c" (3)
  // wins before "b" is ever reached.
  const Json* first = v.get_first_non_null({"a", "x", "c", "b"});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first->number_text(), "3");
  EXPECT_EQ(v.get_first_non_null({"x", "y"}), nullptr);
}

}  // namespace
}  // namespace zr
