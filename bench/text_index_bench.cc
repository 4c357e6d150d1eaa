// Indexing cost of the text index on typical span text, indexed event by
// event as ingest does, for two kinds of text:
//   mixed: about 1 KB per span, roughly a tenth of the characters Chinese;
//   vocab: 120 words drawn (skewed) from a 5,000-word vocabulary, ~800 bytes.
// Reports the one-time dictionary build, the tokenizer alone and the whole
// index_event path in ns per token, the first search (which sorts every
// pending posting), the first search after each further ingest of 500 spans
// (keys after all earlier ones, and random keys), and a snapshot save.
// With a snapshot path it also reports the file: its size, bytes per
// posting, and the searches over the loaded file (block-max path, first
// and best of five), over the file plus one span in memory (postings of
// whole terms merged per search), and a merge of two such files.
// Runs of up to 10,000 spans are repeated five times and report the fastest.
//
// Usage: text_index_bench [spans] [snapshot path or -] [mixed|vocab]
// Without arguments it runs 1,000 and 100,000 spans of both kinds.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "text/bm25_disk_cache.h"
#include "text/bm25_text_index.h"
#include "text/chinese_tokenizer.h"
#include "util/bytes.h"

namespace {

// Times are the process's CPU time in milliseconds, which other work on a
// busy machine disturbs far less than wall-clock time would.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(double t0) { return cpu_ms() - t0; }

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

std::string mixed_text(std::mt19937_64& rng) {
  std::string text;
  size_t chinese_chars = 0, chars = 0;
  while (text.size() < 1024) {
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

// 5,000 pseudo-words, a few capitalised, picked with Zipf-like weights.
class Vocabulary {
 public:
  explicit Vocabulary(std::mt19937_64& rng) {
    double sum = 0;
    for (size_t i = 0; i < 5000; ++i) {
      std::string w;
      const size_t len = 2 + rng() % 9;
      for (size_t k = 0; k < len; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
      if (i % 17 == 0) w[0] = static_cast<char>(w[0] - 32);
      if (i % 23 == 0) w += std::to_string(i);
      words_.push_back(std::move(w));
      sum += 1.0 / static_cast<double>(i + 1);
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }
  const std::string& word(size_t i) const { return words_[i]; }
  std::string text(std::mt19937_64& rng) const {
    std::string text;
    for (int k = 0; k < 120; ++k) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      const size_t i = static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
      text += words_[std::min(i, words_.size() - 1)];
      text += rng() % 11 == 0 ? ", " : " ";
    }
    return text;
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string file_bytes(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The saved file: its layout, and searches and a merge over it.
void disk_phase(const std::string& path, const std::vector<std::string>& queries) {
  const std::string f = file_bytes(path);
  if (f.size() < 112) return;
  const uint64_t docs = zr::load_u64(f.data() + 32), postings_off = zr::load_u64(f.data() + 72);
  const uint64_t dict_off = zr::load_u64(f.data() + 80);
  auto opened = zr::DiskBm25Cache::open(path, 1, 1);
  if (!opened.is_ok()) return;
  uint64_t postings = 0;
  const zr::DiskBm25Cache& cache = *opened.value();
  for (size_t i = 0; i < cache.term_count(); ++i) postings += cache.term_at(i)->df;
  std::printf("  file: version=%u bytes=%zu docs=%llu terms=%zu postings=%llu postings_bytes=%llu "
              "bytes_per_posting=%.2f dictionary_bytes=%llu\n",
              zr::load_u32(f.data() + 4), f.size(), static_cast<unsigned long long>(docs),
              cache.term_count(), static_cast<unsigned long long>(postings),
              static_cast<unsigned long long>(dict_off - postings_off),
              static_cast<double>(dict_off - postings_off) / static_cast<double>(postings),
              static_cast<unsigned long long>(f.size() - dict_off));

  auto disk = zr::Bm25TextIndex::with_tokenizer(std::make_unique<zr::ChineseTokenizer>());
  double t0 = cpu_ms();
  if (!disk->load_cache(path, 1, 1)) return;
  const double load_ms = ms_since(t0);
  auto five = [&](zr::Bm25TextIndex& index, double& first, double& best) {
    first = best = 1e300;
    for (int rep = 0; rep < 6; ++rep) {
      const double t = cpu_ms();
      for (const std::string& q : queries) index.search_filtered(q, 20, nullptr);
      (rep == 0 ? first : best) = std::min(rep == 0 ? first : best, ms_since(t));
    }
  };
  double bm_first, bm_best, gen_first, gen_best;
  five(*disk, bm_first, bm_best);
  const uint64_t block_max = disk->stats().block_max_searches;
  disk->index_event(UINT64_MAX - 1, zr::SpanKey{UINT64_MAX, 1}, "timeout retry 风险");
  five(*disk, gen_first, gen_best);
  std::printf("  loaded: load_ms=%.2f block_max_five_searches_ms first=%.2f best=%.2f (block-max %llu) "
              "with_memory_five_searches_ms first=%.2f best=%.2f\n",
              load_ms, bm_first, bm_best, static_cast<unsigned long long>(block_max), gen_first, gen_best);

  // Two copies of the file as two parts (every span in both) merged into one.
  const std::string copy = path + ".copy", merged = path + ".merged";
  if (FILE* out = std::fopen(copy.c_str(), "wb")) {
    std::fwrite(f.data(), 1, f.size(), out);
    std::fclose(out);
  }
  zr::Bm25PartInfo a, b, m;
  a.ident_a = b.ident_a = m.ident_a = 1;
  a.ident_b = b.ident_b = m.ident_b = 1;
  a.path = path;
  b.path = copy;
  m.path = merged;
  auto parts = zr::Bm25TextIndex::with_tokenizer(std::make_unique<zr::ChineseTokenizer>());
  if (!parts->load_parts({a, b})) return;
  t0 = cpu_ms();
  const double w0 = wall_ms();
  const bool ok = parts->merge_parts(0, 2, m).is_ok();
  std::printf("  merge_of_two_copies: cpu_ms=%.1f wall_ms=%.1f ok=%d merged_bytes=%zu\n", ms_since(t0),
              wall_ms() - w0, ok ? 1 : 0, file_bytes(merged).size());
  std::remove(copy.c_str());
  std::remove(merged.c_str());
}

void run(const char* kind, size_t spans, const char* save_path) {
  std::mt19937_64 rng(7);
  const Vocabulary vocab(rng);
  const bool mixed = std::string(kind) == "mixed";
  auto make = [&] { return mixed ? mixed_text(rng) : vocab.text(rng); };
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (size_t i = 0; i < spans; ++i) {
    texts.push_back(make());
    bytes += texts.back().size();
  }

  // Small runs are repeated: the fastest repetition is reported.
  const int reps = spans <= 10000 ? 5 : 1;
  const zr::ChineseTokenizer tokenizer;
  double tokenize_ms = 1e300;
  size_t tokens = 0;
  zr::TokenList list;
  for (int rep = 0; rep < reps; ++rep) {
    const double t0 = cpu_ms();
    tokens = 0;
    for (const std::string& text : texts) {
      list.clear();
      tokenizer.tokenize_into(text, list);
      tokens += list.size();
    }
    tokenize_ms = std::min(tokenize_ms, ms_since(t0));
  }

  std::unique_ptr<zr::Bm25TextIndex> index;
  double index_ms = 1e300;
  for (int rep = 0; rep < reps; ++rep) {
    index = zr::Bm25TextIndex::with_tokenizer(std::make_unique<zr::ChineseTokenizer>());
    const double t0 = cpu_ms();
    for (size_t i = 0; i < spans; ++i) {
      index->index_event(i + 1, zr::SpanKey{i / 8 + 1, i + 1}, texts[i]);
    }
    index_ms = std::min(index_ms, ms_since(t0));
  }
  std::vector<std::string> queries = {"timeout retry", "风险", "tool call error", "调用链路追踪",
                                      "refund policy customer"};
  if (!mixed) {
    queries = {vocab.word(0) + " " + vocab.word(1), vocab.word(3), vocab.word(10) + " " + vocab.word(200),
               vocab.word(2) + " " + vocab.word(40) + " " + vocab.word(900), vocab.word(4000)};
  }
  auto search_all = [&] {
    size_t hits = 0;
    for (const std::string& q : queries) hits += index->search_filtered(q, 20, nullptr).size();
    return hits;
  };
  double t0 = cpu_ms();
  const size_t hits = search_all();
  const double search_ms = ms_since(t0);
  t0 = cpu_ms();
  search_all();
  const double sorted_search_ms = ms_since(t0);

  // Further ingests of 500 spans, each followed by one search that has to
  // merge them into the sorted postings.
  constexpr int kRounds = 5;
  constexpr size_t kBatch = 500;
  double after_append_ms = 0, after_random_ms = 0, batch_index_ms = 0;
  uint64_t next_id = spans + 1;
  for (int round = 0; round < 2 * kRounds; ++round) {
    const bool random_keys = round % 2 == 1;
    std::vector<std::string> batch;
    for (size_t i = 0; i < kBatch; ++i) batch.push_back(make());
    t0 = cpu_ms();
    for (const std::string& text : batch) {
      const zr::SpanKey key = random_keys ? zr::SpanKey{rng() % (spans / 8 + 1), rng()}
                                          : zr::SpanKey{next_id / 8 + 1, next_id};
      index->index_event(next_id++, key, text);
    }
    batch_index_ms += ms_since(t0);
    t0 = cpu_ms();
    index->search_filtered(queries[round % 5], 20, nullptr);
    (random_keys ? after_random_ms : after_append_ms) += ms_since(t0);
  }

  std::printf("[%s] spans=%zu text_bytes=%zu tokens=%zu\n", kind, spans, bytes, tokens);
  std::printf("  tokenize_ms=%.2f tokenize_ns_per_token=%.1f\n", tokenize_ms, 1e6 * tokenize_ms / tokens);
  std::printf("  index_ms=%.2f index_ns_per_token=%.1f per_span_us=%.2f MB_per_s=%.1f\n", index_ms,
              1e6 * index_ms / tokens, 1000.0 * index_ms / spans, bytes / 1e3 / index_ms);
  std::printf("  batch_of_%zu_index_ms=%.2f\n", kBatch, batch_index_ms / (2 * kRounds));
  std::printf("  five_searches_ms=%.2f (first sorts all pending postings) then %.2f hits=%zu\n", search_ms,
              sorted_search_ms, hits);
  std::printf("  search_after_%zu_more_ms: keys_after_last=%.2f random_keys=%.2f\n", kBatch,
              after_append_ms / kRounds, after_random_ms / kRounds);
  if (save_path != nullptr) {
    t0 = cpu_ms();
    const zr::Status st = index->save_cache(save_path, 1, 1);
    std::printf("  save_ms=%.1f ok=%d\n", ms_since(t0), st.is_ok() ? 1 : 0);
    if (st.is_ok()) disk_phase(save_path, queries);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {1000, 100000};
  if (argc > 1) sizes = {static_cast<size_t>(std::strtoull(argv[1], nullptr, 10))};
  const char* save_path = argc > 2 && std::string(argv[2]) != "-" ? argv[2] : nullptr;
  std::vector<const char*> kinds = {"mixed", "vocab"};
  if (argc > 3) kinds = {argv[3]};

  const double t0 = cpu_ms();
  zr::Dict::full();
  std::printf("dictionary_build_ms=%.1f\n", ms_since(t0));
  for (size_t spans : sizes) {
    for (const char* kind : kinds) run(kind, spans, save_path);
  }
  return 0;
}
