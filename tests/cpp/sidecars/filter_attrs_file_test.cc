// filter_attrs.dat: saving, opening, disk-backed queries, identity copies,
// the posting cache, the external sort, damaged files, and rows and posting
// groups that fail their checksums.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "util/file_util.h"
#include "sidecars/filter_attrs_disk.h"
#include "sidecars/filter_attrs_format.h"
#include "sidecars/filter_attrs_index.h"
#include "sidecars/filter_attrs_runs.h"
#include "sidecars/filter_attrs_writer.h"
#include "tests/cpp/sidecars/sidecar_test_util.h"
#include "tests/cpp/wal/count_patch.h"
#include "util/crc32.h"

namespace zr {
namespace {

using testing::EnvGuard;
using testing::posix_fs;
using testing::TempDir;

constexpr uint64_t kA = 17, kB = 4242;
constexpr int kTraces = 30;

// The opened file, or null when it was rejected.
std::unique_ptr<DiskFilterCache> open_disk(const std::string& path) {
  // DiskFilterCache::open yields a Result whose bool test is true only on success, so any
  // rejection by open, including a damaged file or a different identity pair, comes back as null.
  Result<std::unique_ptr<DiskFilterCache>> opened = DiskFilterCache::open(posix_fs(), path, kA, kB);
  return opened ? std::move(opened).value() : nullptr;
}

std::string slurp(const std::string& path) {
  // A failed read is recorded as a non-fatal expectation and gives an empty string, so the caller
  // keeps running and its byte comparison fails as well.
  Result<std::string> r = read_file(path);
  EXPECT_TRUE(r.is_ok()) << r.message();
  return r.is_ok() ? r.value() : std::string();
}

void spit(const std::string& path, const std::string& bytes) {
  // The old file is removed before writing, so a failed write leaves nothing at the path. The
  // ASSERT ends only this helper, not the calling test.
  std::filesystem::remove(path);
  ASSERT_TRUE(write_file_atomic(path, bytes).is_ok());
}

// Decodes little-endian: the byte at at+7 is the most significant. Bytes 5C 00 00 00 00 00 00 00
// read as 92. There is no bounds check, so at+8 must not pass the end.
uint64_t u64_at(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The four-byte form of u64_at, also little-endian. Bytes 04 00 00 00 read as 4.
uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The inverse of u64_at: the lowest byte goes first. It writes through operator[] without growing
// the string, so at+8 must already lie within it.
void put_u64_at(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Files of the directory other than `keep`.
std::vector<std::string> stray_files(const TempDir& dir, const std::string& keep) {
  std::vector<std::string> out;
  // The listing does not recurse. With keep set to "" no filename matches, so every entry comes
  // back, the saved file included.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

class FilterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed is fixed, so every test sees the same corpus and the same reference fold of it.
    corpus_ = testing::random_corpus(23, kTraces, 500);
    ref_ = testing::reference_fold(corpus_);
    path_ = dir_.file("filter_attrs.dat");
  }
  // An in-memory index of the corpus, with tight budgets so that some keys
  // are disabled in memory (the file must hold them all the same).
  FilterAttrsIndex built() {
    // The first budget caps postings over the whole index and the second caps a single key's set.
    // The check below makes sure these budgets really disabled a key; without one, the file tests
    // would never cover keys that memory dropped.
    FilterAttrsIndex index = FilterAttrsIndex::with_budgets(600, 40);
    for (const WalRecord& r : corpus_) EXPECT_TRUE(index.apply_record(r).is_ok());
    EXPECT_GT(index.disabled_count(), 0u);
    return index;
  }
  // For each of 300 seeded filters it checks four things: the exact candidates against the
  // brute-force reference, a posting superset, one random span's span_matches against membership
  // in the exact list, and the hint. The hint must be present exactly when the filter requests
  // postings, and it must never be below the exact count. An ASSERT here returns only from this
  // helper.
  void expect_exact(FilterAttrsIndex& index, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 300; ++i) {
      SearchFilter f = testing::random_filter(rng, kTraces);
      const std::vector<SpanKey> want = testing::ref_candidates(ref_, f, true);
      ASSERT_EQ(index.candidate_span_keys(f), want) << "filter #" << i;
      testing::expect_posting_superset(index, f, testing::ref_candidates(ref_, f, false));
      // The span is picked by rng() modulo the reference size, so ref_ must not be empty.
      const SpanKey probe = std::next(ref_.begin(), static_cast<long>(rng() % ref_.size()))->first;
      EXPECT_EQ(index.span_matches(probe.trace_id, probe.span_id, f),
                std::binary_search(want.begin(), want.end(), probe));
      std::optional<uint64_t> hint = index.candidate_materialization_key_hint(f);
      EXPECT_EQ(hint.has_value(), !requested_postings(f).empty());
      if (hint) {
        EXPECT_GE(*hint, want.size());
      }
    }
  }

  // dir_ is declared before path_, so it exists when SetUp builds path_ from it.
  TempDir dir_;
  std::string path_;
  std::vector<WalRecord> corpus_;
  std::map<SpanKey, testing::RefSpan> ref_;
};

TEST_F(FilterFileTest, DiskBackedIndexAnswersExactlyAndCountsTheFile) {
  FilterAttrsIndex mem = built();
  // Saving must leave only the file itself; any posting run or temporary file from the external
  // sort would show up in the list.
  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  EXPECT_EQ(stray_files(dir_, "filter_attrs.dat"), std::vector<std::string>{}) << "no run or tmp file is left";

  Result<FilterAttrsIndex> disk = FilterAttrsIndex::load_cache(posix_fs(), path_, kA, kB);
  ASSERT_TRUE(disk);
  EXPECT_TRUE(disk->disk_backed());
  EXPECT_EQ(disk->row_count(), ref_.size());
  // Memory disabled some keys, yet the loaded index reports none: the file holds a full posting
  // set for every key.
  EXPECT_EQ(disk->disabled_count(), 0u);
  uint64_t all_postings = 0;
  for (const auto& [key, span] : ref_) {
    // The expected total is every posting key of every row, recomputed from the in-memory rows
    // without any budget applied.
    all_postings += posting_keys_for_row(key.trace_id, *mem.find_row(key)).size();
  }
  EXPECT_EQ(disk->posting_count(), all_postings) << "the file keeps the keys the memory budgets disabled";
  expect_exact(*disk, 5);

  SearchFilter tenant_only;
  tenant_only.tenant_id = 1;
  // Not every corpus row carries tenant 1, so the shortcut must not claim the filter covers the
  // file.
  EXPECT_FALSE(disk->filter_matches_all(tenant_only));
}

// A record over a loaded file goes to the in-memory part: the file keeps
// serving every other row, and answers combine both exactly.
TEST_F(FilterFileTest, RecordsOverTheFileGoToTheMemoryPart) {
  FilterAttrsIndex mem = built();
  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  Result<FilterAttrsIndex> index = FilterAttrsIndex::load_cache(posix_fs(), path_, kA, kB);
  ASSERT_TRUE(index);
  WalRecord extra;
  extra.trace_id = 1001;
  extra.span_id = 77;
  extra.ts = 5;
  extra.fields.agent_name = "coder";
  extra.fields.attrs["mode"] = "\"a\"";
  // A span the file does not hold becomes a new in-memory row.
  ASSERT_TRUE(index->apply_record(extra).is_ok());
  // An event of a span the file holds copies its row into memory whole.
  WalRecord later = corpus_.front();
  later.ts += 1000;
  later.fields = SpanFields();
  later.fields.model = "moved";
  ASSERT_TRUE(index->apply_record(later).is_ok());
  EXPECT_TRUE(index->disk_backed());
  // The two in-memory rows are the new span and the copied row of the first corpus span.
  EXPECT_EQ(index->memory_rows(), 2u);
  corpus_.push_back(extra);
  corpus_.push_back(later);
  // The reference is folded again with both records appended, so it sees the moved span with its
  // merged fields.
  ref_ = testing::reference_fold(corpus_);
  EXPECT_EQ(index->row_count(), ref_.size() + 1) << "the file's copy of the moved span is masked, not removed";
  expect_exact(*index, 6);
  SearchFilter moved;
  moved.model = "moved";
  // Only the in-memory copy answers "moved". The file's older copy of the same span is hidden from
  // candidates.
  EXPECT_EQ(index->candidate_span_keys(moved), std::vector<SpanKey>{later.key()});
}

TEST_F(FilterFileTest, EmptyIndexSavesTheHeaderAlone) {
  FilterAttrsIndex empty;
  ASSERT_TRUE(empty.save_cache(posix_fs(), path_, kA, kB).is_ok());
  const std::string bytes = slurp(path_);
  // 92 bytes is the header alone. The four section offsets at 40, 48, 56 and 64 all point at 92,
  // the end of the header, because every section is empty.
  ASSERT_EQ(bytes.size(), 92u);
  EXPECT_EQ(bytes.substr(0, 4), "AFRZ");
  EXPECT_EQ(u32_at(bytes, 4), 4u);
  EXPECT_EQ(u64_at(bytes, 8), kA);
  EXPECT_EQ(u64_at(bytes, 16), kB);
  // These are the row count at 24 and the posting group count at 32.
  for (size_t at : {24, 32}) EXPECT_EQ(u64_at(bytes, at), 0u);
  for (size_t at : {40, 48, 56, 64}) EXPECT_EQ(u64_at(bytes, at), 92u);
  EXPECT_EQ(u64_at(bytes, 72), 0u);
  // Both directories are empty; the header's own checksum comes last.
  EXPECT_EQ(u32_at(bytes, 80), crc32(""));
  EXPECT_EQ(u32_at(bytes, 84), crc32(""));
  // The header checksum covers bytes 0 to 87, which include both directory checksums.
  EXPECT_EQ(u32_at(bytes, 88), crc32(bytes.substr(0, 88)));
  Result<FilterAttrsIndex> loaded = FilterAttrsIndex::load_cache(posix_fs(), path_, kA, kB);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->row_count(), 0u);
  EXPECT_TRUE(loaded->candidate_span_keys(SearchFilter{}).empty());
}

TEST_F(FilterFileTest, DamagedOrForeignFilesAreNotOpened) {
  ASSERT_TRUE(built().save_cache(posix_fs(), path_, kA, kB).is_ok());
  const std::string good = slurp(path_);
  // The row directory's offset is stored at header byte 48. Each directory entry takes 32 bytes:
  // trace id at 0, span id at 8, the row's offset at 16, and, by the cases below, its checksum at
  // 28.
  const uint64_t row_dir = u64_at(good, 48);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"one byte longer", [](std::string& s) { s.push_back('\0'); }},
      {"one byte shorter", [](std::string& s) { s.pop_back(); }},
      {"shorter than a header", [](std::string& s) { s.resize(91); }},
      {"magic", [](std::string& s) { s[0] ^= 1; }},
      {"version without checksums", [](std::string& s) { s[4] = 3; }},
      {"rows offset", [](std::string& s) { put_u64_at(s, 40, 93); }},
      {"one bit of the header", [](std::string& s) { s[27] ^= 0x08; }},
      {"one bit of a row directory key", [&](std::string& s) { s[row_dir + 32 * 3 + 2] ^= 0x01; }},
      {"one bit of a row's checksum", [&](std::string& s) { s[row_dir + 28] ^= 0x40; }},
      {"one bit of the posting directory", [](std::string& s) { s[s.size() - 30] ^= 0x02; }},
      {"row count", [](std::string& s) { put_u64_at(s, 24, u64_at(s, 24) + 1); }},
      {"group count", [](std::string& s) { put_u64_at(s, 32, u64_at(s, 32) - 1); }},
      {"row keys out of order", [&](std::string& s) { put_u64_at(s, row_dir + 32, 0); }},
      {"row past its section", [&](std::string& s) { put_u64_at(s, row_dir + 16, row_dir); }},
      {"posting count", [](std::string& s) {
         // The last directory entry ends with count u64, the disabled byte
         // and the group's checksum.
         put_u64_at(s, s.size() - 13, uint64_t{1} << 60);
       }},
  };
  // Each case damages a fresh copy of the good bytes. Every case must make the load fail, either
  // through a checksum or through a structural check.
  for (const Case& c : cases) {
    std::string bad = good;
    c.damage(bad);
    spit(path_, bad);
    EXPECT_FALSE(FilterAttrsIndex::load_cache(posix_fs(), path_, kA, kB)) << c.name;
  }
  // A checksum that does not match is reported with where it lies; a file of
  // another manifest is not damage.
  const struct {
    size_t flip_at;
    const char* what;
  } described[] = {{20, "header"}, {row_dir + 40, "row directory"}, {good.size() - 7, "posting directory"}};
  for (const auto& d : described) {
    std::string bad = good;
    bad[d.flip_at] ^= 0x01;
    spit(path_, bad);
    Result<FilterAttrsIndex> rejected = FilterAttrsIndex::load_cache(posix_fs(), path_, kA, kB);
    // A checksum mismatch is reported as kDataLoss, and the message names the path and the part
    // that failed.
    EXPECT_EQ(rejected.code(), StatusCode::kDataLoss);
    EXPECT_EQ(rejected.message(), path_ + ": " + d.what + " does not match its checksum");
  }
  spit(path_, good);
  Result<FilterAttrsIndex> foreign = FilterAttrsIndex::load_cache(posix_fs(), path_, kA + 1, kB);
  // A well-formed file with another identity is kInternal, not kDataLoss. Callers can therefore
  // tell a stale file from a damaged one.
  EXPECT_EQ(foreign.code(), StatusCode::kInternal);
  EXPECT_EQ(foreign.message(), path_ + ": describes another manifest");
  EXPECT_FALSE(FilterAttrsIndex::load_cache(posix_fs(), path_, kA + 1, kB)) << "other version";
  EXPECT_FALSE(FilterAttrsIndex::load_cache(posix_fs(), path_, kA, kB + 1)) << "other watermark";
  // The good bytes written back still load, which shows that each rejection above came from the
  // damage alone.
  EXPECT_TRUE(FilterAttrsIndex::load_cache(posix_fs(), path_, kA, kB));
  // A file that does not exist is kNotFound, not a load error of another kind.
  EXPECT_EQ(FilterAttrsIndex::load_cache(posix_fs(), dir_.file("missing.dat"), kA, kB).code(), StatusCode::kNotFound);
}

TEST_F(FilterFileTest, TinyRunBudgetSpillsManyRunsAndWritesTheSameFile) {
  FilterAttrsIndex mem = built();
  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  // The reference bytes come from a save that used the default run budget.
  const std::string one_run = slurp(path_);
  {
    EnvGuard env("ZR_FILTER_POSTING_RUN_BYTES", "1");
    PostingRunBuilder probe(posix_fs(), path_);
    // A budget of 1 is raised to 1024 bytes.
    EXPECT_EQ(probe.run_budget(), 1024u);
    for (const auto& [key, span] : ref_) {
      for (const PostingKey& pk : posting_keys_for_row(key.trace_id, *mem.find_row(key))) {
        ASSERT_TRUE(probe.push(pk.field, pk.value, key.trace_id, key.span_id).is_ok());
      }
    }
    // This probe only counts runs. It pushes every posting of every row through the same budget
    // that the save below will use.
    EXPECT_GT(probe.runs_written(), 20u) << "the same postings spill many runs";
    const std::string spilled = dir_.file("spilled.dat");
    ASSERT_TRUE(mem.save_cache(posix_fs(), spilled, kA, kB).is_ok());
    // Spilling into many runs must give the same bytes as the save that did not spill: run
    // boundaries never show in the file.
    EXPECT_EQ(slurp(spilled), one_run);
  }
  EnvGuard env("ZR_FILTER_POSTING_RUN_BYTES", "+4096");
  // A leading + is accepted. A value with a unit suffix falls back to the default budget.
  EXPECT_EQ(PostingRunBuilder(posix_fs(), path_).run_budget(), 4096u);
  EnvGuard junk("ZR_FILTER_POSTING_RUN_BYTES", "12kb");
  EXPECT_EQ(PostingRunBuilder(posix_fs(), path_).run_budget(), filter_format::kDefaultPostingRunBytes);
}

TEST_F(FilterFileTest, MergeCollapsesDuplicatesAcrossRunsAndCleansUp) {
  EnvGuard env("ZR_FILTER_POSTING_RUN_BYTES", "1024");
  std::vector<PostingWrite> groups;
  {
    PostingRunBuilder builder(posix_fs(), path_);
    ASSERT_TRUE(builder.push("model", "m", 1, 1).is_ok());
    for (uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(builder.push("agent_name", "a", 2, i).is_ok());
    // This duplicate is pushed after 40 other postings have passed the 1024-byte budget, so it
    // lands in a later run than the first copy.
    ASSERT_TRUE(builder.push("model", "m", 1, 1).is_ok());  // same entry, later run
    ASSERT_TRUE(builder.push("model", "m", 0, 9).is_ok());
    EXPECT_GE(builder.runs_written(), 1u);
    Result<std::unique_ptr<ExternalPostings>> merged = builder.finish();
    ASSERT_TRUE(merged.is_ok()) << merged.message();
    // The run files stay on disk while the merged stream is alive. No saved file exists in this
    // test, so every listed file is a run.
    EXPECT_GE(stray_files(dir_, "").size(), 2u) << "runs exist while the merge is open";
    for (;;) {
      Result<std::optional<PostingWrite>> g = merged.value()->next();
      ASSERT_TRUE(g.is_ok()) << g.message();
      if (!g.value()) break;
      groups.push_back(std::move(*g.value()));
    }
  }
  // Groups come out ordered by field and value, so agent_name precedes model. Inside a group the
  // keys are sorted and the repeated (1,1) appears once.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].field, "agent_name");
  EXPECT_EQ(groups[0].keys.size(), 40u);
  EXPECT_EQ(groups[1].field, "model");
  EXPECT_EQ(groups[1].keys, (std::vector<SpanKey>{{0, 9}, {1, 1}}));
  // The stream went out of scope with the block above, and by now its runs are gone.
  EXPECT_EQ(stray_files(dir_, ""), std::vector<std::string>{}) << "the merge deletes its runs";
}

TEST_F(FilterFileTest, TruncatedRunFailsTheSaveAndKeepsThePreviousFile) {
  FilterAttrsIndex mem = built();
  ASSERT_TRUE(mem.save_cache(posix_fs(), path_, kA, kB).is_ok());
  const std::string previous = slurp(path_);

  // This budget is large enough that all 20000 postings stay in one run, .run-0.
  EnvGuard env("ZR_FILTER_POSTING_RUN_BYTES", "100000000");
  PostingRunBuilder builder(posix_fs(), path_);
  for (uint64_t i = 0; i < 20000; ++i) ASSERT_TRUE(builder.push("model", "m", 1, i).is_ok());
  Result<std::unique_ptr<ExternalPostings>> merged = builder.finish();
  ASSERT_TRUE(merged.is_ok());
  const std::string run = builder.base_path() + ".run-0";
  // The run is cut after finish() returned, so the damage is met only while write_atomic pulls the
  // group's keys.
  ASSERT_EQ(::truncate(run.c_str(), 150000 + 7), 0) << "cut inside the group's keys, past the read buffer";

  std::vector<FilterRowRef> rows;
  Status st = DiskFilterCache::write_atomic(posix_fs(), path_, kA + 1, kB, rows, *merged.value());
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.message(), "truncated filter posting run");
  // The failed write leaves the earlier file byte for byte, and its temporary file is removed.
  EXPECT_EQ(slurp(path_), previous);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("filter_attrs.tmp")));
  Result<std::optional<PostingWrite>> after = merged.value()->next();
  ASSERT_TRUE(after.is_ok());
  // After reporting the error, the stream returns ok with no group rather than repeating the
  // error.
  EXPECT_FALSE(after.value()) << "after its error the stream ends";
}

// A merge feeds the writer and the posting collector a row at a time over
// several calls. Whether the postings stay in memory, or pass the run budget
// part way and go through sorted runs from there, the file is the one the
// complete posting groups give.
TEST_F(FilterFileTest, RowsFedOneAtATimeWriteTheFileOfTheirGroups) {
  FilterAttrsIndex mem = built();
  std::map<PostingKey, std::vector<SpanKey>> sets;
  std::vector<FilterRowRef> rows;
  for (const auto& [key, span] : ref_) {
    const FilterAttrs* row = mem.find_row(key);
    rows.push_back({key, row});
    for (const PostingKey& pk : posting_keys_for_row(key.trace_id, *row)) {
      // A span is appended only once per key even if its row yields that key twice. Rows come in
      // key order, so each set stays sorted.
      std::vector<SpanKey>& keys = sets[pk];
      if (keys.empty() || keys.back() != key) keys.push_back(key);
    }
  }
  struct Groups : PostingStream {
    std::vector<PostingWrite> groups;
    size_t next_group = 0;
    Result<std::optional<PostingWrite>> next() override {
      if (next_group == groups.size()) return std::optional<PostingWrite>();
      return std::optional<PostingWrite>(groups[next_group++]);
    }
  } all;
  // Every group is written as enabled, the last field of PostingWrite here, giving the reference
  // file that holds the complete sets.
  for (const auto& [pk, keys] : sets) all.groups.push_back(PostingWrite{pk.field, pk.value, keys, false});
  ASSERT_TRUE(DiskFilterCache::write_atomic(*FileSystem::posix(), path_, kA, kB, rows, all).is_ok());
  const std::string want = slurp(path_);

  const std::string fed = dir_.file("fed.dat");
  const struct {
    const char* name;
    const char* run_bytes;
    bool runs;
  } cases[] = {{"postings in memory", "100000000", false}, {"postings through runs from part way", "3000", true}};
  for (const auto& c : cases) {
    EnvGuard env("ZR_FILTER_POSTING_RUN_BYTES", c.run_bytes);
    {
      Result<std::unique_ptr<FilterFileWriter>> w = FilterFileWriter::create(*FileSystem::posix(), fed);
      ASSERT_TRUE(w.is_ok()) << w.message();
      PostingCollector postings(*FileSystem::posix(), fed);
      std::string enc;
      for (const FilterRowRef& r : rows) {
        enc.clear();
        r.row->encode(enc);
        ASSERT_TRUE(w.value()->add_row(r.key, enc).is_ok());
        ASSERT_TRUE(postings.add(r.key, *r.row).is_ok());
      }
      size_t runs = 0;
      // The run files are counted before finish(), while they still exist.
      for (const std::string& f : stray_files(dir_, "")) runs += f.find(".run-") != std::string::npos ? 1 : 0;
      EXPECT_EQ(runs > 0, c.runs) << c.name;
      Result<std::unique_ptr<PostingStream>> groups = postings.finish();
      ASSERT_TRUE(groups.is_ok()) << groups.message();
      ASSERT_TRUE(w.value()->finish(kA, kB, *groups.value()).is_ok()) << c.name;
    }
    EXPECT_EQ(slurp(fed), want) << c.name;
    std::vector<std::string> left = stray_files(dir_, "");
    std::sort(left.begin(), left.end());
    // Once the writer and the stream are gone, only the two saved files remain.
    EXPECT_EQ(left, (std::vector<std::string>{"fed.dat", "filter_attrs.dat"})) << c.name << ": no run or tmp file is left";
  }
}

TEST_F(FilterFileTest, WriterRejectsUnsortedRows) {
  FilterAttrs row;
  // The keys descend, (2,1) before (1,9), so the writer must refuse them before creating the file.
  std::vector<FilterRowRef> rows = {{SpanKey{2, 1}, &row}, {SpanKey{1, 9}, &row}};
  struct Empty : PostingStream {
    Result<std::optional<PostingWrite>> next() override { return std::optional<PostingWrite>(); }
  } none;
  Status st = DiskFilterCache::write_atomic(posix_fs(), path_, kA, kB, rows, none);
  EXPECT_EQ(st.message(), "filter rows are not strictly sorted");
  EXPECT_FALSE(std::filesystem::exists(path_));
  rows[1].key = SpanKey{2, 1};
  // Two rows with the same key are refused too: the order must be strictly increasing.
  EXPECT_FALSE(DiskFilterCache::write_atomic(posix_fs(), path_, kA, kB, rows, none).is_ok()) << "equal keys";
}

// A file whose directory marks a group disabled: lookups report Disabled and
// queries fall back to row checks.
TEST_F(FilterFileTest, DisabledGroupInFileFallsBackToRowChecks) {
  FilterAttrsIndex mem = built();
  struct Marking : PostingStream {
    std::vector<PostingWrite> groups;
    size_t next_group = 0;
    Result<std::optional<PostingWrite>> next() override {
      if (next_group == groups.size()) return std::optional<PostingWrite>();
      return std::optional<PostingWrite>(groups[next_group++]);
    }
  } stream;
  std::map<PostingKey, std::vector<SpanKey>> sets;
  std::vector<FilterRowRef> rows;
  for (const auto& [key, span] : ref_) {
    const FilterAttrs* row = mem.find_row(key);
    rows.push_back({key, row});
    // The sets here are not deduplicated the way they are in the test above.
    for (const PostingKey& pk : posting_keys_for_row(key.trace_id, *row)) sets[pk].push_back(key);
  }
  for (auto& [pk, keys] : sets) {
    // Every agent_name and tenant_id group is written with its disabled flag set. The other groups
    // stay enabled.
    const bool disabled = pk.field == "agent_name" || pk.field == "tenant_id";
    stream.groups.push_back(PostingWrite{pk.field, pk.value, keys, disabled});
  }
  ASSERT_TRUE(DiskFilterCache::write_atomic(posix_fs(), path_, kA, kB, rows, stream).is_ok());
  Result<FilterAttrsIndex> disk = FilterAttrsIndex::load_cache(posix_fs(), path_, kA, kB);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->disabled_count(), 6u);  // three agents, three tenants
  SearchFilter f;
  f.agent_name = "coder";
  // A disabled group gives the largest uint64 as its hint rather than a count.
  EXPECT_EQ(disk->candidate_materialization_key_hint(f), std::numeric_limits<uint64_t>::max());
  // Queries on the disabled fields must still be exact, through row checks.
  expect_exact(*disk, 8);
}

// Counts read from the header are checked against the file's length before
// anything is reserved for them; the header checksum is sealed again, so
// only the count rejects the file, with a reason naming it.
TEST_F(FilterFileTest, ImpossibleCountsAreRejectedWithAReason) {
  ASSERT_TRUE(built().save_cache(posix_fs(), path_, kA, kB).is_ok());
  const std::string good = slurp(path_);
  // The row count sits at header byte 24 and the group count at byte 32. The count UINT64_MAX
  // makes the directory size overflow. A count of 2^40 rows would need 32 times 2^40 bytes of
  // directory, far beyond the file.
  const testing::CountPatch cases[] = {
      {"a row count whose directory overflows", 24, UINT64_MAX, "overflow"},
      {"a row count beyond the file", 24, uint64_t{1} << 40, "do not tile"},
      {"a posting group count beyond the directory", 32, UINT64_MAX, "does not decode"},
  };
  for (const auto& c : cases) {
    std::string bad = testing::with_count(good, c);
    // The header checksum is written again over the patched bytes, so the count check rejects the
    // file before any checksum can.
    store_u32(&bad[filter_format::kOffHeaderCrc],
              crc32(std::string_view(bad).substr(0, filter_format::kOffHeaderCrc)));
    spit(path_, bad);
    Result<std::unique_ptr<DiskFilterCache>> opened = DiskFilterCache::open(posix_fs(), path_, kA, kB);
    ASSERT_FALSE(opened.is_ok()) << c.name;
    EXPECT_EQ(opened.message().rfind(path_ + ": ", 0), 0u) << opened.message();
    EXPECT_NE(opened.message().find(c.reason), std::string::npos) << c.name << ": " << opened.message();
  }
  spit(path_, good);
  // The good bytes written back open again, so each failure came from its count.
  EXPECT_TRUE(DiskFilterCache::open(posix_fs(), path_, kA, kB).is_ok());
}

TEST_F(FilterFileTest, PostingCacheBudgetFromEnvironment) {
  ASSERT_TRUE(built().save_cache(posix_fs(), path_, kA, kB).is_ok());
  const PostingKey key{"trace_id", std::to_string(ref_.begin()->first.trace_id)};
  {
    // A budget of 0 keeps nothing: each lookup decodes a fresh set, equal in content but at a new
    // address.
    EnvGuard env("ZR_FILTER_POSTINGS_CACHE_BYTES", "0");
    std::unique_ptr<DiskFilterCache> cache = open_disk(path_);
    ASSERT_TRUE(cache);
    PostingLookupResult first = cache->lookup(key);
    PostingLookupResult second = cache->lookup(key);
    ASSERT_EQ(first.state, PostingLookupResult::State::Found);
    EXPECT_EQ(*first.set, *second.set);
    EXPECT_NE(first.set, second.set) << "each lookup reads the file";
    EXPECT_EQ(cache->cached_sets(), 0u);
  }
  std::unique_ptr<DiskFilterCache> cache = open_disk(path_);
  ASSERT_TRUE(cache);
  PostingLookupResult first = cache->lookup(key);
  // With the default budget, the second lookup returns the same set object as the first.
  EXPECT_EQ(first.set, cache->lookup(key).set) << "the second lookup is served from the cache";
  EXPECT_EQ(cache->cached_sets(), 1u);
  // Cached bytes are charged at 24 for each element of the set's capacity, not its size.
  EXPECT_EQ(cache->cached_bytes(), 24 * first.set->capacity());
  // A value that has no group reads as Absent, not as an empty Found set.
  EXPECT_EQ(cache->lookup(PostingKey{"model", "no such model"}).state, PostingLookupResult::State::Absent);
}

TEST_F(FilterFileTest, PostingCacheEvictsWithinItsBudget) {
  ASSERT_TRUE(built().save_cache(posix_fs(), path_, kA, kB).is_ok());
  // At 24 bytes per element, 2000 bytes holds at most 83 cached elements across all cached sets.
  EnvGuard env("ZR_FILTER_POSTINGS_CACHE_BYTES", "2000");
  std::unique_ptr<DiskFilterCache> cache = open_disk(path_);
  ASSERT_TRUE(cache);
  for (int round = 0; round < 2; ++round) {
    for (const auto& [key, span] : ref_) {
      PostingLookupResult r = cache->lookup(PostingKey{"trace_id", std::to_string(key.trace_id)});
      ASSERT_EQ(r.state, PostingLookupResult::State::Found);
      // The budget holds after every lookup, not only at the end.
      EXPECT_LE(cache->cached_bytes(), 2000u);
    }
  }
  // Eviction keeps the cache under its budget without emptying it.
  EXPECT_GT(cache->cached_sets(), 0u);
}

TEST_F(FilterFileTest, PersistingALoadedFileRewritesOnlyTheIdentity) {
  ASSERT_TRUE(built().save_cache(posix_fs(), path_, kA, kB).is_ok());
  const std::string original = slurp(path_);
  Result<FilterAttrsIndex> disk = FilterAttrsIndex::load_cache(posix_fs(), path_, kA, kB);
  ASSERT_TRUE(disk);

  struct stat before, after;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(disk->save_cache(posix_fs(), path_, kA, kB).is_ok());
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // Saving to the path the index was loaded from, under the same identity, leaves the inode in
  // place, so no new file replaced it.
  EXPECT_EQ(before.st_ino, after.st_ino) << "same file, same identity: nothing written";

  ASSERT_TRUE(disk->save_cache(posix_fs(), path_, kA + 1, kB + 2).is_ok());
  const std::string copy = slurp(path_);
  ASSERT_EQ(copy.size(), original.size());
  // Only the identity and the header's checksum change.
  for (size_t i = 0; i < copy.size(); ++i) {
    // Bytes 8 to 23 hold the two identity values and bytes 88 to 91 the header checksum; every
    // other byte must match.
    if (i < 8 || (i >= 24 && i < 88) || i >= 92) {
      ASSERT_EQ(copy[i], original[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(u32_at(copy, 88), crc32(copy.substr(0, 88)));
  EXPECT_EQ(u64_at(copy, 8), kA + 1);
  EXPECT_EQ(u64_at(copy, 16), kB + 2);
  // The open cache still serves the file it opened.
  expect_exact(*disk, 9);
  EXPECT_TRUE(FilterAttrsIndex::load_cache(posix_fs(), path_, kA + 1, kB + 2));
  const std::string elsewhere = dir_.file("sub/other.dat");
  ASSERT_TRUE(disk->save_cache(posix_fs(), elsewhere, kA + 1, kB + 2).is_ok());
  // A save to another path gives the same bytes as the copy rewritten in place.
  EXPECT_EQ(slurp(elsewhere), copy);
}

// One flipped bit in a row or a posting group: the file still opens (they
// are not read at open), the read that meets the bit reports the damage and
// gives nothing, and other rows and groups read as before.
TEST_F(FilterFileTest, RowsAndGroupsFailingTheirChecksumsReportDamage) {
  ASSERT_TRUE(built().save_cache(posix_fs(), path_, kA, kB).is_ok());
  const std::string good = slurp(path_);
  const uint64_t row_dir = u64_at(good, 48);
  const SpanKey first = ref_.begin()->first;
  const SpanKey second = std::next(ref_.begin())->first;
  // The first directory entry is the smallest span key, so the file's rows follow the reference's
  // sorted order.
  ASSERT_EQ(SpanKey({u64_at(good, row_dir), u64_at(good, row_dir + 8)}), first);
  // The posting directory's first entry: field, value, then its offset.
  const uint64_t post_dir = u64_at(good, 64);
  // An entry holds a u32 field length, the field, a u32 value length, the value, and then the
  // group's u64 offset.
  const uint32_t field_len = u32_at(good, post_dir);
  const PostingKey first_group{good.substr(post_dir + 4, field_len),
                               good.substr(post_dir + 8 + field_len, u32_at(good, post_dir + 4 + field_len))};
  const uint64_t first_group_at = u64_at(good, post_dir + 8 + field_len + first_group.value.size());

  struct Case {
    const char* name;
    uint64_t flip_at;
    // Reads what the flipped bit lies in; true when that read gave nothing.
    std::function<bool(FilterAttrsIndex&)> read_damaged;
  } cases[] = {
      {"first row", u64_at(good, row_dir + 16) + 3,
       [&](FilterAttrsIndex& i) { return !i.span_matches(first.trace_id, first.span_id, SearchFilter{}); }},
      {"first row, met by a record of its span", u64_at(good, row_dir + 16) + 3,
       [&](FilterAttrsIndex& i) {
         WalRecord r;
         r.trace_id = first.trace_id;
         r.span_id = first.span_id;
         Status st = i.apply_record(r);
         EXPECT_NE(st.message().find("does not match its checksum"), std::string::npos) << st.message();
         return !st.is_ok() && i.disk_backed();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    // The damaged file must still load, because rows are not read at open.
    bad[c.flip_at] ^= 0x20;
    spit(path_, bad);
    Result<FilterAttrsIndex> index = FilterAttrsIndex::load_cache(posix_fs(), path_, kA, kB);
    ASSERT_TRUE(index);
    // A neighbouring row still reads. Damage is recorded only when a read meets the flipped byte.
    EXPECT_TRUE(index->span_matches(second.trace_id, second.span_id, SearchFilter{}));
    EXPECT_EQ(index->damage(), nullptr);
    EXPECT_TRUE(c.read_damaged(*index));
    ASSERT_NE(index->damage(), nullptr);
    EXPECT_NE(index->damage()->find("does not match its checksum"), std::string::npos) << *index->damage();
    // The damaged row is neither dropped nor counted twice.
    EXPECT_EQ(index->row_count(), ref_.size()) << "the index keeps serving its file";
  }

  // A posting group, looked up through the file's cache.
  using State = PostingLookupResult::State;
  spit(path_, good);
  std::unique_ptr<DiskFilterCache> cache = open_disk(path_);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->lookup(first_group).state, State::Found);
  std::string bad = good;
  // Byte 7 of the first group is flipped. The file opens, and damage stays unset until that group
  // is looked up.
  bad[first_group_at + 7] ^= 0x20;
  spit(path_, bad);
  cache = open_disk(path_);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->damage(), nullptr);
  // A group that fails its checksum reads as Absent, and the damage message names the group's
  // field.
  EXPECT_EQ(cache->lookup(first_group).state, State::Absent);
  ASSERT_NE(cache->damage(), nullptr);
  EXPECT_NE(cache->damage()->find("posting group " + first_group.field), std::string::npos) << *cache->damage();
  EXPECT_TRUE(cache->load_row(second)) << "rows still read";
}

}  // namespace
}  // namespace zr
