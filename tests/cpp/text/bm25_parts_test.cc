// The text index as part files plus an in-memory part: random events whose
// spans straddle many parts (later events add text to spans written long
// before), merges of consecutive parts and reloads of the part list must
// answer every search exactly as one whole-index build of the same events:
// the same hits, the same order and ties, and bit-identical scores.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>

#include "text/bm25_part_store.h"
#include "text/bm25_snapshot_writer.h"
#include "text/bm25_text_index.h"
#include "tests/cpp/text/text_test_util.h"
#include "tests/cpp/text/v5_file_writer.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using testing_util::SpaceTokenizer;

std::unique_ptr<Bm25TextIndex> space_index() {
  return Bm25TextIndex::with_tokenizer(std::make_unique<SpaceTokenizer>());
}

class Bm25PartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zr_text_parts_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Bm25PartInfo next_info() {
    Bm25PartInfo info;
    info.number = ++numbers_;
    info.ident_a = info.number;
    info.ident_b = 1000 + info.number;
    info.path = (dir_ / ("part-" + std::to_string(info.number) + ".dat")).string();
    return info;
  }

  fs::path dir_;
  uint64_t numbers_ = 0;
};

struct Event {
  EventId id;
  SpanKey key;
  std::string text;
};

// Words drawn with a skewed distribution, so that some terms are in most
// spans (long lists, many blocks) and some in a handful.
std::string random_text(std::mt19937_64& rng) {
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta",
                                 "iota", "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi"};
  std::uniform_int_distribution<int> len(1, 9);
  std::geometric_distribution<int> word(0.25);
  std::string out;
  for (int n = len(rng), i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back(' ');
    out += kWords[std::min(word(rng), 15)];
  }
  return out;
}

std::vector<Event> random_events(uint64_t seed, size_t count, size_t spans) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> span(0, spans - 1);
  std::vector<Event> events;
  for (size_t i = 0; i < count; ++i) {
    const size_t s = span(rng);
    // Several spans share a trace id, so ties order by the second key part.
    Event e{1000 + i, SpanKey{s % 7, s}, random_text(rng)};
    // Now and then an event arrives again (a replay): it must count once.
    if (i > 10 && rng() % 13 == 0) e = events[rng() % events.size()];
    events.push_back(e);
  }
  return events;
}

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {
      "alpha", "beta", "pi", "omicron", "alpha beta", "gamma delta eps", "pi xi nu", "alpha alpha",
      "missing", "missing alpha", "theta iota kappa lambda mu", "beta delta zeta theta"};
  return q;
}

bool same_hits(const std::vector<Bm25Hit>& a, const std::vector<Bm25Hit>& b, std::string& why) {
  if (a.size() != b.size()) {
    why = "size " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // Bit-identical scores, not merely close ones.
    if (!(a[i].key == b[i].key) || std::memcmp(&a[i].score, &b[i].score, sizeof(float)) != 0) {
      why = "hit " + std::to_string(i) + ": (" + std::to_string(a[i].key.trace_id) + "," +
            std::to_string(a[i].key.span_id) + ") " + std::to_string(a[i].score) + " vs (" +
            std::to_string(b[i].key.trace_id) + "," + std::to_string(b[i].key.span_id) + ") " +
            std::to_string(b[i].score);
      return false;
    }
  }
  return true;
}

// Every query, plain and filtered, at several limits.
void expect_same_answers(Bm25TextIndex& parts, Bm25TextIndex& whole, const std::string& when) {
  const SpanPredicate odd = [](const SpanKey& k) { return k.span_id % 2 == 1; };
  for (const std::string& q : queries()) {
    for (size_t limit : {1u, 3u, 10u, 1000u}) {
      std::string why;
      EXPECT_TRUE(same_hits(parts.search(q, limit), whole.search(q, limit), why))
          << when << " query '" << q << "' limit " << limit << ": " << why;
      EXPECT_TRUE(same_hits(parts.search_filtered(q, limit, odd), whole.search_filtered(q, limit, odd), why))
          << when << " filtered query '" << q << "' limit " << limit << ": " << why;
    }
  }
}

TEST_F(Bm25PartsTest, RandomPartsMergesAndReloadsAnswerLikeOneBuild) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    const std::vector<Event> events = random_events(seed, 1500, 220);
    std::mt19937_64 rng(seed * 77);
    auto parts = space_index();
    auto whole = space_index();
    size_t fed = 0;
    int writes = 0, merges = 0, reloads = 0;
    while (fed < events.size()) {
      const size_t step = 1 + rng() % 90;
      for (size_t i = 0; i < step && fed < events.size(); ++i, ++fed) {
        const Event& e = events[fed];
        // Some events carry no text: they are only marked.
        if (e.id % 11 == 0) {
          parts->mark_event(e.id);
          whole->mark_event(e.id);
        } else {
          parts->index_event(e.id, e.key, e.text);
          whole->index_event(e.id, e.key, e.text);
        }
      }
      if (fed == events.size()) break;  // the last events stay in memory
      ASSERT_TRUE(parts->write_memory_part(next_info()).is_ok());
      ++writes;
      std::vector<Bm25PartStats> stats = parts->part_stats();
      if (stats.size() >= 3 && rng() % 3 == 0) {
        const size_t count = 2 + rng() % (stats.size() - 1);
        const size_t first = rng() % (stats.size() - count + 1);
        ASSERT_TRUE(parts->merge_parts(first, count, next_info()).is_ok());
        ASSERT_EQ(parts->part_stats().size(), stats.size() - count + 1);
        ++merges;
      }
      if (rng() % 5 == 0) {
        std::vector<Bm25PartInfo> infos;
        for (const Bm25PartStats& s : parts->part_stats()) infos.push_back(s.info);
        auto reloaded = space_index();
        ASSERT_TRUE(reloaded->load_parts(infos));
        parts = std::move(reloaded);
        ++reloads;
      }
      if (writes % 4 == 0) expect_same_answers(*parts, *whole, "seed " + std::to_string(seed) + " step");
    }
    EXPECT_GT(merges, 0);
    EXPECT_GT(reloads, 0);
    EXPECT_FALSE(parts->memory_empty());
    expect_same_answers(*parts, *whole, "seed " + std::to_string(seed) + " end, memory part present");
    EXPECT_EQ(parts->stats().documents, whole->stats().documents);
    EXPECT_EQ(parts->stats().total_tokens, whole->stats().total_tokens);

    // Replayed events already in a part are recognised there.
    const Bm25IndexStats before = parts->stats();
    for (size_t i = 0; i < 200; ++i) parts->index_event(events[i].id, events[i].key, events[i].text + " extra");
    EXPECT_EQ(parts->stats().total_tokens, before.total_tokens);

    // Everything in parts, merged down to one: the block-max path answers.
    ASSERT_TRUE(parts->write_memory_part(next_info()).is_ok());
    const size_t n = parts->part_stats().size();
    if (n > 1) ASSERT_TRUE(parts->merge_parts(0, n, next_info()).is_ok());
    ASSERT_TRUE(parts->memory_empty());
    const uint64_t block_max_before = parts->stats().block_max_searches;
    expect_same_answers(*parts, *whole, "seed " + std::to_string(seed) + " one part");
    EXPECT_GT(parts->stats().block_max_searches, block_max_before);
  }
}

TEST_F(Bm25PartsTest, PartsWithoutSharedSpansUseTheirStoredBoundsExactly) {
  // Each span's events all land in one part, parts of unequal average
  // length: the stored block bounds, rescaled, serve every search.
  for (uint64_t seed : {21u, 22u, 23u}) {
    std::vector<Event> events = random_events(seed, 1400, 400);
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.key < b.key; });
    std::mt19937_64 rng(seed);
    auto parts = space_index();
    auto whole = space_index();
    for (size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      // Later parts get longer texts, so their average lengths differ.
      const std::string text = i > events.size() / 2 ? e.text + " " + e.text : e.text;
      parts->index_event(e.id, e.key, text);
      whole->index_event(e.id, e.key, text);
      const bool span_ends = i + 1 == events.size() || !(events[i + 1].key == e.key);
      if (span_ends && rng() % 40 == 0) ASSERT_TRUE(parts->write_memory_part(next_info()).is_ok());
    }
    ASSERT_TRUE(parts->write_memory_part(next_info()).is_ok());
    ASSERT_GT(parts->part_stats().size(), 4u);
    const uint64_t before = parts->stats().block_max_searches;
    expect_same_answers(*parts, *whole, "seed " + std::to_string(seed) + " disjoint parts");
    EXPECT_GT(parts->stats().block_max_searches, before + 20);
    // Reloaded, the parts are found disjoint again.
    std::vector<Bm25PartInfo> infos;
    for (const Bm25PartStats& st : parts->part_stats()) infos.push_back(st.info);
    auto reloaded = space_index();
    ASSERT_TRUE(reloaded->load_parts(infos));
    expect_same_answers(*reloaded, *whole, "seed " + std::to_string(seed) + " disjoint parts reloaded");
    EXPECT_GT(reloaded->stats().block_max_searches, 20u);
  }
}

// What a run of events leaves in an index, in the terms a file records;
// a replayed event counts once.
testing_util::V5Contents contents_of(const std::vector<Event>& events) {
  testing_util::V5Contents c;
  std::set<EventId> seen;
  std::map<SpanKey, uint32_t> lens;
  std::map<std::string, std::map<SpanKey, uint32_t>> tf;
  for (const Event& e : events) {
    if (!seen.insert(e.id).second) continue;
    const std::vector<std::string> words = testing_util::split_words(e.text);
    for (const std::string& w : words) ++tf[w][e.key];
    lens[e.key] += static_cast<uint32_t>(words.size());
    c.total_tokens += words.size();
  }
  c.events.assign(seen.begin(), seen.end());
  for (const auto& [key, len] : lens) c.docs.push_back(DocLen{key, len});
  for (const auto& [term, spans] : tf) {
    for (const auto& [key, n] : spans) c.terms[term].push_back(Posting{key, n});
  }
  return c;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

uint32_t file_version(const std::string& path) { return load_u32(file_bytes(path).data() + 4); }

// Files in the fixed-width layout of earlier releases open as parts or as the
// whole snapshot, alone or beside newer parts, in memory-backed and
// block-max searches, and merge into files of the compact layout, always
// answering as one whole-index build does.
TEST_F(Bm25PartsTest, FixedWidthFilesOfEarlierReleasesOpenMergeAndAnswerAlike) {
  const std::vector<Event> events = random_events(31, 1500, 260);
  const size_t split = events.size() / 2;
  const std::vector<Event> older(events.begin(), events.begin() + split), newer(events.begin() + split, events.end());
  auto whole = space_index(), older_whole = space_index();
  for (const Event& e : events) whole->index_event(e.id, e.key, e.text);
  for (const Event& e : older) older_whole->index_event(e.id, e.key, e.text);

  const Bm25PartInfo fixed = next_info();
  {
    std::ofstream out(fixed.path, std::ios::binary);
    out << testing_util::v5_file_bytes(contents_of(older), fixed.ident_a, fixed.ident_b);
  }
  ASSERT_EQ(file_version(fixed.path), 5u);

  // Alone: a disk-only index, answered by the block-max path.
  auto alone = space_index();
  ASSERT_TRUE(alone->load_parts({fixed}));
  EXPECT_EQ(alone->stats().documents, older_whole->stats().documents);
  EXPECT_EQ(alone->stats().total_tokens, older_whole->stats().total_tokens);
  expect_same_answers(*alone, *older_whole, "older file alone");
  EXPECT_GT(alone->stats().block_max_searches, 20u);
  // As the whole snapshot, with the newer events indexed in memory on top.
  auto snapshot = space_index();
  ASSERT_TRUE(snapshot->load_cache(fixed.path, fixed.ident_a, fixed.ident_b));
  for (const Event& e : newer) snapshot->index_event(e.id, e.key, e.text);
  expect_same_answers(*snapshot, *whole, "older snapshot and memory");
  // Its event ids still count: a replay adds nothing.
  const uint64_t tokens = snapshot->stats().total_tokens;
  snapshot->index_event(older[5].id, older[5].key, older[5].text);
  EXPECT_EQ(snapshot->stats().total_tokens, tokens);

  // Beside a newer part (spans straddle both), then merged into one file.
  // The newer part holds what the engine would have indexed on top of the
  // older file: replays of events the older file holds are not in it.
  std::set<EventId> older_ids;
  for (const Event& e : older) older_ids.insert(e.id);
  auto newer_index = space_index();
  for (const Event& e : newer) {
    if (older_ids.count(e.id) == 0) newer_index->index_event(e.id, e.key, e.text);
  }
  const Bm25PartInfo compact = next_info();
  ASSERT_TRUE(newer_index->write_memory_part(compact).is_ok());
  EXPECT_EQ(file_version(compact.path), 6u);
  auto mixed = space_index();
  ASSERT_TRUE(mixed->load_parts({fixed, compact}));
  expect_same_answers(*mixed, *whole, "older and newer parts");
  const Bm25PartInfo merged = next_info();
  ASSERT_TRUE(mixed->merge_parts(0, 2, merged).is_ok());
  EXPECT_EQ(file_version(merged.path), 6u);
  expect_same_answers(*mixed, *whole, "merged");
  auto reloaded = space_index();
  ASSERT_TRUE(reloaded->load_parts({merged}));
  expect_same_answers(*reloaded, *whole, "merged and reloaded");

  // The same content in the compact layout: a fraction of the bytes.
  const std::string again = (dir_ / "again.dat").string();
  ASSERT_TRUE(alone->save_cache(again, 1, 2).is_ok());
  const std::string old_bytes = file_bytes(fixed.path), new_bytes = file_bytes(again);
  auto postings_bytes = [](const std::string& f) { return load_u64(f.data() + 80) - load_u64(f.data() + 72); };
  uint64_t postings = 0;
  for (const auto& [term, list] : contents_of(older).terms) postings += list.size();
  EXPECT_EQ(postings_bytes(old_bytes), 20 * postings);
  EXPECT_LT(postings_bytes(new_bytes), 3 * postings) << postings << " postings";
  EXPECT_LT(new_bytes.size() * 2, old_bytes.size());
}

// A block of an older file that fails its checksum, or whose keys are not
// documents of the file, is refused with its reason when read.
TEST_F(Bm25PartsTest, FixedWidthBlocksAreCheckedWhenRead) {
  const std::vector<Event> events = random_events(32, 300, 40);
  const testing_util::V5Contents c = contents_of(events);
  const std::string good = testing_util::v5_file_bytes(c, 1, 2);
  const std::string path = (dir_ / "old.dat").string();
  const uint64_t postings = load_u64(good.data() + 72);
  // The first term's first posting: key (8 + 8 bytes), then tf.
  const std::string first_term = c.terms.begin()->first;
  struct Case {
    const char* name;
    size_t at;
    uint64_t value;
    int width;
    bool reseal_block;
    const char* reason;
  } cases[] = {
      {"one bit of a key", postings + 3, static_cast<uint8_t>(good[postings + 3] ^ 0x20), 1, false,
       "does not match its checksum"},
      {"a key that is no document", postings + 8, 999999, 8, true, "a posting that is not a later document"},
      {"a term frequency of 0", postings + 16, 0, 4, true, "a term frequency of 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string bad = good;
    for (int i = 0; i < k.width; ++i) bad[k.at + i] = static_cast<char>(k.value >> (8 * i));
    if (k.reseal_block) {
      // The block's checksum is the last field of the first block record:
      // the dictionary's checksum and the header's are sealed again too.
      const uint64_t dict = load_u64(bad.data() + 80);
      const size_t record = dict + 4 + first_term.size() + 16;
      const uint32_t count = load_u32(bad.data() + record + 8);
      store_u32(&bad[record + 48], crc32(std::string_view(bad).substr(postings, count * 20)));
      store_u32(&bad[104], crc32(std::string_view(bad).substr(dict)));
      store_u32(&bad[108], crc32(std::string_view(bad).substr(0, 108)));
    }
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bad;
    }
    Result<std::unique_ptr<DiskBm25Cache>> opened = DiskBm25Cache::open(path, 1, 2);
    ASSERT_TRUE(opened.is_ok()) << opened.message();
    Result<SharedPostings> read = opened.value()->read_term(first_term);
    ASSERT_FALSE(read.is_ok());
    EXPECT_NE(read.message().find(k.reason), std::string::npos) << read.message();
    EXPECT_EQ(opened.value()->load_block(first_term, 0), nullptr);
    EXPECT_EQ(opened.value()->load_postings(first_term), nullptr);
    // Other terms read cleanly.
    EXPECT_NE(opened.value()->load_postings(std::prev(c.terms.end())->first), nullptr);
  }
}

// Saves and merges write, term by term, from the in-memory part by key or
// from the parts alone by ordinal: either way the file is byte for byte the
// one a whole-index build writes.
TEST_F(Bm25PartsTest, SaveOfPartsAndMemoryEqualsOneSnapshot) {
  const std::vector<Event> events = random_events(9, 600, 80);
  const struct {
    const char* name;
    size_t every;  // a part written after every this many events
  } cases[] = {{"parts only", 150}, {"parts and memory", 140}};
  auto whole = space_index();
  for (const Event& e : events) whole->index_event(e.id, e.key, e.text);
  const std::string b = (dir_ / "b.dat").string();
  ASSERT_TRUE(whole->save_cache(b, 5, 6).is_ok());
  const std::string bb = file_bytes(b);
  ASSERT_FALSE(bb.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = space_index();
    for (size_t i = 0; i < events.size(); ++i) {
      parts->index_event(events[i].id, events[i].key, events[i].text);
      if (i % c.every == c.every - 1) ASSERT_TRUE(parts->write_memory_part(next_info()).is_ok());
    }
    EXPECT_EQ(parts->memory_empty(), events.size() % c.every == 0);
    const std::string a = (dir_ / "a.dat").string();
    ASSERT_TRUE(parts->save_cache(a, 5, 6).is_ok());
    EXPECT_EQ(file_bytes(a), bb);
    // Everything in parts, merged into one.
    if (!parts->memory_empty()) ASSERT_TRUE(parts->write_memory_part(next_info()).is_ok());
    Bm25PartInfo merged = next_info();
    merged.ident_a = 5;
    merged.ident_b = 6;
    ASSERT_TRUE(parts->merge_parts(0, parts->part_stats().size(), merged).is_ok());
    EXPECT_EQ(file_bytes(merged.path), bb);
  }
}

// The process's file system with the text index's calls counted and its
// reads failing on demand.
class CountingFileSystem : public PosixFileSystem {
 public:
  Result<ScopedFd> open(const std::string& path, OpenMode mode) override {
    ++opens;
    return PosixFileSystem::open(path, mode);
  }
  Result<size_t> pread(int fd, char* out, size_t len, uint64_t offset, const std::string& path) override {
    ++reads;
    if (fail_reads) return Status::error("read " + path + ": injected failure");
    return PosixFileSystem::pread(fd, out, len, offset, path);
  }
  Status pwrite(int fd, std::string_view bytes, uint64_t offset, const std::string& path) override {
    ++writes;
    return PosixFileSystem::pwrite(fd, bytes, offset, path);
  }
  int opens = 0, reads = 0, writes = 0;
  bool fail_reads = false;
};

// Part files are written, opened and read through the file system the
// index is given; a read that fails there is neither damage nor a crash,
// and the next search that can read answers in full again.
TEST_F(Bm25PartsTest, PartFilesGoThroughTheGivenFileSystem) {
  CountingFileSystem fs;
  auto index = std::make_unique<Bm25TextIndex>(std::make_unique<SpaceTokenizer>(), &fs);
  auto whole = space_index();
  const std::vector<Event> events = random_events(41, 400, 60);
  for (size_t i = 0; i < events.size(); ++i) {
    index->index_event(events[i].id, events[i].key, events[i].text);
    whole->index_event(events[i].id, events[i].key, events[i].text);
    if (i == 199) ASSERT_TRUE(index->write_memory_part(next_info()).is_ok());
  }
  ASSERT_TRUE(index->write_memory_part(next_info()).is_ok());
  EXPECT_GT(fs.writes, 0);
  EXPECT_EQ(fs.opens, 4);  // each part created, then opened to read back
  ASSERT_TRUE(index->merge_parts(0, 2, next_info()).is_ok());
  EXPECT_EQ(fs.opens, 6);
  const int reads = fs.reads;
  expect_same_answers(*index, *whole, "through the given file system");
  EXPECT_GT(fs.reads, reads);

  std::vector<Bm25PartInfo> infos;
  for (const Bm25PartStats& st : index->part_stats()) infos.push_back(st.info);
  fs.fail_reads = true;
  auto reopened = std::make_unique<Bm25TextIndex>(std::make_unique<SpaceTokenizer>(), &fs);
  std::string damage;
  EXPECT_FALSE(reopened->load_parts(infos, &damage));
  EXPECT_EQ(damage, "");
  fs.fail_reads = false;
  ASSERT_TRUE(reopened->load_parts(infos));
  fs.fail_reads = true;
  reopened->search_filtered("alpha beta", 10, nullptr);
  reopened->index_text({99, 99}, "alpha");  // memory on top: the general path
  reopened->search_filtered("alpha beta", 10, nullptr);
  EXPECT_FALSE(reopened->damage());
  fs.fail_reads = false;
  whole->index_text({99, 99}, "alpha");
  expect_same_answers(*reopened, *whole, "after failed reads");
}

TEST_F(Bm25PartsTest, FailedWritesAndStaleMergesChangeNothing) {
  auto index = space_index();
  index->index_event(1, SpanKey{1, 1}, "alpha beta");
  index->index_event(2, SpanKey{1, 2}, "alpha");
  const std::vector<Bm25Hit> before = index->search("alpha beta", 10);
  Bm25PartInfo bad = next_info();
  bad.path = (dir_ / "missing_dir_file" / "x").string();
  fs::create_directories(dir_ / "missing_dir_file");
  fs::permissions(dir_ / "missing_dir_file", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_FALSE(index->write_memory_part(bad).is_ok());
    EXPECT_FALSE(index->memory_empty());
    EXPECT_TRUE(index->part_stats().empty());
  }
  fs::permissions(dir_ / "missing_dir_file", fs::perms::owner_all);
  std::string why;
  EXPECT_TRUE(same_hits(index->search("alpha beta", 10), before, why)) << why;
  // Merging parts that are not there is refused.
  EXPECT_FALSE(index->merge_parts(0, 2, next_info()).is_ok());
  ASSERT_TRUE(index->write_memory_part(next_info()).is_ok());
  EXPECT_FALSE(index->merge_parts(0, 2, next_info()).is_ok());
  EXPECT_TRUE(same_hits(index->search("alpha beta", 10), before, why)) << why;
  // A part whose file is damaged does not load; the state stays as it was.
  std::vector<Bm25PartInfo> infos;
  for (const Bm25PartStats& s : index->part_stats()) infos.push_back(s.info);
  ASSERT_EQ(infos.size(), 1u);
  {
    std::fstream f(infos[0].path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(120);
    f.put('\x7f');
  }
  auto other = space_index();
  other->index_event(9, SpanKey{2, 2}, "gamma");
  std::string damage;
  EXPECT_FALSE(other->load_parts(infos, &damage));
  EXPECT_FALSE(damage.empty());
  EXPECT_EQ(other->search("gamma", 10).size(), 1u);
  // A part opened with another identity does not load either.
  infos[0].ident_a += 1;
  EXPECT_FALSE(other->load_parts(infos));
}

}  // namespace
}  // namespace zr

namespace zr {
namespace {

// A merge done a few postings per step, while events keep arriving and new
// parts are written beside it: every answer between two steps is the
// whole-index one (searches use the inputs until the merged part is put in
// place), the merged part equals a merge done in one go, and a merge whose
// inputs went away (the index was reloaded) installs nothing.
TEST_F(Bm25PartsTest, MergeInStepsAnswersLikeOneBuildThroughout) {
  const std::vector<Event> events = random_events(77, 900, 120);
  auto parts = space_index();
  auto whole = space_index();
  size_t at = 0;
  auto feed = [&](size_t n) {
    for (size_t end = std::min(events.size(), at + n); at < end; ++at) {
      parts->index_event(events[at].id, events[at].key, events[at].text);
      whole->index_event(events[at].id, events[at].key, events[at].text);
    }
  };
  for (int i = 0; i < 4; ++i) {
    feed(150);
    ASSERT_TRUE(parts->write_memory_part(next_info()).is_ok());
  }
  const Bm25PartInfo info = next_info();
  auto job = parts->start_merge(0, 4, info);
  ASSERT_TRUE(job.is_ok()) << job.message();
  const std::string tmp = Bm25SnapshotWriter::temp_path_for(info.path);
  int steps = 0;
  std::optional<Bm25PartStats> done;
  while (!done) {
    auto step = parts->step_merge(**job, info, 40);
    ASSERT_TRUE(step.is_ok()) << step.message();
    done = *step;
    ++steps;
    if (!done) {
      EXPECT_TRUE(fs::exists(tmp));
      EXPECT_FALSE(fs::exists(info.path)) << "published before it was complete";
      EXPECT_EQ(parts->part_stats().size(), 4u + (steps > 3 ? 1u : 0u));
    }
    if (steps % 5 == 0) expect_same_answers(*parts, *whole, "step " + std::to_string(steps));
    if (steps == 3) {  // a newer part written while the merge runs
      feed(100);
      ASSERT_TRUE(parts->write_memory_part(next_info()).is_ok());
    }
    if (steps % 7 == 0) feed(10);  // and events arriving in memory
  }
  EXPECT_GT(steps, 10) << "the budget did not bound the steps";
  EXPECT_FALSE(fs::exists(tmp));
  ASSERT_EQ(parts->part_stats().size(), 2u);
  EXPECT_EQ(parts->part_stats()[0].info.path, info.path);
  expect_same_answers(*parts, *whole, "after the merge");

  // The same inputs merged in one go give the same file.
  {
    auto again = space_index();
    std::vector<Bm25PartInfo> infos;
    size_t i = 0;
    for (const auto& e : events) {
      if (i++ == 600) break;
      again->index_event(e.id, e.key, e.text);
      if (i % 150 == 0) {
        ASSERT_TRUE(again->write_memory_part(next_info()).is_ok());
      }
    }
    Bm25PartInfo one = next_info();
    one.ident_a = info.ident_a;
    one.ident_b = info.ident_b;
    ASSERT_TRUE(again->merge_parts(0, 4, one).is_ok());
    std::ifstream a(info.path, std::ios::binary), b(one.path, std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {}));
  }

  // Inputs replaced meanwhile: the merge installs nothing, and a merge
  // dropped unfinished removes its temporary file.
  feed(200);
  ASSERT_TRUE(parts->write_memory_part(next_info()).is_ok());
  std::vector<Bm25PartInfo> infos;
  for (const Bm25PartStats& s : parts->part_stats()) infos.push_back(s.info);
  ASSERT_GE(infos.size(), 2u);
  const Bm25PartInfo stale = next_info();
  auto stale_job = parts->start_merge(0, 2, stale);
  ASSERT_TRUE(stale_job.is_ok());
  ASSERT_TRUE(parts->step_merge(**stale_job, stale, 1).is_ok());
  ASSERT_TRUE(parts->load_parts(infos));
  EXPECT_FALSE(parts->step_merge(**stale_job, stale, UINT64_MAX).is_ok());
  EXPECT_EQ(parts->part_stats().size(), infos.size());
  auto dropped_info = next_info();
  {
    auto dropped = parts->start_merge(0, 2, dropped_info);
    ASSERT_TRUE(dropped.is_ok());
    ASSERT_TRUE(parts->step_merge(**dropped, dropped_info, 1).is_ok());
    EXPECT_TRUE(fs::exists(Bm25SnapshotWriter::temp_path_for(dropped_info.path)));
  }
  EXPECT_FALSE(fs::exists(Bm25SnapshotWriter::temp_path_for(dropped_info.path)));
  EXPECT_FALSE(fs::exists(dropped_info.path));
}

// A part store's merge keeps pace with ingest: given the events indexed
// since its last step, a step does that share of the merge's work (four
// times the inputs' work per event) even when its own budget is smaller, so
// a merge of four parts ends before a fifth part's worth of events has come
// in, in steps still bounded by what each call indexed.
TEST_F(Bm25PartsTest, PartStoreMergesKeepPaceWithTheEventsIndexed) {
  const std::vector<Event> events = random_events(91, 1200, 300);
  const struct {
    const char* name;
    uint64_t events_per_step;  // as if each write call indexed this many
    int min_steps, max_steps;
  } cases[] = {
      {"no events: the budget alone, a term a step", 0, 17, 17},
      {"a part's worth over 10 calls", 30, 2, 11},
      {"a part's worth in one call", 300, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / std::to_string(c.events_per_step);
    auto index = space_index();
    Bm25PartStore store(dir.string(), "");
    std::vector<uint64_t> segments;
    // Four parts of 300 events and 16 terms, one size tier: the fourth save
    // starts a merge.
    for (int p = 0; p < 4; ++p) {
      for (size_t i = 300 * p; i < 300 * (p + 1); ++i) index->index_event(events[i].id, events[i].key, events[i].text);
      segments.push_back(static_cast<uint64_t>(p + 1));
      ASSERT_TRUE(store.persist(*index, p + 1, 300 * (p + 1), segments).is_ok());
    }
    ASSERT_TRUE(store.merging());
    int steps = 0;
    while (store.merging()) {
      ++steps;
      const bool ended = store.advance_merge(*index, 1, c.events_per_step);
      EXPECT_EQ(ended, !store.merging());
      ASSERT_LE(steps, c.max_steps);
    }
    EXPECT_GE(steps, c.min_steps);
    ASSERT_EQ(index->part_stats().size(), 1u) << "the merged part took the place of the four";
    std::set<EventId> ids;
    for (const Event& e : events) ids.insert(e.id);
    EXPECT_EQ(index->part_stats()[0].events, ids.size());
  }
}

}  // namespace
}  // namespace zr
