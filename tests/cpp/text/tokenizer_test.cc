// Tests of the dictionary loader, the full dictionary's figures, CJK
// segmentation and the tokenizer's character classes and lowercasing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "text/chinese_tokenizer.h"
#include "text/dict.h"
#include "text/jieba_dict.h"

namespace zr {
namespace {

using Terms = std::vector<std::string>;

std::string join(const Terms& t) {
  std::string s;
  for (const auto& x : t) s += x;
  return s;
}

TEST(DictTest, BaseTextIsCompiledIn) {
  const std::string_view text = jieba_base_dict_text();
  EXPECT_EQ(text.size(), 5071852u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 349046);
  EXPECT_EQ(text.back(), '\n');
}

TEST(DictTest, BaseListFigures) {
  Dict d;
  d.extend_str(jieba_base_dict_text());
  // One line is repeated verbatim, so it replaces itself.
  EXPECT_EQ(d.size(), 349045u);
  EXPECT_EQ(d.total(), 60101964u);
  EXPECT_EQ(d.max_word_chars(), 16u);
}

TEST(DictTest, FullDictionaryFigures) {
  const Dict& d = *Dict::full();
  EXPECT_EQ(d.size(), 349057u);
  EXPECT_EQ(d.total(), 60134464u);
  EXPECT_NEAR(d.log_total(), 17.912094, 1e-6);
  EXPECT_DOUBLE_EQ(d.log_total(), std::log(60134464.0));
  EXPECT_EQ(d.max_word_chars(), 16u);
  // Supplementary words: new ones get their listed frequency, words already
  // in the base list keep theirs.
  EXPECT_EQ(d.freq("风控"), 8000u);
  EXPECT_EQ(d.freq("调用链"), 1500u);
  EXPECT_EQ(d.freq("追踪"), 379u);
  EXPECT_EQ(d.freq("我们"), 98740u);
  EXPECT_EQ(d.freq("不是一个词语"), std::nullopt);
}

// Exits with 0 when the full dictionary stays unbuilt through text without
// ideographs and is built by the first CJK run.
void check_lazy_build() {
  const ChineseTokenizer tok;
  const bool before = Dict::full_is_built();
  const bool ascii_ok =
      tok.tokenize("no ideographs here, ＡＢＣ 42") == Terms{"no", "ideographs", "here", "ａｂｃ", "42"};
  const bool after_ascii = Dict::full_is_built();
  tok.tokenize("中文");
  std::_Exit(!before && ascii_ok && !after_ascii && Dict::full_is_built() ? 0 : 1);
}

// Runs in a fresh process (the threadsafe style re-executes this binary).
TEST(DictTest, FullDictionaryIsBuiltLazily) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_lazy_build(), ::testing::ExitedWithCode(0), "");
}

TEST(DictTest, FullDictionaryIsBuiltOnceAcrossThreads) {
  std::vector<const Dict*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = Dict::full().get(); });
  }
  for (auto& t : threads) t.join();
  for (const Dict* d : seen) EXPECT_EQ(d, Dict::full().get());
}

TEST(DictTest, LineParsing) {
  struct Case {
    const char* text;
    const char* word;
    std::optional<uint64_t> freq;
  };
  const Case cases[] = {
      {"词 12 n\n", "词", 12},
      {"词 +7 n\n", "词", 7},
      {"词\n", "词", 1},                          // missing frequency
      {"词 x n\n", "词", 1},                      // not a number
      {"词 -5 n\n", "词", 1},                     // a sign is not allowed
      {"词 + n\n", "词", 1},                      // sign alone
      {"词 18446744073709551616\n", "词", 1},     // 2^64 overflows
      {"词 18446744073709551615\n", "词", UINT64_MAX},
      {"  \t词 \t 9\t tag extra  \r\n", "词", 9},  // whitespace runs, CR before LF
      {"\u3000词\u3000 5\u3000\n", "词", 5},      // ideographic space is whitespace
      {"词 3", "词", 3},                          // last line without LF
      {"# 词 4\n", "词", std::nullopt},           // comment
      {"   \n\n\r\n", "", std::nullopt},
      {"词 2\n词 6\n", "词", 6},                  // a later line replaces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Dict d;
    d.extend_str(c.text);
    if (c.freq) {
      EXPECT_EQ(d.size(), 1u);
      EXPECT_EQ(d.freq(c.word), c.freq);
      EXPECT_EQ(d.total(), *c.freq);
    } else {
      EXPECT_EQ(d.size(), 0u);
    }
  }
}

TEST(DictTest, AddKeepsTotalsConsistent) {
  Dict d;
  EXPECT_EQ(d.total(), 0u);
  EXPECT_EQ(d.log_total(), 0.0);
  d.add("", 5);
  EXPECT_EQ(d.size(), 0u);
  d.add("ab", 10);
  d.add("中文字", 20);
  EXPECT_EQ(d.total(), 30u);
  EXPECT_EQ(d.max_word_chars(), 3u);  // characters, not bytes
  d.add("ab", 4);                     // replace: total loses the old frequency
  EXPECT_EQ(d.total(), 24u);
  EXPECT_DOUBLE_EQ(d.log_total(), std::log(24.0));
  d.add_absent("ab", 100);  // present: unchanged
  d.add_absent("cd", 1);
  EXPECT_EQ(d.freq("ab"), 4u);
  EXPECT_EQ(d.total(), 25u);
  // Enough keys to force several table growths.
  auto key = [](int i) { return std::to_string(i) + "k"; };
  for (int i = 0; i < 5000; ++i) d.add(key(i), 1);
  EXPECT_EQ(d.size(), 5003u);
  for (int i = 0; i < 5000; i += 499) EXPECT_EQ(d.freq(key(i)), 1u);
  EXPECT_EQ(d.freq("中文字"), 20u);
}

TEST(CutTest, FullDictionarySegmentations) {
  const ChineseTokenizer tok;
  const std::pair<const char*, Terms> cases[] = {
      {"我们在测试一个智能体的工具调用", {"我们", "在", "测试", "一个", "智能体", "的", "工具调用"}},
      {"大模型提示词", {"大模型", "提示词"}},
      {"调用链路追踪", {"调用链", "路", "追踪"}},
      {"风控", {"风控"}},
      {"龘靐", {"龘", "靐"}},  // in no dictionary word: one piece per character
      {"", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tok.cut(text), want);
  }
}

TEST(CutTest, MostProbableRouteAndTies) {
  auto d = std::make_shared<Dict>();
  d->extend_str("甲乙 4\n乙丙 4\n甲 2\n丙 2\n丁戊 1000\n");
  const ChineseTokenizer tok(d);
  // 甲乙/丙 and 甲/乙丙 score exactly the same: the shorter word at the
  // leftmost difference wins.
  EXPECT_EQ(tok.cut("甲乙丙"), (Terms{"甲", "乙丙"}));
  // A frequent word beats single characters; unknown characters stand alone.
  EXPECT_EQ(tok.cut("己丁戊己"), (Terms{"己", "丁戊", "己"}));
  // Route scores are sums of ln(f) - ln(total); characters that are not keys
  // count as frequency 1.
  auto d2 = std::make_shared<Dict>();
  d2->extend_str("甲乙 1\n甲 1000\n乙 1000\n");
  EXPECT_EQ(ChineseTokenizer(d2).cut("甲乙"), (Terms{"甲", "乙"}));
}

TEST(TokenizeTest, Cases) {
  const ChineseTokenizer tok;
  const std::pair<const char*, Terms> cases[] = {
      {"", {}},
      {" ,.;!? \t\n，。「」", {}},
      {"Hello, World 42", {"hello", "world", "42"}},
      {"ＡＢＣ", {"ａｂｃ"}},                       // full-width letters
      {"４２号", {"４２", "号"}},                    // full-width digits end a CJK run
      {"\xE3\x90\x80中", {"\xE3\x90\x80", "中"}},  // U+3400 is a term character
      {"カタカナ한국어", {"カタカナ한국어"}},          // kana and Hangul join terms
      {"ΟΔΟΣ ΣΑ", {"οδος", "σα"}},                // final sigma only at a word end
      {"AΣ\xD9\x80 AΣ\xD9\x80" "B Σ", {"aς\xD9\x80", "aσ\xD9\x80" "b", "σ"}},  // tatweel is case-ignorable
      {"\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},   // multi-character lowercase
      {"ab\xFF" "cd\xE4\xB8", {"ab", "cd"}},       // invalid bytes separate
      {"error😀error", {"error", "error"}},        // emoji separate
      {"x²½", {"x²½"}},                            // No category joins terms
      {"风控,风控", {"风控", "风控"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tok.tokenize(text), want);
  }
}

TEST(TokenizeTest, MixedTextEndsRunsAtClassChanges) {
  const ChineseTokenizer tok;
  const Terms model = tok.cut("模型");
  ASSERT_FALSE(model.empty());
  EXPECT_EQ(join(model), "模型");
  Terms want{"gpt4"};
  want.insert(want.end(), model.begin(), model.end());
  EXPECT_EQ(tok.tokenize("GPT4模型"), want);
  want.push_back("v2");
  EXPECT_EQ(tok.tokenize("GPT4模型V2"), want);
  // A Latin letter before an ideograph never matches mixed dictionary entries
  // such as "B超": the letter is a term of its own.
  const Terms b = tok.tokenize("B超");
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.front(), "b");
  EXPECT_EQ(join(Terms(b.begin() + 1, b.end())), "超");
}

}  // namespace
}  // namespace zr
