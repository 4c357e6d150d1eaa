// The dictionary's candidate filter, which lets segmentation skip lookups
// that cannot find a word: it must never hide a word or a word's prefix, and
// segmentation with it must equal the plain algorithm that looks up every
// length up to the longest word (implemented here from its definition).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "text/chinese_tokenizer.h"
#include "text/dict.h"
#include "text/unicode.h"

namespace zr {
namespace {

using Terms = std::vector<std::string>;

// Maximum-probability segmentation testing every candidate length.
Terms reference_cut(const Dict& d, std::string_view run) {
  std::vector<size_t> off;
  for (size_t i = 0, len = 0; i < run.size(); i += len) {
    off.push_back(i);
    unicode::decode_utf8(run, i, len);
  }
  const size_t n = off.size();
  off.push_back(run.size());
  const size_t limit = std::max<size_t>(d.max_word_chars(), 1);
  auto log_freq = [&](size_t i, size_t j) {
    const auto f = d.freq(run.substr(off[i], off[j] - off[i]));
    return f ? std::log(static_cast<double>(*f)) : 0.0;
  };
  std::vector<std::pair<double, size_t>> route(n + 1, {0.0, n});
  for (size_t i = n; i-- > 0;) {
    route[i] = {log_freq(i, i + 1) - d.log_total() + route[i + 1].first, i + 1};
    for (size_t j = i + 2; j <= std::min(n, i + limit); ++j) {
      if (!d.freq(run.substr(off[i], off[j] - off[i]))) continue;
      const double s = log_freq(i, j) - d.log_total() + route[j].first;
      if (s > route[i].first) route[i] = {s, j};
    }
  }
  Terms out;
  for (size_t i = 0; i < n; i = route[i].second) out.emplace_back(run.substr(off[i], off[route[i].second] - off[i]));
  return out;
}

std::string random_run(std::mt19937_64& rng, const std::vector<std::string>& alphabet, size_t max_chars) {
  std::string run;
  const size_t n = rng() % (max_chars + 1);
  for (size_t i = 0; i < n; ++i) run += alphabet[rng() % alphabet.size()];
  return run;
}

std::vector<std::string> chars_of(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    unicode::decode_utf8(text, i, len);
    out.emplace_back(text.substr(i, len));
  }
  return out;
}

TEST(CandidateFilterTest, NeverHidesAWordOrItsPrefixes) {
  std::mt19937_64 rng(77);
  const std::vector<std::string> alphabet = chars_of("一二三四五六七八九十百千万亿");
  Dict d;
  std::vector<std::string> words;
  // Added one by one, so the table and its filter grow several times.
  for (int i = 0; i < 6000; ++i) {
    std::string w;
    const size_t len = 2 + rng() % 7;
    for (size_t k = 0; k < len; ++k) w += alphabet[rng() % alphabet.size()];
    d.add(w, 1 + rng() % 100);
    words.push_back(w);
  }
  d.add(words[0], 5);  // replacing a word keeps its bits
  for (const std::string& w : words) {
    SCOPED_TRACE(w);
    uint64_t state = Dict::kHashSeed;
    const std::vector<std::string> chars = chars_of(w);
    for (size_t k = 0; k < chars.size(); ++k) {
      state = Dict::hash_extend(state, chars[k]);
      if (k >= 1) {
        ASSERT_NE(d.candidate_bits(state) & Dict::kMayExtend, 0u);
      }
    }
    ASSERT_NE(d.candidate_bits(state) & Dict::kMayBeWord, 0u);
  }
  // An empty dictionary rules every candidate out.
  EXPECT_EQ(Dict().candidate_bits(Dict::hash_extend(Dict::kHashSeed, "一二")), 0u);
}

TEST(CandidateFilterTest, CutEqualsPlainSegmentation) {
  std::mt19937_64 rng(2024);
  const std::vector<std::string> alphabet = chars_of("甲乙丙丁戊己庚辛壬癸龘");
  auto d = std::make_shared<Dict>();
  for (int i = 0; i < 400; ++i) {
    std::string w;
    const size_t len = 1 + rng() % 6;
    for (size_t k = 0; k < len; ++k) w += alphabet[rng() % (alphabet.size() - 1)];  // 龘 is in no word
    d->add(w, 1 + rng() % 1000);
  }
  d->add("a甲", 50);  // mixed entries are words too, though tokenize never cuts them
  const ChineseTokenizer tok(d);
  for (int round = 0; round < 3000; ++round) {
    const std::string run = random_run(rng, alphabet, 30);
    ASSERT_EQ(tok.cut(run), reference_cut(*d, run)) << run;
  }
}

TEST(CandidateFilterTest, CutEqualsPlainSegmentationWithFullDictionary) {
  std::mt19937_64 rng(8);
  const std::vector<std::string> alphabet = chars_of(
      "我们在测试一个智能体的工具调用大模型提示词链路追踪风控盗刷反欺诈洗钱黑产拦截疑似可疑险额度会话超时重"
      "埋点观中华人民共和国北京上海数据库查询结果返回错误请求用户系统服务器网络连接失败成功处理时间");
  const Dict& d = *Dict::full();
  const ChineseTokenizer tok;
  for (int round = 0; round < 1500; ++round) {
    const std::string run = random_run(rng, alphabet, 24);
    ASSERT_EQ(tok.cut(run), reference_cut(d, run)) << run;
  }
}

}  // namespace
}  // namespace zr
