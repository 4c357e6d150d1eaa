// The "bm25.dat" snapshot: byte layout, round trips, identity checks,
// corrupted and truncated files, posting blocks that fail their checksums,
// failed saves that keep the previous file, event-id de-duplication across
// the snapshot, the postings cache budget, and the dictionary decoded term
// by term on first look-up (two threads at once) yet checked whole at open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "text/bm25_disk_cache.h"
#include "text/bm25_disk_format.h"
#include "text/bm25_scoring.h"
#include "text/bm25_snapshot_writer.h"
#include "text/bm25_text_index.h"
#include "tests/cpp/text/text_test_util.h"
#include "tests/cpp/wal/count_patch.h"
#include "util/crc32.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using testing_util::SpaceTokenizer;

std::unique_ptr<Bm25TextIndex> space_index() {
  return Bm25TextIndex::with_tokenizer(std::make_unique<SpaceTokenizer>());
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

uint64_t le(const std::string& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void put_le(std::string& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Reads an unsigned LEB128 varint at `at`, advancing it.
uint64_t varint_at(const std::string& b, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint64_t byte = static_cast<unsigned char>(b.at(at++));
    v |= (byte & 0x7F) << shift;
    if (byte < 0x80) return v;
  }
}

// One dictionary entry as decoded by the test.
struct DictEntry {
  std::string term;
  uint64_t df;
  size_t at;  // offset of the entry in the file
  struct Block {
    uint64_t offset;  // implied: blocks follow each other from the postings offset
    uint64_t bytes;
    uint32_t count;
    float max_factor;
    uint64_t first, last;  // document ordinals
    uint32_t crc;
    size_t record_at;  // offset of the block record in the file
  };
  std::vector<Block> blocks;
};

std::vector<DictEntry> read_dictionary(const std::string& f) {
  std::vector<DictEntry> out;
  size_t at = le(f, 80, 8);
  uint64_t offset = le(f, 72, 8);
  for (uint64_t t = 0; t < le(f, 48, 8); ++t) {
    DictEntry e;
    e.at = at;
    const uint64_t len = varint_at(f, at);
    e.term = f.substr(at, len);
    at += len;
    e.df = varint_at(f, at);
    const uint64_t blocks = varint_at(f, at);
    for (uint64_t b = 0; b < blocks; ++b) {
      DictEntry::Block blk;
      blk.record_at = at;
      const uint64_t gap = varint_at(f, at);
      blk.first = b == 0 ? gap : e.blocks.back().last + gap;
      blk.last = blk.first + varint_at(f, at);
      blk.count = static_cast<uint32_t>(varint_at(f, at));
      blk.bytes = varint_at(f, at);
      const uint32_t bits = static_cast<uint32_t>(le(f, at, 4));
      std::memcpy(&blk.max_factor, &bits, 4);
      blk.crc = static_cast<uint32_t>(le(f, at + 4, 4));
      at += 8;
      blk.offset = offset;
      offset += blk.bytes;
      e.blocks.push_back(blk);
    }
    out.push_back(e);
  }
  return out;
}

// Seals a changed file again: every section checksum and then the header's,
// so that only the change itself can reject it.
std::string resealed(std::string b) {
  const size_t docs = le(b, 56, 8), events = le(b, 64, 8), postings = le(b, 72, 8), dict = le(b, 80, 8);
  if (events >= docs && events <= b.size()) put_le(b, 96, crc32(std::string_view(b).substr(docs, events - docs)), 4);
  if (postings >= events && postings <= b.size()) {
    put_le(b, 100, crc32(std::string_view(b).substr(events, postings - events)), 4);
  }
  if (dict <= b.size()) put_le(b, 104, crc32(std::string_view(b).substr(dict)), 4);
  put_le(b, 108, crc32(std::string_view(b).substr(0, 108)), 4);
  return b;
}

class Bm25DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zr_text_disk_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "bm25.dat").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Three spans, five events; "shared" in all, "rare" in one.
  static void fill(Bm25TextIndex& index) {
    index.index_event(100, {1, 1}, "shared alpha alpha");
    index.index_event(101, {1, 1}, "rare");
    index.index_event(102, {1, 2}, "shared beta");
    index.index_event(103, {2, 1}, "shared alpha beta gamma");
    index.mark_event(104);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(Bm25DiskTest, EmptyIndexWritesHeaderOnly) {
  auto index = space_index();
  ASSERT_TRUE(index->save_cache(path_, 5, 6).is_ok());
  const std::string f = slurp(path_);
  ASSERT_EQ(f.size(), 112u);
  EXPECT_EQ(f.substr(0, 4), "MBRZ");
  EXPECT_EQ(le(f, 4, 4), 6u);
  EXPECT_EQ(le(f, 8, 8), 5u);
  EXPECT_EQ(le(f, 16, 8), 6u);
  for (size_t off : {24, 32, 40, 48, 88}) EXPECT_EQ(le(f, off, 8), 0u) << off;
  for (size_t off : {56, 64, 72, 80}) EXPECT_EQ(le(f, off, 8), 112u) << off;
  // Empty sections, and the header's own checksum last.
  for (size_t off : {96, 100, 104}) EXPECT_EQ(le(f, off, 4), crc32("")) << off;
  EXPECT_EQ(le(f, 108, 4), crc32(f.substr(0, 108)));
  auto loaded = space_index();
  ASSERT_TRUE(loaded->load_cache(path_, 5, 6));
  EXPECT_TRUE(loaded->stats().has_disk);
  EXPECT_TRUE(loaded->search("anything", 5).empty());
}

TEST_F(Bm25DiskTest, LayoutOfSections) {
  auto index = space_index();
  fill(*index);
  ASSERT_TRUE(index->save_cache(path_, 1, 2).is_ok());
  const std::string f = slurp(path_);
  EXPECT_EQ(le(f, 24, 8), 10u);  // total tokens
  EXPECT_EQ(le(f, 32, 8), 3u);   // documents
  EXPECT_EQ(le(f, 40, 8), 5u);   // event ids, the marked one included
  EXPECT_EQ(le(f, 48, 8), 5u);   // terms
  EXPECT_EQ(le(f, 64, 8), 112u + 60);
  EXPECT_EQ(le(f, 72, 8), 112u + 60 + 40);
  EXPECT_EQ(le(f, 80, 8) + le(f, 88, 8), f.size());
  // Each section read at open carries its checksum in the header.
  EXPECT_EQ(le(f, 96, 4), crc32(f.substr(112, 60)));
  EXPECT_EQ(le(f, 100, 4), crc32(f.substr(172, 40)));
  EXPECT_EQ(le(f, 104, 4), crc32(f.substr(le(f, 80, 8))));
  EXPECT_EQ(le(f, 108, 4), crc32(f.substr(0, 108)));
  // Documents in key order with summed lengths.
  EXPECT_EQ(le(f, 112, 8), 1u);
  EXPECT_EQ(le(f, 120, 8), 1u);
  EXPECT_EQ(le(f, 128, 4), 4u);
  EXPECT_EQ(le(f, 112 + 40, 8), 2u);
  EXPECT_EQ(le(f, 112 + 40 + 16, 4), 4u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(le(f, 172 + 8 * i, 8), 100u + i);
  const auto dict = read_dictionary(f);
  std::vector<std::string> terms;
  for (const auto& e : dict) terms.push_back(e.term);
  EXPECT_EQ(terms, (std::vector<std::string>{"alpha", "beta", "gamma", "rare", "shared"}));
  const DictEntry& alpha = dict[0];
  ASSERT_EQ(alpha.blocks.size(), 1u);
  EXPECT_EQ(alpha.df, 2u);
  // Documents (1,1), (1,2), (2,1) are ordinals 0, 1, 2. "alpha" is in 0
  // (tf 2) and 2 (tf 1): one ordinal gap, then the two frequencies.
  EXPECT_EQ(alpha.blocks[0].offset, 212u);
  EXPECT_EQ(alpha.blocks[0].first, 0u);
  EXPECT_EQ(alpha.blocks[0].last, 2u);
  EXPECT_EQ(alpha.blocks[0].count, 2u);
  EXPECT_EQ(alpha.blocks[0].bytes, 3u);
  EXPECT_EQ(f.substr(212, 3), std::string("\x02\x02\x01", 3));
  EXPECT_EQ(alpha.blocks[0].crc, crc32(f.substr(212, 3)));
  // "shared" is in all three: gaps 1, 1 and three frequencies of 1.
  const DictEntry& shared = dict[4];
  EXPECT_EQ(shared.blocks[0].first, 0u);
  EXPECT_EQ(shared.blocks[0].last, 2u);
  EXPECT_EQ(f.substr(shared.blocks[0].offset, shared.blocks[0].bytes), std::string("\x01\x01\x01\x01\x01", 5));
  // Nine postings in 13 bytes; the blocks fill the section up to the dictionary.
  EXPECT_EQ(le(f, 80, 8), 212u + 13);
  EXPECT_EQ(shared.blocks[0].offset + shared.blocks[0].bytes, 212u + 13);
  // avgdl = 10 / 3; (1,1) has tf 2, length 4.
  const float avgdl = 10.0f / 3.0f;
  EXPECT_EQ(alpha.blocks[0].max_factor,
            std::max(bm25_factor(2u, 4u, avgdl), bm25_factor(1u, 4u, avgdl)));
}

TEST_F(Bm25DiskTest, BlocksOf128Postings) {
  auto index = space_index();
  for (uint64_t i = 0; i < 129; ++i) {
    index->index_text({7, i}, i < 128 ? "full over" : "over");
  }
  ASSERT_TRUE(index->save_cache(path_, 1, 1).is_ok());
  const auto dict = read_dictionary(slurp(path_));
  ASSERT_EQ(dict.size(), 2u);
  ASSERT_EQ(dict[0].term, "full");
  ASSERT_EQ(dict[0].blocks.size(), 1u);
  EXPECT_EQ(dict[0].blocks[0].count, 128u);
  ASSERT_EQ(dict[1].term, "over");
  ASSERT_EQ(dict[1].blocks.size(), 2u);
  EXPECT_EQ(dict[1].blocks[0].count, 128u);
  EXPECT_EQ(dict[1].blocks[1].count, 1u);
  // 127 gaps of 1 and 128 frequencies of 1 or 2, a byte each.
  EXPECT_EQ(dict[1].blocks[0].bytes, 127u + 128);
  EXPECT_EQ(dict[1].blocks[1].offset, dict[1].blocks[0].offset + 127 + 128);
  EXPECT_EQ(dict[1].blocks[0].last, 127u);
  EXPECT_EQ(dict[1].blocks[1].first, 128u);  // the document (7,128)
  EXPECT_EQ(dict[1].blocks[1].last, 128u);
  EXPECT_EQ(dict[1].blocks[1].bytes, 1u);
  auto loaded = space_index();
  ASSERT_TRUE(loaded->load_cache(path_, 1, 1));
  EXPECT_EQ(loaded->search_filtered("over", 200, nullptr), index->search_filtered("over", 200, nullptr));
  // The second block's first ordinal is a gap after the first block's last:
  // gaps that reach past the documents, or wrap around to an ordinal before
  // that last one, are refused. The dictionary ends the file, so it may
  // grow when its length in the header grows with it.
  const std::string good = slurp(path_);
  const size_t gap_at = dict[1].blocks[1].record_at;
  for (uint64_t gap : {uint64_t{2}, uint64_t{1} << 40, UINT64_MAX - 5}) {
    SCOPED_TRACE(gap);
    std::string bad = good.substr(0, gap_at);
    for (uint64_t v = gap; ; v >>= 7) {
      bad.push_back(static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
    bad += good.substr(gap_at + 1);
    put_le(bad, 88, le(bad, 88, 8) + bad.size() - good.size(), 8);
    spit(path_, resealed(bad));
    Result<std::unique_ptr<DiskBm25Cache>> opened = DiskBm25Cache::open(path_, 1, 1);
    ASSERT_FALSE(opened.is_ok());
    EXPECT_NE(opened.message().find("dictionary entry 1 has a block outside the documents"), std::string::npos)
        << opened.message();
  }
  EXPECT_EQ(loaded->search_filtered("full over", 200, nullptr),
            index->search_filtered("full over", 200, nullptr));
}

TEST_F(Bm25DiskTest, RoundTripIdentityAndEventIds) {
  auto index = space_index();
  fill(*index);
  const auto before = index->search_filtered("shared alpha rare", 10, nullptr);
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(index->save_cache(path_, 7, 8).is_ok());

  auto other = space_index();
  other->index_text({9, 9}, "shared");
  EXPECT_FALSE(other->load_cache(path_, 7, 9));  // other identity: untouched
  EXPECT_FALSE(other->load_cache(path_, 8, 8));
  EXPECT_FALSE(other->load_cache((dir_ / "missing.dat").string(), 7, 8));
  EXPECT_FALSE(other->stats().has_disk);
  EXPECT_EQ(other->search("shared", 10).size(), 1u);

  const uint64_t generation = other->stats().generation;
  ASSERT_TRUE(other->load_cache(path_, 7, 8));
  Bm25IndexStats s = other->stats();
  EXPECT_EQ(s.generation, generation + 1);
  EXPECT_EQ(s.documents, 3u);  // the in-memory span is gone
  EXPECT_EQ(s.total_tokens, 10u);
  EXPECT_EQ(other->search("shared alpha rare", 10), before);

  // Events in the snapshot are not indexed again, marked ones included.
  other->index_event(101, {1, 1}, "rare");
  other->index_event(104, {1, 1}, "rare");
  EXPECT_EQ(other->stats().total_tokens, 10u);
  other->index_event(105, {1, 1}, "rare");
  EXPECT_EQ(other->stats().total_tokens, 11u);

  // Saving a loaded, unchanged index reproduces the file byte for byte.
  auto reloaded = space_index();
  ASSERT_TRUE(reloaded->load_cache(path_, 7, 8));
  const std::string copy = (dir_ / "copy.dat").string();
  ASSERT_TRUE(reloaded->save_cache(copy, 7, 8).is_ok());
  EXPECT_EQ(slurp(copy), slurp(path_));

  reloaded->clear();
  EXPECT_FALSE(reloaded->stats().has_disk);
  EXPECT_TRUE(reloaded->search("shared", 10).empty());
}

TEST_F(Bm25DiskTest, DamagedFilesAreNotLoaded) {
  auto index = space_index();
  fill(*index);
  ASSERT_TRUE(index->save_cache(path_, 1, 2).is_ok());
  const std::string good = slurp(path_);
  const size_t dict_off = le(good, 80, 8);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated by one byte", good.substr(0, good.size() - 1)});
  cases.push_back({"one byte appended", good + "x"});
  cases.push_back({"shorter than a header", good.substr(0, 111)});
  auto patched = [&](size_t at, uint64_t v, int width) {
    std::string b = good;
    put_le(b, at, v, width);
    return b;
  };
  cases.push_back({"magic", patched(0, 0x5A52424E, 4)});
  cases.push_back({"version without checksums", patched(4, 4, 4)});
  cases.push_back({"event offset", patched(64, 113, 8)});
  cases.push_back({"document count", patched(32, 4, 8)});
  cases.push_back({"header checksum", patched(108, le(good, 108, 4) ^ 1, 4)});
  cases.push_back({"unsorted documents", patched(112 + 20, 0, 8)});  // (0,2) after (1,1)
  cases.push_back({"zero document length", patched(112 + 16, 0, 4)});
  cases.push_back({"one bit of a document key", patched(112 + 3, le(good, 112 + 3, 1) ^ 0x10, 1)});
  cases.push_back({"unsorted event ids", patched(172, 999, 8)});
  cases.push_back({"one bit of an event id", patched(172 + 9, le(good, 172 + 9, 1) ^ 0x10, 1)});
  cases.push_back({"one bit of the dictionary", patched(dict_off + 2, le(good, dict_off + 2, 1) ^ 0x01, 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path_, c.bytes);
    auto loaded = space_index();
    EXPECT_FALSE(loaded->load_cache(path_, 1, 2));
    EXPECT_FALSE(loaded->stats().has_disk);
  }
  // The same and more with every checksum sealed again, so that the check
  // of the content itself must reject the file, with its reason. The
  // dictionary's first entry is "alpha": length 5, the term, df 2, one block
  // (first ordinal 0, span 2, count 2, 3 bytes, max factor, checksum).
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } sealed[] = {
      {"version without checksums", patched(4, 4, 4), "unsupported version 4"},
      {"a later version", patched(4, 7, 4), "unsupported version 7"},
      {"document count", patched(32, 4, 8), "do not tile"},
      {"unsorted documents", patched(112 + 20, 0, 8), "document keys do not rise"},
      {"zero document length", patched(112 + 16, 0, 4), "has length 0"},
      {"unsorted event ids", patched(172, 999, 8), "event ids do not rise"},
      {"term length past the dictionary", patched(dict_off, 0x7F, 1), "dictionary entry 0 does not decode"},
      {"zero df", patched(dict_off + 6, 0, 1), "dictionary entry 0 has an impossible block count"},
      {"df unlike the blocks", patched(dict_off + 6, 3, 1), "document frequency unlike its blocks'"},
      {"zero block count", patched(dict_off + 7, 0, 1), "dictionary entry 0 has an impossible block count"},
      {"first ordinal past the documents", patched(dict_off + 8, 3, 1), "has a block outside the documents"},
      {"last ordinal past the documents", patched(dict_off + 9, 3, 1), "has a block outside the documents"},
      {"more postings than ordinals in the block", patched(dict_off + 9, 0, 1), "has a malformed block"},
      {"zero postings in a block", patched(dict_off + 10, 0, 1), "has a malformed block"},
      {"fewer bytes than postings need", patched(dict_off + 11, 2, 1), "has a malformed block"},
      {"blocks that overrun the postings", patched(dict_off + 11, 4, 1), "postings section"},
      {"non-finite max factor", patched(dict_off + 12, 0x7F800000, 4), "has a malformed block"},
      {"zero max factor", patched(dict_off + 12, 0, 4), "has a malformed block"},
      {"a repeated term", [&] {
         std::string b = good;
         return b.replace(read_dictionary(good)[3].at + 1, 4, "beta");  // "rare" named "beta"
       }(),
       "dictionary entry 3 repeats a term"},
  };
  for (const auto& c : sealed) {
    SCOPED_TRACE(c.name);
    spit(path_, resealed(c.bytes));
    Result<std::unique_ptr<DiskBm25Cache>> opened = DiskBm25Cache::open(path_, 1, 2);
    ASSERT_FALSE(opened.is_ok());
    EXPECT_NE(opened.message().find(c.reason), std::string::npos) << opened.message();
  }
  // A checksum that does not match is reported with where it lies; a file of
  // another manifest is not damage.
  const struct {
    size_t flip_at;
    const char* what;
  } described[] = {{12, "header"},
                   {112 + 5, "documents section"},
                   {172 + 5, "event ids section"},
                   {dict_off + 2, "dictionary"}};
  for (const auto& d : described) {
    std::string bad = good;
    bad[d.flip_at] ^= 0x01;
    spit(path_, bad);
    std::string damage;
    EXPECT_FALSE(space_index()->load_cache(path_, 1, 2, &damage));
    EXPECT_EQ(damage, path_ + ": " + d.what + " does not match its checksum");
  }
  spit(path_, good);
  std::string damage;
  EXPECT_FALSE(space_index()->load_cache(path_, 1, 3, &damage));
  EXPECT_EQ(damage, "");
  EXPECT_TRUE(space_index()->load_cache(path_, 1, 2));
}

// One flipped bit in a block of postings: the file opens (postings are not
// read at open), and every way of reading that block reports the damage,
// while blocks of other terms still read cleanly.
// Counts read from the header are checked against the file's length before
// anything is reserved for them; the header checksum is sealed again, so
// only the count rejects the file, with a reason naming it.
TEST_F(Bm25DiskTest, ImpossibleCountsAreRejectedWithAReason) {
  auto index = space_index();
  fill(*index);
  ASSERT_TRUE(index->save_cache(path_, 1, 2).is_ok());
  const std::string good = slurp(path_);
  const testing::CountPatch cases[] = {
      {"a document count whose section overflows", bm25_format::kOffDocCount, UINT64_MAX, "do not tile"},
      {"a document count beyond the file", bm25_format::kOffDocCount, uint64_t{1} << 40, "do not tile"},
      {"an event id count beyond the file", bm25_format::kOffEventCount, uint64_t{1} << 59, "do not tile"},
      {"a term count beyond the dictionary", bm25_format::kOffTermCount, UINT64_MAX, "does not decode"},
  };
  for (const auto& c : cases) {
    std::string bad = testing::with_count(good, c);
    store_u32(&bad[bm25_format::kOffHeaderCrc], crc32(std::string_view(bad).substr(0, bm25_format::kOffHeaderCrc)));
    spit(path_, bad);
    Result<std::unique_ptr<DiskBm25Cache>> opened = DiskBm25Cache::open(path_, 1, 2);
    ASSERT_FALSE(opened.is_ok()) << c.name;
    EXPECT_EQ(opened.message().rfind(path_ + ": ", 0), 0u) << opened.message();
    EXPECT_NE(opened.message().find(c.reason), std::string::npos) << c.name << ": " << opened.message();
  }
  spit(path_, good);
  EXPECT_TRUE(DiskBm25Cache::open(path_, 1, 2).is_ok());
}

TEST_F(Bm25DiskTest, PostingBlockFailingItsChecksumReportsDamage) {
  auto index = space_index();
  fill(*index);
  ASSERT_TRUE(index->save_cache(path_, 1, 2).is_ok());
  std::string damaged = slurp(path_);
  // "alpha" postings start at 212: one bit of its ordinal gap.
  damaged[212] = static_cast<char>(damaged[212] ^ 0x04);
  spit(path_, damaged);
  struct Case {
    const char* name;
    std::function<void(Bm25TextIndex&)> read;
  } cases[] = {
      {"block-max search of a loaded index", [](Bm25TextIndex& i) { i.search("alpha", 10); }},
      {"search over snapshot and memory",
       [](Bm25TextIndex& i) {
         i.index_text({5, 5}, "alpha");
         i.search_filtered("alpha beta", 10, nullptr);
       }},
      {"save", [this](Bm25TextIndex& i) { EXPECT_FALSE(i.save_cache((dir_ / "out.dat").string(), 1, 2).is_ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = space_index();
    ASSERT_TRUE(loaded->load_cache(path_, 1, 2));
    EXPECT_EQ(loaded->search("shared", 10).size(), 3u) << "other terms read cleanly";
    EXPECT_FALSE(loaded->damage());
    c.read(*loaded);
    ASSERT_TRUE(loaded->damage());
    EXPECT_NE(loaded->damage()->find("term 'alpha' does not match its checksum"), std::string::npos)
        << *loaded->damage();
    EXPECT_FALSE(fs::exists(dir_ / "out.dat")) << "a damaged snapshot is never saved";
    EXPECT_FALSE(fs::exists(dir_ / "out.tmp"));
  }
  // Results ranked from the damaged snapshot are not remembered.
  auto loaded = space_index();
  ASSERT_TRUE(loaded->load_cache(path_, 1, 2));
  loaded->search("alpha", 10);
  EXPECT_EQ(loaded->stats().cached_queries, 0u);
}

TEST_F(Bm25DiskTest, FailedSaveKeepsPreviousSnapshot) {
  auto index = space_index();
  fill(*index);
  ASSERT_TRUE(index->save_cache(path_, 1, 2).is_ok());
  const std::string before = slurp(path_);
  index->index_text({3, 3}, "more text");
  fs::create_directory(dir_ / "bm25.tmp");  // the temporary file cannot be created
  const Status st = index->save_cache(path_, 1, 3);
  EXPECT_FALSE(st.is_ok());
  EXPECT_NE(st.message().find("bm25.tmp"), std::string::npos) << st.message();
  EXPECT_EQ(slurp(path_), before);
  EXPECT_TRUE(space_index()->load_cache(path_, 1, 2));
  // Saving into a directory that does not exist yet creates it.
  const std::string nested = (dir_ / "a" / "b" / "bm25.dat").string();
  EXPECT_TRUE(index->save_cache(nested, 1, 3).is_ok());
  EXPECT_TRUE(space_index()->load_cache(nested, 1, 3));
}

TEST(Bm25SnapshotWriterTest, TempPath) {
  EXPECT_EQ(Bm25SnapshotWriter::temp_path_for("d/bm25.dat"), "d/bm25.tmp");
  EXPECT_EQ(Bm25SnapshotWriter::temp_path_for("bm25.dat"), "bm25.tmp");
  EXPECT_EQ(Bm25SnapshotWriter::temp_path_for("d.x/bm25"), "d.x/bm25.tmp");
  EXPECT_EQ(Bm25SnapshotWriter::temp_path_for("d/.hidden"), "d/.hidden.tmp");
}

TEST(Bm25SnapshotWriterTest, RejectsContentErrors) {
  const fs::path dir = fs::temp_directory_path() / ("zr_text_writer_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "bm25.dat").string();
  const std::vector<DocLen> docs = {{{1, 1}, 3}, {{1, 2}, 2}};
  // Enough documents that a posting or two counts as sparse and is looked
  // up by key instead of walked to.
  std::vector<DocLen> many;
  for (uint64_t i = 1; i <= 64; ++i) many.push_back(DocLen{{1, i}, static_cast<uint32_t>(i)});
  struct Case {
    std::vector<DocLen> docs;
    std::vector<EventId> events;
    PostingList postings;
    std::string message;
  };
  const Case cases[] = {
      {{{{1, 2}, 3}, {{1, 1}, 2}}, {}, {}, "BM25 documents are not strictly sorted"},
      {{{{1, 1}, 0}}, {}, {}, "BM25 documents are not strictly sorted"},
      {docs, {5, 5}, {}, "BM25 event ids are not strictly sorted"},
      {docs, {1}, {}, "BM25 token has no postings"},
      {docs, {1}, {{{1, 2}, 1}, {{1, 1}, 1}}, "BM25 postings are not strictly sorted"},
      {docs, {1}, {{{1, 1}, 0}}, "BM25 postings are not strictly sorted"},
      {docs, {1}, {{{9, 9}, 1}}, "BM25 postings are not strictly sorted"},
      {many, {1}, {{{1, 65}, 1}}, "BM25 postings are not strictly sorted"},
      {many, {1}, {{{1, 5}, 1}, {{1, 3}, 1}}, "BM25 postings are not strictly sorted"},
      {many, {1}, {{{1, 5}, 1}, {{2, 1}, 1}}, "BM25 postings are not strictly sorted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto w = Bm25SnapshotWriter::create(path);
    ASSERT_TRUE(w.is_ok());
    Status st = w.value()->begin(5, c.docs, c.events);
    if (st.is_ok()) st = w.value()->add_term("t", c.postings);
    EXPECT_EQ(st.message(), c.message);
    w.value().reset();
    EXPECT_FALSE(fs::exists(dir / "bm25.tmp"));
    EXPECT_FALSE(fs::exists(path));
  }
  // Postings a merge hands over by ordinal are checked alike.
  const struct {
    std::vector<OrdPosting> postings;
    std::string message;
  } by_ordinal[] = {
      {{}, "BM25 token has no postings"},
      {{{1, 1}, {0, 1}}, "BM25 postings are not strictly sorted"},
      {{{0, 1}, {0, 1}}, "BM25 postings are not strictly sorted"},
      {{{0, 0}}, "BM25 postings are not strictly sorted"},
      {{{0, 1}, {2, 1}}, "BM25 postings are not strictly sorted"},  // past the two documents
      {{{0, 1}, {1, UINT32_MAX}}, ""},
  };
  for (const auto& c : by_ordinal) {
    SCOPED_TRACE(c.message);
    auto w = Bm25SnapshotWriter::create(path);
    ASSERT_TRUE(w.is_ok());
    ASSERT_TRUE(w.value()->begin(5, docs, {1}).is_ok());
    const Status st = w.value()->add_term_ords("t", c.postings.data(), c.postings.size());
    EXPECT_EQ(st.message(), c.message);
    w.value().reset();
    EXPECT_FALSE(fs::exists(dir / "bm25.tmp"));
  }
  fs::remove_all(dir);
}

// Postings written by the writer read back exactly, whole or block by
// block, at the edges of the block size, of ordinal gaps and of term
// frequencies.
TEST(Bm25SnapshotWriterTest, PostingsReadBackExactly) {
  const fs::path dir = fs::temp_directory_path() / ("zr_text_roundtrip_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "part.dat").string();
  std::vector<DocLen> docs;
  for (uint64_t i = 0; i < 300000; ++i) docs.push_back(DocLen{{i / 1000, i}, static_cast<uint32_t>(1 + i % 7)});
  auto every = [&](size_t first, size_t n, size_t step, uint32_t tf) {
    PostingList out;
    for (size_t i = 0; i < n; ++i) out.push_back(Posting{docs[first + i * step].key, tf + static_cast<uint32_t>(i % 3)});
    return out;
  };
  struct Case {
    const char* name;
    PostingList postings;
  };
  const Case cases[] = {
      {"one posting", every(5, 1, 1, 1)},
      {"one posting on the last document, the largest tf", {{docs.back().key, UINT32_MAX}}},
      {"128 postings: one full block", every(0, 128, 1, 1)},
      {"129 postings: a block and one more", every(0, 129, 1, 1)},
      {"gaps of 149,999 ordinals", every(0, 3, 149999, 2)},
      {"the first and the last document", {{docs.front().key, 7}, {docs.back().key, UINT32_MAX - 1}}},
      {"257 postings 1000 apart with large tfs", every(17, 257, 1000, UINT32_MAX - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Bm25SnapshotWriter::create(path);
    ASSERT_TRUE(w.is_ok());
    ASSERT_TRUE(w.value()->begin(1000000, docs, {1}).is_ok());
    ASSERT_TRUE(w.value()->add_term("t", c.postings).is_ok());
    ASSERT_TRUE(w.value()->finish(3, 4).is_ok());
    auto opened = DiskBm25Cache::open(path, 3, 4);
    ASSERT_TRUE(opened.is_ok()) << opened.message();
    DiskBm25Cache& cache = *opened.value();
    Result<SharedPostings> whole = cache.read_term("t");
    ASSERT_TRUE(whole.is_ok()) << whole.message();
    EXPECT_EQ(*whole.value(), c.postings);
    const PostingRef* ref = cache.term("t");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->blocks.size(), (c.postings.size() + 127) / 128);
    size_t at = 0;
    for (size_t b = 0; b < ref->blocks.size(); ++b) {
      SharedOrdPostings block = cache.load_block("t", b);
      ASSERT_NE(block, nullptr);
      for (const OrdPosting& p : *block) {
        ASSERT_LT(at, c.postings.size());
        EXPECT_EQ(cache.doc(p.ord).key, c.postings[at].key);
        EXPECT_EQ(p.tf, c.postings[at].tf);
        ++at;
      }
    }
    EXPECT_EQ(at, c.postings.size());
  }
  fs::remove_all(dir);
}

// The postings budget is read once per process: run in a fresh one.
TEST_F(Bm25DiskTest, PostingsBudgetZeroReadsEveryTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto index = space_index();
  fill(*index);
  ASSERT_TRUE(index->save_cache(path_, 1, 2).is_ok());
  const std::string path = path_;
  const fs::path dir = dir_;
  // The child re-runs this test in a new process with its own directory and
  // removes it itself, since it exits before TearDown.
  auto child = [&path, &dir](const char* budget) {
    setenv("ZR_BM25_POSTINGS_CACHE_BYTES", budget, 1);
    auto loaded = space_index();
    if (!loaded->load_cache(path, 1, 2)) std::_Exit(2);
    for (int i = 0; i < 3; ++i) loaded->search_filtered("alpha", 10, nullptr);
    const Bm25IndexStats s = loaded->stats();
    const bool zero = std::string(budget) == "0";
    const bool ok = zero ? s.disk_file_reads == 3 && s.disk_cached_postings == 0
                         : s.disk_file_reads == 1 && s.disk_cached_postings == 1;
    fs::remove_all(dir);
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child("0"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child("x"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zr

namespace zr {
namespace {

// A file with many terms, some long enough for several blocks.
void fill_many_terms(Bm25TextIndex& index) {
  for (uint64_t d = 0; d < 300; ++d) {
    std::string text = "every";
    for (uint64_t t = d % 7; t < 900; t += 7) text += " w" + std::to_string(t);
    if (d % 2 == 0) text += " even";
    index.index_text({d / 10, d}, text);
  }
}

// What a term's block list says, for comparing two look-ups.
std::string describe(const PostingRef* ref) {
  if (ref == nullptr) return "absent";
  std::string out = std::to_string(ref->df) + ":";
  for (const DiskBlockMeta& m : ref->blocks) {
    out += " " + std::to_string(m.offset) + "/" + std::to_string(m.bytes) + "/" + std::to_string(m.count) + "/" +
           std::to_string(m.first) + "-" + std::to_string(m.last) + "/" + std::to_string(m.crc);
  }
  return out;
}

TEST_F(Bm25DiskTest, TermsLookedUpFromTwoThreadsDecodeOnceAndAlike) {
  auto index = space_index();
  fill_many_terms(*index);
  ASSERT_TRUE(index->save_cache(path_, 1, 1).is_ok());
  std::vector<DictEntry> dict = read_dictionary(slurp(path_));
  ASSERT_GT(dict.size(), 900u);

  auto opened = DiskBm25Cache::open(path_, 1, 1);
  ASSERT_TRUE(opened.is_ok()) << opened.message();
  const DiskBm25Cache& cache = *opened.value();
  ASSERT_EQ(cache.term_count(), dict.size());
  // Two threads look every term up at once, in opposite orders, so that
  // most first look-ups of a term race with the other thread's.
  std::vector<const PostingRef*> forward(dict.size()), backward(dict.size());
  std::thread other([&] {
    for (size_t i = dict.size(); i-- > 0;) backward[i] = cache.term(dict[i].term);
  });
  for (size_t i = 0; i < dict.size(); ++i) forward[i] = cache.term(dict[i].term);
  other.join();
  for (size_t i = 0; i < dict.size(); ++i) {
    SCOPED_TRACE(dict[i].term);
    ASSERT_NE(forward[i], nullptr);
    EXPECT_EQ(forward[i], backward[i]);  // decoded once, shared
    EXPECT_EQ(cache.term_name(i), dict[i].term);
    EXPECT_EQ(cache.term_at(i), forward[i]);
    std::string want = std::to_string(dict[i].df) + ":";
    for (const DictEntry::Block& b : dict[i].blocks) {
      want += " " + std::to_string(b.offset) + "/" + std::to_string(b.bytes) + "/" + std::to_string(b.count) + "/" +
              std::to_string(b.first) + "-" + std::to_string(b.last) + "/" + std::to_string(b.crc);
    }
    EXPECT_EQ(describe(forward[i]), want);
  }
  EXPECT_GT(cache.term("every")->blocks.size(), 2u);
  for (const char* absent : {"", "a", "evenly", "w9999", "zzz"}) EXPECT_EQ(cache.term(absent), nullptr) << absent;
}

TEST_F(Bm25DiskTest, TwoSearchesOnAFreshlyLoadedFileAnswerAsTheIndexInMemory) {
  auto index = space_index();
  fill_many_terms(*index);
  ASSERT_TRUE(index->save_cache(path_, 1, 1).is_ok());
  const std::vector<std::string> queries = {"every", "even w14", "w7 w21 w35", "w899", "every even w0", "missing"};
  std::vector<std::vector<Bm25Hit>> want;
  for (const std::string& q : queries) want.push_back(index->search_filtered(q, 20, nullptr));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto loaded = space_index();
    ASSERT_TRUE(loaded->load_cache(path_, 1, 1));
    std::vector<std::vector<Bm25Hit>> a(queries.size()), b(queries.size());
    std::thread other([&] {
      for (size_t q = queries.size(); q-- > 0;) b[q] = loaded->search_filtered(queries[q], 20, nullptr);
    });
    for (size_t q = 0; q < queries.size(); ++q) a[q] = loaded->search_filtered(queries[q], 20, nullptr);
    other.join();
    EXPECT_EQ(a, want);
    EXPECT_EQ(b, want);
  }
  EXPECT_FALSE(want[0].empty());
}

TEST_F(Bm25DiskTest, DictionaryIsCheckedWholeAtOpenThoughDecodedLazily) {
  auto index = space_index();
  fill_many_terms(*index);
  ASSERT_TRUE(index->save_cache(path_, 1, 1).is_ok());
  const std::string good = slurp(path_);
  const std::vector<DictEntry> dict = read_dictionary(good);
  const DictEntry& last = dict.back();  // a term no search below ever asks for
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  auto flipped = [&](size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  const std::string last_index = std::to_string(dict.size() - 1);
  const std::vector<Case> cases = {
      {"a bit of the last term's name", flipped(last.at + 1), "dictionary does not match its checksum"},
      {"a bit of the last block record", flipped(last.blocks.back().record_at + 2),
       "dictionary does not match its checksum"},
      {"the last entry's block count, resealed", [&] {
         std::string b = good;
         // Name length, name, df, then the block count: made 0.
         size_t at = last.at;
         const uint64_t len = varint_at(b, at);
         at += len;
         (void)varint_at(b, at);
         b[at] = 0;
         return resealed(b);
       }(),
       "has an impossible block count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path_, c.bytes);
    std::string damage;
    auto opened = DiskBm25Cache::open(path_, 1, 1, &damage);
    ASSERT_FALSE(opened.is_ok());
    EXPECT_NE(opened.message().find(c.reason), std::string::npos) << opened.message();
    if (std::string(c.reason).find("checksum") != std::string::npos) {
      EXPECT_NE(damage.find("dictionary"), std::string::npos);
    } else {
      EXPECT_NE(opened.message().find("dictionary entry " + last_index), std::string::npos) << opened.message();
    }
    // The text index does not load it, so its owner rebuilds.
    auto loaded = space_index();
    EXPECT_FALSE(loaded->load_cache(path_, 1, 1));
  }
}

}  // namespace
}  // namespace zr
