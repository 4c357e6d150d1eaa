// JSON writer: separators at every nesting level, member and element forms,
// escaping, number formats (bare counts, quoted ids, fixed decimals), null
// for absent optionals, and raw nested documents.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "json/json.h"
#include "json/json_writer.h"

namespace zr {
namespace {

TEST(JsonWriterTest, SeparatorsAcrossNesting) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.u64("a", 1);
  w.begin_array("b");
  w.begin_object().end_object();
  w.begin_object().u64("x", 2).begin_array("y").end_array().end_object();
  w.begin_array().u64(3).u64(4).end_array();
  w.end_array();
  w.begin_object("c").null("n").end_object();
  w.boolean("t", true).boolean("f", false);
  w.end_object();
  EXPECT_EQ(out, R"({"a":1,"b":[{},{"x":2,"y":[]},[3,4]],"c":{"n":null},"t":true,"f":false})");
  EXPECT_TRUE(Json::parse(out).is_ok()) << out;
}

TEST(JsonWriterTest, AppendsToExistingText) {
  std::string out = "prefix:";
  JsonWriter(out).begin_array().str("a").str("b").end_array();
  EXPECT_EQ(out, R"(prefix:["a","b"])");
}

TEST(JsonWriterTest, EscapesTextsAndNames) {
  struct Case {
    std::string text;
    std::string expected;  // the member as written
  };
  const Case cases[] = {
      {"plain", R"({"k":"plain"})"},
      {"q\"b\\s/", R"({"k":"q\"b\\s/"})"},
      {"\t\n\r", R"({"k":"\t\n\r"})"},
      {std::string("\b\x01\x1f", 3), R"({"k":"\u0008\u0001\u001f"})"},
      {std::string("a\0b", 3), R"({"k":"a\u0000b"})"},
      {"中文 é", "{\"k\":\"中文 é\"}"},
      {"", R"({"k":""})"},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter(out).begin_object().str("k", c.text).end_object();
    EXPECT_EQ(out, c.expected);
  }
  std::string out;
  JsonWriter(out).begin_object().u64("we\"ird\n", 1).end_object();
  EXPECT_EQ(out, R"({"we\"ird\n":1})");
  // A fixed word is copied as it is.
  out.clear();
  JsonWriter(out).begin_object().plain_str("s", "ok").end_object();
  EXPECT_EQ(out, R"({"s":"ok"})");
}

TEST(JsonWriterTest, NumberForms) {
  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .u64("zero", 0)
      .u64("max", std::numeric_limits<uint64_t>::max())
      .i64("neg", std::numeric_limits<int64_t>::min())
      .i64("pos", 42)
      .id("id", std::numeric_limits<uint64_t>::max())
      .id("id0", 0)
      .fixed("cost", 0.0123456, 3)
      .fixed("score", 1.5, 4)
      .fixed("round", 2.0005, 3)
      .fixed("big", 1234567.0, 3)
      .end_object();
  EXPECT_EQ(out, "{\"zero\":0,\"max\":18446744073709551615,\"neg\":-9223372036854775808,\"pos\":42,"
                 "\"id\":\"18446744073709551615\",\"id0\":\"0\",\"cost\":0.012,\"score\":1.5000,"
                 "\"round\":2.001,\"big\":1234567.000}");
}

// Fixed decimals go out exactly as "%.*f" writes them: ties of the exact
// binary value, carries into a new digit, negatives, zero, huge values.
TEST(JsonWriterTest, FixedDecimalsMatchPrintf) {
  struct Case {
    double v;
    int decimals;
  };
  const Case cases[] = {
      {0.0, 0},       {0.0, 3},      {-0.0, 2},      {0.5, 0},         {1.5, 0},
      {2.5, 0},       {0.125, 2},    {0.375, 2},     {2.0005, 3},      {9.9995, 3},
      {999.9996, 3},  {-1.005, 2},   {-0.0004, 3},   {1e-300, 6},      {123456789.987654321, 4},
      {1e21, 2},      {1.7976931348623157e308, 1},   {0.1, 20},        {1.0 / 3.0, 6},
      {0.5, -1},      {1.25, 90},
  };
  for (const Case& c : cases) {
    char expected[512];
    std::snprintf(expected, sizeof expected, "%.*f", c.decimals < 0 ? 6 : c.decimals, c.v);
    std::string out;
    JsonWriter(out).begin_array().fixed(c.v, c.decimals).end_array();
    EXPECT_EQ(out, "[" + std::string(expected) + "]") << c.v << " " << c.decimals;
    out.clear();
    JsonWriter(out).begin_object().fixed("f", c.v, c.decimals).end_object();
    EXPECT_EQ(out, "{\"f\":" + std::string(expected) + "}") << c.v << " " << c.decimals;
  }
}

// Members composed on the stack and the general path agree: literal and
// runtime names, names at and past the stack limit, names to escape.
TEST(JsonWriterTest, MemberNamesOfEveryLength) {
  for (size_t len : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
    const std::string name(len, 'n');
    std::string out;
    JsonWriter(out)
        .begin_object()
        .u64(name, std::numeric_limits<uint64_t>::max())
        .i64(name, std::numeric_limits<int64_t>::min())
        .id(name, 0)
        .null(name)
        .str(name, "t\"")
        .end_object();
    const std::string q = "\"" + name + "\":";
    EXPECT_EQ(out, "{" + q + "18446744073709551615," + q + "-9223372036854775808," + q + "\"0\"," + q + "null," +
                       q + "\"t\\\"\"}")
        << len;
  }
  const std::string odd = "a\"b";
  std::string out;
  JsonWriter(out).begin_object().id(odd, 5).null(odd).str(odd, "x").u64("\x01", 0).end_object();
  EXPECT_EQ(out, R"({"a\"b":"5","a\"b":null,"a\"b":"x","\u0001":0})");
}

TEST(JsonWriterTest, OptionalsAndRaw) {
  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .opt_str("s", std::nullopt)
      .opt_str("t", std::string("x\"y"))
      .opt_u64("n", std::nullopt)
      .opt_u64("m", 7)
      .opt_id("i", std::nullopt)
      .opt_id("j", 9)
      .raw("r", R"({"nested":[1,2]})")
      .key("k")
      .raw("true")
      .end_object();
  EXPECT_EQ(out, R"({"s":null,"t":"x\"y","n":null,"m":7,"i":null,"j":"9","r":{"nested":[1,2]},"k":true})");
  // Array elements take the same forms.
  out.clear();
  JsonWriter(out)
      .begin_array()
      .opt_str(std::optional<std::string>())
      .opt_u64(3)
      .id(4)
      .raw("{}")
      .null()
      .fixed(0.5, 1)
      .end_array();
  EXPECT_EQ(out, R"([null,3,"4",{},null,0.5])");
}

// Level d holds its own number, the array of level d + 1 and the number
// written after that inner array closed.
std::string nested_expected(int d, int depth) {
  std::string s = "[" + std::to_string(d);
  if (d + 1 < depth) s += "," + nested_expected(d + 1, depth) + "," + std::to_string(100 + depth - 2 - d);
  return s + "]";
}

TEST(JsonWriterTest, DeepNestingKeepsSeparatorsApart) {
  for (int depth : {1, 2, 40, 63}) {
    std::string out;
    JsonWriter w(out);
    for (int i = 0; i < depth; ++i) w.begin_array().u64(static_cast<uint64_t>(i));
    for (int i = 0; i < depth; ++i) w.end_array().u64(static_cast<uint64_t>(100 + i));
    EXPECT_EQ(out, nested_expected(0, depth) + "," + std::to_string(100 + depth - 1)) << depth;
  }
}

}  // namespace
}  // namespace zr
