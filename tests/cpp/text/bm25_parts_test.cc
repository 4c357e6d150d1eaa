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

TEST_F(Bm25PartsTest, SaveOfPartsAndMemoryEqualsOneSnapshot) {
  const std::vector<Event> events = random_events(9, 600, 80);
  auto parts = space_index();
  auto whole = space_index();
  for (size_t i = 0; i < events.size(); ++i) {
    parts->index_event(events[i].id, events[i].key, events[i].text);
    whole->index_event(events[i].id, events[i].key, events[i].text);
    if (i % 150 == 149) ASSERT_TRUE(parts->write_memory_part(next_info()).is_ok());
  }
  const std::string a = (dir_ / "a.dat").string(), b = (dir_ / "b.dat").string();
  ASSERT_TRUE(parts->save_cache(a, 5, 6).is_ok());
  ASSERT_TRUE(whole->save_cache(b, 5, 6).is_ok());
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  const std::string ba((std::istreambuf_iterator<char>(fa)), {}), bb((std::istreambuf_iterator<char>(fb)), {});
  EXPECT_FALSE(ba.empty());
  EXPECT_EQ(ba, bb);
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
