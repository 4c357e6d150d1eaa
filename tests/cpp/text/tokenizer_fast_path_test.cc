// The tokenizer's ASCII fast path against its per-character reference path:
// hand-picked boundaries of the byte classes and of the 16-byte blocks the
// fast path classifies at once, then a randomized differential run over
// mixed ASCII, CJK, full-width, Greek, invalid and punctuation text. Also
// the TokenList the indexing path tokenizes into.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "text/chinese_tokenizer.h"
#include "text/dict.h"
#include "text/token_list.h"
#include "tests/cpp/text/text_test_util.h"

namespace zr {
namespace {

using Terms = std::vector<std::string>;

// A small dictionary keeps these tests off the full one; segmentation is
// shared by both paths anyway.
std::shared_ptr<const Dict> small_dict() {
  auto d = std::make_shared<Dict>();
  d->extend_str("模型 50\n智能体 30\n工具 40\n调用 40\n工具调用 20\n风控 8\n中 5\n文 5\n中文 12\n");
  return d;
}

Terms tokenize_into_strings(const Tokenizer& tok, std::string_view text) {
  TokenList list;
  tok.tokenize_into(text, list);
  return list.to_strings();
}

TEST(TokenizerFastPathTest, ByteClassAndBlockBoundaries) {
  const ChineseTokenizer tok(small_dict());
  const std::string run16 = "ABCDEFGHIJKLMNOP";
  const std::pair<std::string, Terms> cases[] = {
      // Bytes just outside the digit and letter ranges separate terms.
      {"a/b:c@d[e`f{g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"a/b:c@d[e`f{g" + std::string(16, ' '), {"a", "b", "c", "d", "e", "f", "g"}},
      {"a0/1b:2c@3d[4e`5f{6g\xC1\xDA\xE1\xFA" + std::string(16, '.'),
       {"a0", "1b", "2c", "3d", "4e", "5f", "6g"}},
      {"09AZaz", {"09azaz"}},
      {"\x7F" "x\x01y\x1F" "z", {"x", "y", "z"}},
      // Runs ending exactly at, just before and just after a 16-byte block,
      // at the end of the text and in its middle.
      {run16, {"abcdefghijklmnop"}},
      {run16.substr(0, 15), {"abcdefghijklmno"}},
      {run16 + "Q", {"abcdefghijklmnopq"}},
      {run16 + run16, {"abcdefghijklmnopabcdefghijklmnop"}},
      {run16 + " " + run16 + run16 + "!", {"abcdefghijklmnop", "abcdefghijklmnopabcdefghijklmnop"}},
      {std::string(31, 'X') + "中" + std::string(17, 'y'), {std::string(31, 'x'), "中", std::string(17, 'y')}},
      // A non-ASCII letter inside an ASCII run: the term is lowercased as a
      // whole, final sigma included.
      {"ABCDEFGHIJKLMNOPQRSTΣ xyz", {"abcdefghijklmnopqrstς", "xyz"}},
      {"ΑΣB", {"ασb"}},
      {"\xC4\xB0" "STANBUL2024", {"i\xCC\x87stanbul2024"}},
      {"ABCＤＥＦ123", {"abcｄｅｆ123"}},
      // Invalid bytes and CJK right after a run.
      {"HELLO\xFFWORLD\xE4\xB8", {"hello", "world"}},
      {"GPT4模型V2", {"gpt4", "模型", "v2"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tok.tokenize(text), want);
    EXPECT_EQ(tok.tokenize_reference(text), want);
    EXPECT_EQ(tokenize_into_strings(tok, text), want);
  }
}

// Random text built from pieces of every class the tokenizer tells apart.
std::string random_text(std::mt19937_64& rng) {
  static const char* const kPieces[] = {
      " ", "  ", "\t", "\n", ",", ".", "-", "_", "/", ":", "@", "[", "`", "{", "~", "\x7F",
      "0", "7", "9", "A", "Z", "a", "z", "Q", "e",
      "模型", "智能体", "工具调用", "风控", "中", "文", "龘",   // CJK ideographs
      "，", "。", "「", "」", "　",                           // CJK and full-width punctuation
      "Ａ", "ｚ", "４", "２",                                 // full-width letters and digits
      "Σ", "σ", "Α", "\xC4\xB0", "ß", "é", "\xD9\x80",       // Greek, Turkish, Latin-1, tatweel
      "\xCC\x81", "カ", "한", "\xE3\x90\x80", "²", "½",      // combining mark, kana, Hangul, U+3400, No
      "😀", "\xFF", "\xC0\x80", "\xE4\xB8", "\xED\xA0\x80",  // emoji, invalid and truncated bytes
  };
  constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
  std::string text;
  const size_t pieces = rng() % 40;
  for (size_t i = 0; i < pieces; ++i) {
    if (rng() % 4 == 0) {
      // A longer ASCII run, often crossing 16-byte blocks.
      const size_t len = 1 + rng() % 40;
      for (size_t k = 0; k < len; ++k) {
        const int c = static_cast<int>(rng() % 36);
        char ch = c < 10 ? static_cast<char>('0' + c) : static_cast<char>('a' + c - 10);
        if (c >= 10 && rng() % 2 == 0) ch = static_cast<char>(ch - 32);
        text.push_back(ch);
      }
    } else {
      text += kPieces[rng() % kCount];
    }
  }
  return text;
}

TEST(TokenizerFastPathTest, RandomTextMatchesReferencePath) {
  const ChineseTokenizer tok(small_dict());
  std::mt19937_64 rng(99173);
  TokenList reused;
  size_t nonempty = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(rng);
    const Terms want = tok.tokenize_reference(text);
    nonempty += !want.empty();
    ASSERT_EQ(tok.tokenize(text), want) << text;
    // Appending to a list that already holds terms leaves those in place.
    reused.clear();
    reused.push("kept");
    tok.tokenize_into(text, reused);
    ASSERT_EQ(reused.size(), want.size() + 1) << text;
    ASSERT_EQ(reused[0], "kept");
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(reused[i + 1], want[i]) << text;
  }
  EXPECT_GT(nonempty, 15000u);
}

TEST(TokenizerFastPathTest, DefaultTokenizeIntoCopiesTokenize) {
  const testing_util::SpaceTokenizer tok;
  EXPECT_EQ(tokenize_into_strings(tok, " a bb  ccc "), (Terms{"a", "bb", "ccc"}));
}

TEST(TokenListTest, ViewsGrowthAndRelease) {
  TokenList list;
  EXPECT_TRUE(list.empty());
  list.push("alpha");
  list.push("");
  // A term written in place, with a discarded tail.
  char* dst = list.grow(8);
  std::memcpy(dst, "betaXXXX", 8);
  list.commit(8);
  list.truncate(list.byte_size() - 4);
  list.close_term();
  // Enough bytes to force several reallocations; earlier terms survive.
  const std::string big(10000, 'q');
  list.push(big);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], "alpha");
  EXPECT_EQ(list[1], "");
  EXPECT_EQ(list[2], "beta");
  EXPECT_EQ(list[3], big);
  EXPECT_EQ(list.to_strings(), (Terms{"alpha", "", "beta", big}));
  EXPECT_GE(list.capacity_bytes(), big.size());
  list.clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.byte_size(), 0u);
  list.push("again");
  EXPECT_EQ(list[0], "again");
  list.release();
  EXPECT_EQ(list.capacity_bytes(), 0u);
  list.push("after release");
  EXPECT_EQ(list.to_strings(), Terms{"after release"});
}

}  // namespace
}  // namespace zr
