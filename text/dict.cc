// Dict: an open-addressing hash table from word to frequency (and its
// logarithm, which segmentation needs for every candidate), the dictionary
// line loader and the lazily built full dictionary.
#include "text/dict.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/ids.h"
#include "text/jieba_dict.h"
#include "text/unicode.h"

namespace zr {
namespace {

// Keys are copied into chunks of this size. Any key over a quarter of a chunk gets its own
// allocation instead.
constexpr size_t kArenaChunk = 64 * 1024;

// Domain vocabulary added after the base list; words already in the base list
// keep their base frequency.
constexpr std::pair<std::string_view, uint64_t> kSupplementaryWords[] = {
    {"风控", 8000},   {"盗刷", 4000},   {"反欺诈", 2000}, {"洗钱", 2000},
    {"黑产", 1500},   {"拦截", 9000},   {"疑似", 7000},   {"可疑", 4000},
    {"风险", 30000},  {"额度", 3000},   {"会话", 5000},   {"超时", 4000},
    {"重试", 3000},   {"智能体", 2000}, {"大模型", 3000}, {"提示词", 1500},
    {"工具调用", 1500}, {"链路", 2000}, {"追踪", 3000},   {"埋点", 1500},
    {"可观测", 1000}, {"调用链", 1500},
};

// Byte offset just past the leading White_Space characters of `s`.
size_t skip_space(std::string_view s, size_t i) {
  // Decodes one character at a time so that multi-byte white space is skipped as well as ASCII.
  while (i < s.size()) {
    size_t len = 0;
    if (!unicode::is_white_space(unicode::decode_utf8(s, i, len))) break;
    i += len;
  }
  return i;
}

// Byte offset of the first White_Space character at or after `i`.
size_t skip_word(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t len = 0;
    if (unicode::is_white_space(unicode::decode_utf8(s, i, len))) break;
    i += len;
  }
  return i;
}

// To find the start of the last character, the trailing side steps back over UTF-8 continuation
// bytes (10xxxxxx). It stops if decoding from there does not end exactly at the string's end, or
// if the character is not white space.
std::string_view trim(std::string_view s) {
  s.remove_prefix(skip_space(s, 0));
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    const char32_t c = unicode::decode_utf8(s, start, len);
    if (start + len != s.size() || !unicode::is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

// A line is a word, then optional white space and a frequency; anything after the frequency is
// ignored. A missing or unparsable frequency counts as 1, and blank lines or lines starting with
// '#' add nothing.
void load_line(Dict& dict, std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return;
  const size_t word_end = skip_word(line, 0);
  const std::string_view word = line.substr(0, word_end);
  const size_t freq_begin = skip_space(line, word_end);
  const std::string_view freq_text = line.substr(freq_begin, skip_word(line, freq_begin) - freq_begin);
  dict.add(word, parse_u64_decimal(freq_text).value_or(1));
}

}  // namespace

// Linear probing: the low hash bits pick the first slot, and the stored high 32 bits reject most
// mismatches before `memcmp`. The search ends at an empty slot, which always exists because the
// load stays at or below 70%.
const Dict::Slot* Dict::find(std::string_view word, uint64_t h) const {
  if (slots_.empty() || word.empty()) return nullptr;
  const uint32_t hi = static_cast<uint32_t>(h >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.data == nullptr) return nullptr;
    if (s.hash_hi == hi && s.len == word.size() && std::memcmp(s.data, word.data(), s.len) == 0) {
      return &s;
    }
  }
}

Dict::Slot* Dict::find_or_insert(std::string_view word, bool& inserted) {
  // The table grows before an insert that would push the load above 70%. For example, with 1024
  // slots, `size_` 716 gives 717·10 = 7170 > 7168, so the table doubles to 2048. Slot counts stay
  // powers of two, which the mask relies on.
  if ((size_ + 1) * 10 > slots_.size() * 7) grow();
  const uint64_t h = hash(word);
  const uint32_t hi = static_cast<uint32_t>(h >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.data == nullptr) {
      // The word's bytes are copied into the arena, so the caller's string need not outlive the
      // dictionary.
      s.data = store_key(word);
      s.len = static_cast<uint32_t>(word.size());
      s.hash_hi = hi;
      ++size_;
      inserted = true;
      return &s;
    }
    if (s.hash_hi == hi && s.len == word.size() && std::memcmp(s.data, word.data(), s.len) == 0) {
      inserted = false;
      return &s;
    }
  }
}

void Dict::grow() { rehash(slots_.empty() ? 1024 : slots_.size() * 2); }

// Old keys are unique, so they are placed by hash alone with no equality check. The filter has 16
// two-bit entries per slot, packed 32 to a word. Its index is the top log2(entries) bits of the
// finished hash: 1024 slots give 16384 entries, 512 words and shift 50.
void Dict::rehash(size_t slot_count) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slot_count, Slot{});
  const size_t mask = slots_.size() - 1;
  // The candidate filter grows with the table and is rebuilt from its words.
  const size_t entries = slot_count * 16;
  filter_.assign(entries / 32, 0);
  filter_shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(entries));
  for (const Slot& s : old) {
    if (s.data == nullptr) continue;
    size_t i = hash(std::string_view(s.data, s.len)) & mask;
    while (slots_[i].data != nullptr) i = (i + 1) & mask;
    slots_[i] = s;
    mark_candidates(std::string_view(s.data, s.len));
  }
}

// Each prefix of two or more characters gets kMayExtend at the hash state reached after it, and
// the whole word also gets kMayBeWord. Bits are only ever ORed in, so a stored word's prefixes are
// never missed. One-character words mark nothing.
void Dict::mark_candidates(std::string_view word) {
  auto set = [this](uint64_t state, unsigned bits) {
    const uint64_t pair = finish_hash(state) >> filter_shift_;
    filter_[pair >> 5] |= static_cast<uint64_t>(bits) << ((pair & 31) * 2);
  };
  uint64_t state = kHashSeed;
  size_t chars = 0;
  for (size_t i = 0, len = 0; i < word.size(); i += len) {
    unicode::decode_utf8(word, i, len);
    state = hash_extend(state, word.substr(i, len));
    if (++chars >= 2) set(state, kMayExtend);
  }
  if (chars >= 2) set(state, kMayBeWord);
}

// Chunks are never freed or moved while the dictionary lives, so returned pointers stay valid.
// Keys carry no terminator; their length lives in the slot. Space left in a chunk that a key does
// not fit is abandoned.
const char* Dict::store_key(std::string_view word) {
  if (word.size() > kArenaChunk / 4) {
    arena_.push_back(std::make_unique<char[]>(word.size()));
    std::memcpy(arena_.back().get(), word.data(), word.size());
    return arena_.back().get();
  }
  if (arena_left_ < word.size()) {
    arena_.push_back(std::make_unique<char[]>(kArenaChunk));
    arena_pos_ = arena_.back().get();
    arena_left_ = kArenaChunk;
  }
  char* out = arena_pos_;
  std::memcpy(out, word.data(), word.size());
  arena_pos_ += word.size();
  arena_left_ -= word.size();
  return out;
}

void Dict::add(std::string_view word, uint64_t freq) {
  // Keys are stored with a 32-bit length; no real word comes near that.
  if (word.empty() || word.size() > UINT32_MAX) return;
  bool inserted = false;
  Slot* s = find_or_insert(word, inserted);
  if (inserted) mark_candidates(word);
  // Replacing a word's frequency first takes its old frequency out of the total, so `total_` stays
  // the sum of the current frequencies.
  if (!inserted) total_ -= s->freq;
  s->freq = freq;
  s->log_freq = std::log(static_cast<double>(freq));
  total_ += freq;
  // A total of 0 is treated as 1, so the logarithm is 0.
  log_total_ = std::log(static_cast<double>(total_ == 0 ? 1 : total_));
  const size_t chars = unicode::count_chars(word);
  if (chars > max_word_chars_) max_word_chars_ = chars;
  size_t len = 0;
  const char32_t first = unicode::decode_utf8(word, 0, len);
  // Only words that start with U+4E00..U+9FFF record a per-character length bound, capped at 255
  // to fit a byte. Like `max_word_chars_`, it never shrinks when a word is replaced.
  if (first >= 0x4E00 && first <= 0x9FFF) {
    uint8_t& m = cjk_max_chars_[first - 0x4E00];
    m = static_cast<uint8_t>(std::max<size_t>(m, std::min<size_t>(chars, 255)));
  }
}

// Keeps an existing frequency, which is how base-list words win over the supplementary list.
void Dict::add_absent(std::string_view word, uint64_t freq) {
  if (find(word) == nullptr) add(word, freq);
}

void Dict::extend_str(std::string_view text) {
  // Size the table for every line up front instead of growing step by step.
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  size_t want = slots_.empty() ? 1024 : slots_.size();
  while ((size_ + lines) * 10 > want * 7) want *= 2;
  if (want != slots_.size()) rehash(want);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const bool has_lf = nl != std::string_view::npos;
    if (!has_lf) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    load_line(*this, line);
    // Without a final newline, `nl` is the text size, so `pos` passes the end and the loop stops.
    pos = nl + 1;
  }
}

std::optional<uint64_t> Dict::freq(std::string_view word) const {
  const Slot* s = find(word);
  if (s == nullptr) return std::nullopt;
  return s->freq;
}

namespace {
// Set only after the full dictionary is built, so `full_is_built` can answer without triggering
// the build.
std::atomic<bool> full_built{false};
}  // namespace

bool Dict::full_is_built() { return full_built.load(std::memory_order_acquire); }

const std::shared_ptr<const Dict>& Dict::full() {
  // A function-local static is initialised exactly once; concurrent callers
  // block until the first one has finished building it.
  static const std::shared_ptr<const Dict> instance = [] {
    auto d = std::make_shared<Dict>();
    d->extend_str(jieba_base_dict_text());
    for (const auto& [word, freq] : kSupplementaryWords) d->add_absent(word, freq);
    // The release store pairs with the acquire load in `full_is_built`, so a caller that sees true
    // also sees the completed build.
    full_built.store(true, std::memory_order_release);
    return std::shared_ptr<const Dict>(std::move(d));
  }();
  return instance;
}

}  // namespace zr
