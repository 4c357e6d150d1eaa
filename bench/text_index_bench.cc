// Indexing cost of the text index on typical span text: 1,000 spans of about
// 1 KB each, roughly a tenth of their characters Chinese, indexed event by
// event as ingest does. Reports the one-time dictionary build separately
// from the indexing itself, then a few searches and a snapshot save.
//
// Usage: text_index_bench [spans] [snapshot path]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/text/bm25_text_index.h"
#include "engine/text/chinese_tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

constexpr const char* kEnglish[] = {
    "the", "tool", "call", "returned", "status", "ok", "user", "asked", "model", "gpt-4o",
    "response", "tokens", "error", "timeout", "retry", "agent", "step", "planner", "search",
    "query", "result", "json", "schema", "validation", "failed", "because", "field", "missing",
    "latency", "ms", "cache", "hit", "prompt", "system", "assistant", "function", "arguments",
    "order_id", "42", "refund", "policy", "customer", "account", "balance", "transfer", "approved",
    "rejected", "Summarize", "Document", "HTTP", "503", "upstream", "connection", "reset",
    "context", "window", "exceeded", "truncating", "history", "to", "of", "and", "in", "with",
};

constexpr const char* kChinese[] = {
    "我们在测试一个智能体的工具调用", "用户请求风险评估", "模型返回结果超时",
    "请检查调用链路追踪", "疑似盗刷交易已拦截", "大模型提示词需要优化", "会话已结束",
    "额度不足", "重试三次后失败", "反欺诈规则命中",
};

std::string make_span_text(std::mt19937_64& rng, size_t target_bytes) {
  std::string text;
  size_t chinese_chars = 0, chars = 0;
  while (text.size() < target_bytes) {
    // Keep about one character in ten Chinese.
    if (chinese_chars * 10 < chars) {
      const std::string phrase = kChinese[rng() % (sizeof kChinese / sizeof kChinese[0])];
      text += phrase;
      text += "，";
      chinese_chars += phrase.size() / 3;
      chars += phrase.size() / 3 + 1;
    } else {
      const std::string word = kEnglish[rng() % (sizeof kEnglish / sizeof kEnglish[0])];
      text += word;
      text += rng() % 9 == 0 ? ". " : " ";
      chars += word.size() + 1;
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t spans = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  std::mt19937_64 rng(7);
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (size_t i = 0; i < spans; ++i) {
    texts.push_back(make_span_text(rng, 1024));
    bytes += texts.back().size();
  }

  auto index = zr::Bm25TextIndex::with_tokenizer(std::make_unique<zr::ChineseTokenizer>());
  auto t0 = Clock::now();
  zr::Dict::full();
  const double dict_ms = ms_since(t0);

  t0 = Clock::now();
  for (size_t i = 0; i < spans; ++i) {
    index->index_event(i + 1, zr::SpanKey{i / 8 + 1, i + 1}, texts[i]);
  }
  const double index_ms = ms_since(t0);

  t0 = Clock::now();
  size_t hits = 0;
  for (const char* q : {"timeout retry", "风险", "tool call error", "调用链路追踪", "refund policy customer"}) {
    hits += index->search_filtered(q, 20, nullptr).size();
  }
  const double search_ms = ms_since(t0);

  std::printf("spans=%zu text_bytes=%zu\n", spans, bytes);
  std::printf("dictionary_build_ms=%.1f\n", dict_ms);
  std::printf("index_ms=%.2f per_span_us=%.1f MB_per_s=%.1f\n", index_ms, 1000.0 * index_ms / spans,
              bytes / 1e3 / index_ms);
  std::printf("five_searches_ms=%.2f (first search sorts pending postings) hits=%zu\n", search_ms, hits);
  if (argc > 2) {
    t0 = Clock::now();
    const zr::Status st = index->save_cache(argv[2], 1, 1);
    std::printf("save_ms=%.1f ok=%d\n", ms_since(t0), st.is_ok() ? 1 : 0);
  }
  return 0;
}
