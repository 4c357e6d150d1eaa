// Read models kept as parts: the catalog's checks, and filter and rollup
// indexes split over many parts (spans straddling them, merges of parts that
// are not the newest, a reload from the catalog) answering exactly like one
// index built from every record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "util/bytes.h"
#include "util/crc32.h"
#include "util/file_util.h"
#include "sidecars/filter_attrs_index.h"
#include "sidecars/model_parts.h"
#include "sidecars/trace_rollup_index.h"
#include "tests/cpp/sidecars/sidecar_test_util.h"

namespace zr {
namespace {

using testing::posix_fs;
using testing::TempDir;

ModelPartCatalog sample_catalog() {
  ModelPartCatalog c;
  c.next_number = 30;
  c.covered_lsn = 300;
  c.segment_signature = 0xABCDEF;
  // A merge's part carries a higher number than the newer part after it.
  c.parts = {{22, 1, 200, 50}, {21, 201, 250, 10}, {29, 251, 300, 7}};
  return c;
}

TEST(ModelPartCatalog, RoundTripsAndRejectsWhatDoesNotLineUp) {
  const ModelPartCatalog c = sample_catalog();
  // `ASSERT_TRUE(back)` tests the Result for success, as the later `EXPECT_FALSE` calls on decode
  // results do.
  Result<ModelPartCatalog> back = model_parts::decode_catalog(model_parts::encode_catalog(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // Each rejection says why, and only a checksum mismatch counts as damage.
  struct Case {
    const char* name;
    void (*change)(ModelPartCatalog&);
    const char* reason;
  } cases[] = {
      {"a gap between ranges", [](ModelPartCatalog& x) { x.parts[1].first_lsn = 202; },
       "catalog.dat: part 21 does not follow the part before it"},
      {"a repeated number", [](ModelPartCatalog& x) { x.parts[2].number = 22; }, "catalog.dat: part 22 is listed twice"},
      {"a number not below the next", [](ModelPartCatalog& x) { x.parts[2].number = 30; },
       "catalog.dat: part 30 is numbered past the next number"},
      {"coverage past the newest part", [](ModelPartCatalog& x) { x.covered_lsn = 301; },
       "catalog.dat: the last part does not end at the covered LSN"},
  };
  // Each case breaks one content rule and is still encoded with a valid checksum. Decoding must
  // therefore fail with kInternal, not kDataLoss, and give the exact message.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ModelPartCatalog bad = sample_catalog();
    k.change(bad);
    Result<ModelPartCatalog> rejected = model_parts::decode_catalog(model_parts::encode_catalog(bad));
    EXPECT_EQ(rejected.code(), StatusCode::kInternal);
    EXPECT_EQ(rejected.message(), k.reason);
  }

  std::string bytes = model_parts::encode_catalog(c);
  // Flipping one bit anywhere, from the first byte to the last trailer byte, must be caught as
  // damage by the checksum.
  for (size_t at : {size_t{0}, size_t{9}, size_t{45}, bytes.size() - 1}) {
    std::string flipped = bytes;
    flipped[at] ^= 0x04;
    Result<ModelPartCatalog> damaged = model_parts::decode_catalog(flipped);
    EXPECT_EQ(damaged.code(), StatusCode::kDataLoss) << at;
    EXPECT_EQ(damaged.message(), "catalog.dat: the file does not match its checksum") << at;
  }
  EXPECT_FALSE(model_parts::decode_catalog(bytes.substr(0, bytes.size() - 1)));
  // Eight bytes fall below the minimum of a header plus a checksum, so the length check rejects
  // them before any checksum is computed.
  EXPECT_EQ(model_parts::decode_catalog(bytes.substr(0, 8)).message(),
            "catalog.dat: shorter than a header and a checksum");
}

TEST(ModelPartCatalog, LoadSaysWhyThereIsNoCatalog) {
  TempDir dir;
  Result<ModelPartCatalog> none = model_parts::load_catalog(posix_fs(), dir.path());
  EXPECT_EQ(none.code(), StatusCode::kNotFound);
  // A missing catalog is kNotFound, unlike damage (kDataLoss) or bad content (kInternal).
  EXPECT_EQ(none.message(), "catalog.dat missing");
  ASSERT_TRUE(model_parts::save_catalog(posix_fs(), dir.path(), sample_catalog()).is_ok());
  Result<ModelPartCatalog> loaded = model_parts::load_catalog(posix_fs(), dir.path());
  ASSERT_TRUE(loaded.is_ok()) << loaded.message();
  EXPECT_EQ(*loaded, sample_catalog());
  std::string bytes = read_file(model_parts::catalog_path(dir.path())).value();
  bytes[4] = 9;  // another version, checksum made to match
  // Drops the old 4-byte CRC and appends a fresh one over the changed bytes, so only the version
  // number can cause the rejection.
  bytes.resize(bytes.size() - 4);
  put_u32(bytes, crc32(bytes));
  ASSERT_TRUE(write_file_atomic(model_parts::catalog_path(dir.path()), bytes).is_ok());
  EXPECT_EQ(model_parts::load_catalog(posix_fs(), dir.path()).message(), "catalog.dat: unsupported version 9");
}

// The inputs must be listed consecutively and in catalog order. {22, 21} sit at positions 0 and 1,
// so the merged part takes their place and next_number becomes 31 + 1 = 32.
TEST(ModelPartCatalog, AMergeReplacesExactlyItsConsecutiveInputs) {
  const ModelPartCatalog c = sample_catalog();
  const ModelPartInfo merged{31, 1, 250, 60};
  std::optional<ModelPartCatalog> next = model_parts::with_merged(c, {22, 21}, merged);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->parts, (std::vector<ModelPartInfo>{merged, c.parts[2]}));
  EXPECT_EQ(next->next_number, 32u);
  EXPECT_EQ(next->covered_lsn, c.covered_lsn);
  EXPECT_TRUE(model_parts::decode_catalog(model_parts::encode_catalog(*next)));
  // {21, 22} is the wrong order, {22, 29} skips part 21, {29, 40} and {40} name a part that is not
  // listed, and {} names none. Each case yields no catalog.
  const std::vector<std::vector<uint64_t>> not_there = {{21, 22}, {22, 29}, {29, 40}, {40}, {}};
  for (const std::vector<uint64_t>& inputs : not_there) EXPECT_FALSE(model_parts::with_merged(c, inputs, merged));
}

TEST(ModelPartCatalog, KeyFilesRoundTripAndDamageIsFound) {
  TempDir dir;
  ModelPartKeys keys;
  keys.keys = {{1, 2}, {1, 3}, {7, 1}};
  keys.shadows = {{1, 3}};
  ASSERT_TRUE(model_parts::save_keys(posix_fs(), dir.path(), 4, keys).is_ok());
  Result<ModelPartKeys> back = model_parts::load_keys(posix_fs(), dir.path(), 4);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->keys, keys.keys);
  EXPECT_EQ(back->shadows, keys.shadows);
  const std::string path = model_parts::keys_path(dir.path(), 4);
  std::string bytes = read_file(path).value();
  // One flipped byte in the saved keys file must surface as kDataLoss with the file's name in the
  // message.
  bytes[30] ^= 0x01;
  ASSERT_TRUE(write_file_atomic(path, bytes).is_ok());
  Result<ModelPartKeys> damaged = model_parts::load_keys(posix_fs(), dir.path(), 4);
  EXPECT_EQ(damaged.code(), StatusCode::kDataLoss);
  EXPECT_EQ(damaged.message(), "part-4.keys: the file does not match its checksum");
  // Part 5 was never saved, so its keys file is reported missing by name.
  EXPECT_EQ(model_parts::load_keys(posix_fs(), dir.path(), 5).message(), "part-5.keys missing");
}

// Files no catalog names go, but not the temporary file of the merge in
// progress, which is written over several calls and named once complete.
TEST(ModelPartCatalog, RemovingUnlistedFilesSparesTheMergeInProgress) {
  const std::vector<std::string> files = {"part-1.dat", "part-1.keys", "part-2.dat", "part-2.keys",
                                          "part-3.tmp", "part-4.tmp",  "catalog.dat"};
  const struct {
    const char* name;
    uint64_t merging;
    std::vector<std::string> left;
  } cases[] = {
      {"no merge", 0, {"catalog.dat", "part-1.dat", "part-1.keys"}},
      {"merging into part 3", 3, {"catalog.dat", "part-1.dat", "part-1.keys", "part-3.tmp"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Every file holds the same one-byte content; only the names matter to remove_unlisted.
    for (const std::string& f : files) ASSERT_TRUE(write_file_atomic(dir.file(f), "x").is_ok());
    ModelPartCatalog keep;
    keep.next_number = 5;
    keep.parts = {{1, 1, 10, 3}};
    // Only part 1 is listed, so part 2's files go even though 2 < next_number. A .tmp file
    // survives only when its number equals `merging`, and 0 spares none.
    model_parts::remove_unlisted(*FileSystem::posix(), dir.path(), keep, c.merging);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.name;
  }
}

constexpr int kTraces = 25;

// The corpus cut into `n` consecutive chunks: one part each.
std::vector<std::vector<WalRecord>> chunks(const std::vector<WalRecord>& corpus, size_t n) {
  std::vector<std::vector<WalRecord>> out(n);
  // Record i goes to chunk ⌊i * n / size⌋, which keeps order and makes chunk sizes differ by at
  // most one. With 400 records and n = 7, i = 57 gives 399 / 400 = 0 and i = 58 gives 406 / 400 =
  // 1. An empty corpus never reaches the division.
  for (size_t i = 0; i < corpus.size(); ++i) out[i * n / corpus.size()].push_back(corpus[i]);
  return out;
}

// Writes each chunk as a part, merging the three oldest parts (not the
// newest) half way, and keeps the catalog a save would write.
template <typename Index>
ModelPartCatalog write_in_parts(Index& index, const std::string& dir,
                                const std::vector<std::vector<WalRecord>>& parts, bool keep_last_in_memory) {
  ModelPartCatalog c;
  uint64_t lsn = 0;
  // Each record takes one LSN, so a part covers lsn + 1 to lsn + chunk size and the next part
  // starts right after it.
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const WalRecord& r : parts[p]) EXPECT_TRUE(index.apply_record(r).is_ok());
    // The newest chunk is applied to the index but not written, so covered_lsn stops before its
    // records.
    if (keep_last_in_memory && p + 1 == parts.size()) break;
    ModelPartInfo info{c.next_number++, lsn + 1, lsn + parts[p].size(), parts[p].size()};
    lsn = info.last_lsn;
    Status written = index.write_memory_part(posix_fs(), dir, info);
    EXPECT_TRUE(written.is_ok()) << written.message();
    c.parts.push_back(info);
    // With 7 chunks this runs at p = 3, after part 4 is written. The first three entries (parts
    // 1–3) merge into part 5, which leaves part 4 newer than the merge and a final list of 5, 4,
    // 6, 7, 8.
    if (p == parts.size() / 2) {
      ModelPartInfo merged{c.next_number++, c.parts[0].first_lsn, c.parts[2].last_lsn, 0};
      EXPECT_TRUE(index.merge_parts(posix_fs(), dir, 0, 3, merged).is_ok());
      // The catalog is edited to match merge_parts(…, 0, 3, …): the first three entries are
      // replaced by the merged one at the front.
      c.parts.erase(c.parts.begin(), c.parts.begin() + 3);
      c.parts.insert(c.parts.begin(), merged);
    }
  }
  c.covered_lsn = lsn;
  return c;
}

TEST(ModelParts, FilterPartsAnswerLikeOneIndex) {
  TempDir dir;
  const std::vector<WalRecord> corpus = testing::random_corpus(41, kTraces, 400);
  const auto ref = testing::reference_fold(corpus);
  for (bool keep_last_in_memory : {false, true}) {
    SCOPED_TRACE(keep_last_in_memory ? "newest chunk in memory" : "every chunk in a part");
    const std::string parts_dir = dir.file(keep_last_in_memory ? "mem" : "all");
    FilterAttrsIndex index;
    ModelPartCatalog c = write_in_parts(index, parts_dir, chunks(corpus, 7), keep_last_in_memory);
    // Seven chunks (six with the newest kept in memory), three merged into one.
    EXPECT_EQ(index.part_rows().size(), keep_last_in_memory ? 4u : 5u);
    Result<FilterAttrsIndex> reloaded = FilterAttrsIndex::load_parts(posix_fs(), parts_dir, c);
    ASSERT_TRUE(reloaded);
    std::mt19937_64 rng(9);
    for (int i = 0; i < 300; ++i) {
      SearchFilter f = testing::random_filter(rng, kTraces);
      // The index's candidate list must equal the reference's exact set. Its postings only need to
      // cover the looser set the reference gives with `false`.
      const std::vector<SpanKey> want = testing::ref_candidates(ref, f, true);
      ASSERT_EQ(index.candidate_span_keys(f), want) << "filter #" << i;
      testing::expect_posting_superset(index, f, testing::ref_candidates(ref, f, false));
      // Picks a random span of the reference. binary_search relies on `want` being in key order.
      const SpanKey probe = std::next(ref.begin(), static_cast<long>(rng() % ref.size()))->first;
      EXPECT_EQ(index.span_matches(probe.trace_id, probe.span_id, f),
                std::binary_search(want.begin(), want.end(), probe));
      // A size hint, when given, must never be below the true number of candidates.
      if (std::optional<uint64_t> hint = index.candidate_materialization_key_hint(f)) EXPECT_GE(*hint, want.size());
      // The reload is compared only when every chunk is in a part; otherwise the newest records
      // exist only in memory.
      if (!keep_last_in_memory) ASSERT_EQ(reloaded->candidate_span_keys(f), want) << "reloaded, filter #" << i;
    }
  }
}

// Why the parts of a catalog cannot be loaded, for either model: a part or
// key file gone, or one that fails its checksum. Part 4 is the newest part
// left before the merge (the catalog lists 5, 4, 6, 7, 8).
TEST(ModelParts, LoadingPartsSaysWhichPartFailedAndWhy) {
  const std::vector<WalRecord> corpus = testing::random_corpus(47, kTraces, 120);
  struct Case {
    const char* name;
    void (*spoil)(const std::string& dir, uint64_t part);
    StatusCode code;
    const char* filter_reason;  // the reason's start; the rollup's says "trace rollup part" instead
  } cases[] = {
      {"part file gone", [](const std::string& dir, uint64_t n) { std::filesystem::remove(model_parts::part_path(dir, n)); },
       StatusCode::kNotFound, "filter part 4 does not open: open "},
      {"key file gone", [](const std::string& dir, uint64_t n) { std::filesystem::remove(model_parts::keys_path(dir, n)); },
       StatusCode::kNotFound, "filter part 4: part-4.keys missing"},
      {"key file damaged",
       [](const std::string& dir, uint64_t n) {
         std::string bytes = read_file(model_parts::keys_path(dir, n)).value();
         bytes[bytes.size() / 2] ^= 0x10;
         ASSERT_TRUE(write_file_atomic(model_parts::keys_path(dir, n), bytes).is_ok());
       },
       StatusCode::kDataLoss, "filter part 4: part-4.keys: the file does not match its checksum"},
      {"part header damaged",
       [](const std::string& dir, uint64_t n) {
         std::string bytes = read_file(model_parts::part_path(dir, n)).value();
         bytes[9] ^= 0x10;
         ASSERT_TRUE(write_file_atomic(model_parts::part_path(dir, n), bytes).is_ok());
       },
       StatusCode::kDataLoss, "filter part 4 does not open: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    FilterAttrsIndex filter;
    TraceAggregateRollupIndex rollup;
    const ModelPartCatalog fc = write_in_parts(filter, dir.file("filter"), chunks(corpus, 7), false);
    const ModelPartCatalog rc = write_in_parts(rollup, dir.file("rollup"), chunks(corpus, 7), false);
    // Both loads succeed before spoiling, so any later failure comes from the spoiled file alone.
    ASSERT_TRUE(FilterAttrsIndex::load_parts(posix_fs(), dir.file("filter"), fc).is_ok());
    ASSERT_TRUE(TraceAggregateRollupIndex::load_parts(posix_fs(), dir.file("rollup"), rc).is_ok());
    k.spoil(dir.file("filter"), 4);
    k.spoil(dir.file("rollup"), 4);
    Result<FilterAttrsIndex> f = FilterAttrsIndex::load_parts(posix_fs(), dir.file("filter"), fc);
    EXPECT_EQ(f.code(), k.code);
    // rfind(x, 0) == 0 means the message starts with x, so trailing detail such as an OS error
    // text may vary.
    EXPECT_EQ(f.message().rfind(k.filter_reason, 0), 0u) << f.message();
    Result<TraceAggregateRollupIndex> r = TraceAggregateRollupIndex::load_parts(posix_fs(), dir.file("rollup"), rc);
    EXPECT_EQ(r.code(), k.code);
    // substr(7) drops "filter " (seven characters), so "filter part 4 …" becomes "trace rollup
    // part 4 …" for the rollup model.
    EXPECT_EQ(r.message().rfind("trace rollup " + std::string(k.filter_reason).substr(7), 0), 0u) << r.message();
  }
}

std::vector<TraceAggregateRollupRow> sorted(std::vector<TraceAggregateRollupRow> rows) {
  // Rows are sorted by key so the comparison ignores the order in which parts hand them back.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
  return rows;
}

TEST(ModelParts, RollupPartsAnswerLikeOneIndex) {
  TempDir dir;
  const std::vector<WalRecord> corpus = testing::random_corpus(43, kTraces, 400);
  TraceAggregateRollupIndex whole;
  // A single index built from the whole corpus serves as the reference the parted index must
  // match.
  whole.rebuild(corpus, {});
  TraceAggregateRollupIndex index;
  ModelPartCatalog c = write_in_parts(index, dir.path(), chunks(corpus, 7), false);
  Result<TraceAggregateRollupIndex> reloaded = TraceAggregateRollupIndex::load_parts(posix_fs(), dir.path(), c);
  ASSERT_TRUE(reloaded);
  // A later event of a span already in a part, applied after the reload.
  WalRecord later = corpus.front();
  // The new event reuses the first record's span but clears its fields except the model. This
  // tests that a record applied after a reload updates a span whose row lies in a part.
  later.ts = 99999;
  later.fields = SpanFields();
  later.fields.model = "late-model";
  ASSERT_TRUE(whole.apply_record(later).is_ok());
  ASSERT_TRUE(reloaded->apply_record(later).is_ok());
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200; ++i) {
    SearchFilter f = testing::random_filter(rng, kTraces);
    if (i == 0) f = SearchFilter{};
    if (i == 1) {
      f = SearchFilter{};
      f.model = "late-model";
    }
    SpanQuery q;
    auto want = whole.matching_rows(q, f);
    auto got = reloaded->matching_rows(q, f);
    ASSERT_TRUE(want.is_ok() && got.is_ok());
    ASSERT_EQ(sorted(got.value()), sorted(want.value())) << "filter #" << i;
    // Exactly one row carries "late-model", so the later event did not leave a second row for that
    // span.
    if (i == 1) EXPECT_EQ(got->size(), 1u);
    uint64_t visited = 0;
    ASSERT_TRUE(reloaded->visit(q, f, nullptr, [&](const RollupRowView&) { ++visited; }).is_ok());
    // visit must reach as many rows as matching_rows returns.
    EXPECT_EQ(visited, want->size());
  }
  std::vector<uint64_t> traces = {corpus[0].trace_id, corpus[5].trace_id};
  auto want = whole.query_trace_ids(traces, std::nullopt);
  auto got = reloaded->query_trace_ids(traces, std::nullopt);
  ASSERT_TRUE(want.is_ok() && got.is_ok());
  EXPECT_EQ(got->traces.size(), want->traces.size());
  // Each requested trace must come back with as many spans as the reference gives it.
  for (const auto& [trace, spans] : want->traces) EXPECT_EQ(got->traces.at(trace).size(), spans.size());
  auto sessions_want = whole.query_sessions(RollupSessionQuery{});
  auto sessions_got = reloaded->query_sessions(RollupSessionQuery{});
  ASSERT_TRUE(sessions_want && sessions_got);
  EXPECT_EQ(*sessions_got, *sessions_want);
}

// Five chunks written as parts, then the four oldest merged `budget` rows a
// step: the catalog a save would then hold, the rows of the inputs, the
// steps taken and what the merge reported.
struct SteppedMerge {
  // The catalog as a save would hold it once the merge is done.
  ModelPartCatalog catalog;
  // Sum of the row counts of the four merge inputs, recorded before each was written.
  uint64_t input_rows = 0;
  // The number of step_merge calls the merge took.
  uint64_t steps = 0;
  ModelPartMerged done;
};

template <typename Index>
void merge_in_steps(Index& index, const std::string& dir, const std::vector<std::vector<WalRecord>>& parts,
                    uint64_t budget, SteppedMerge& out) {
  ModelPartCatalog& c = out.catalog;
  uint64_t lsn = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const WalRecord& r : parts[p]) ASSERT_TRUE(index.apply_record(r).is_ok());
    // The part's row count is taken from memory_rows() before writing, which empties memory into
    // the part.
    ModelPartInfo info{c.next_number++, lsn + 1, lsn + parts[p].size(), index.memory_rows()};
    lsn = info.last_lsn;
    if (p < 4) out.input_rows += index.memory_rows();
    Status written = index.write_memory_part(posix_fs(), dir, info);
    ASSERT_TRUE(written.is_ok()) << written.message();
    c.parts.push_back(info);
  }
  // Parts 1–5 are written, so the merged part is number 6. It covers LSN 1 through the last LSN of
  // part 4.
  const ModelPartInfo merged{c.next_number++, 1, c.parts[3].last_lsn, 0};
  // Merges the first four entries. merge_number() names the merge's part until the merge
  // completes, and returns 0 afterwards.
  index.start_merge(0, 4, merged);
  EXPECT_EQ(index.merge_number(), merged.number);
  std::optional<ModelPartMerged> done;
  // step_merge returns no result until the merge completes. The step cap stops a merge that never
  // finishes from looping forever.
  while (!done) {
    ++out.steps;
    Result<std::optional<ModelPartMerged>> step = index.step_merge(posix_fs(), dir, budget);
    ASSERT_TRUE(step.is_ok()) << step.message();
    done = step.value();
    ASSERT_LT(out.steps, 100000u);
  }
  out.done = *done;
  EXPECT_EQ(index.merge_number(), 0u);
  EXPECT_EQ(done->inputs, (std::vector<uint64_t>{1, 2, 3, 4}));
  // Each step may write at most `budget` rows, so the steps taken times the budget must reach the
  // merged row count.
  EXPECT_GE(out.steps * budget, done->merged.rows) << "no step writes more than its budget of rows";
  EXPECT_LT(done->merged.rows, out.input_rows) << "spans in several inputs are written once";
  const std::vector<uint64_t> rows = index.part_rows();
  // After the merge only two parts remain: the merged part and part 5.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], done->merged.rows);
  c.parts.erase(c.parts.begin(), c.parts.begin() + 4);
  c.parts.insert(c.parts.begin(), ModelPartInfo{merged.number, 1, merged.last_lsn, done->merged.rows});
  c.covered_lsn = lsn;
}

// Budgets of 1, 7 and 100000 rows a step.
const uint64_t kStepBudgets[] = {1, 7, 100000};

// A filter merge reads its inputs together in key order (the newest input's
// row of a key wins) into the merged file and its posting groups.
TEST(ModelParts, FilterMergeInStepsAnswersLikeOneIndex) {
  const std::vector<WalRecord> corpus = testing::random_corpus(53, kTraces, 400);
  const auto ref = testing::reference_fold(corpus);
  for (uint64_t budget : kStepBudgets) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    TempDir dir;
    FilterAttrsIndex index;
    SteppedMerge m;
    merge_in_steps(index, dir.path(), chunks(corpus, 5), budget, m);
    // An ASSERT inside merge_in_steps returns only from the helper, so the test checks for a fatal
    // failure before going on.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Result<FilterAttrsIndex> reloaded = FilterAttrsIndex::load_parts(posix_fs(), dir.path(), m.catalog);
    ASSERT_TRUE(reloaded);
    std::mt19937_64 rng(8);
    for (int i = 0; i < 200; ++i) {
      SearchFilter f = testing::random_filter(rng, kTraces);
      const std::vector<SpanKey> want = testing::ref_candidates(ref, f, true);
      ASSERT_EQ(index.candidate_span_keys(f), want) << "filter #" << i;
      ASSERT_EQ(reloaded->candidate_span_keys(f), want) << "reloaded, filter #" << i;
      testing::expect_posting_superset(*reloaded, f, testing::ref_candidates(ref, f, false));
    }
  }
}

// A rollup merge reads its inputs together in file order, a page of each at
// a time. Spans change tenant and project between parts (the random corpus
// sets both), so a span's newest row may sort before or after its older
// copies.
TEST(ModelParts, RollupMergeInStepsAnswersLikeOneIndex) {
  const std::vector<WalRecord> corpus = testing::random_corpus(47, kTraces, 400);
  TraceAggregateRollupIndex whole;
  whole.rebuild(corpus, {});
  for (uint64_t budget : kStepBudgets) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    TempDir dir;
    TraceAggregateRollupIndex index;
    SteppedMerge m;
    merge_in_steps(index, dir.path(), chunks(corpus, 5), budget, m);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Result<TraceAggregateRollupIndex> reloaded =
        TraceAggregateRollupIndex::load_parts(posix_fs(), dir.path(), m.catalog);
    ASSERT_TRUE(reloaded);
    std::mt19937_64 rng(5);
    for (int i = 0; i < 100; ++i) {
      // The first filter is empty and so matches every row.
      SearchFilter f = i == 0 ? SearchFilter{} : testing::random_filter(rng, kTraces);
      auto want = whole.matching_rows(SpanQuery{}, f);
      auto got = index.matching_rows(SpanQuery{}, f);
      auto got_reloaded = reloaded->matching_rows(SpanQuery{}, f);
      ASSERT_TRUE(want.is_ok() && got.is_ok() && got_reloaded.is_ok());
      ASSERT_EQ(sorted(got.value()), sorted(want.value())) << "filter #" << i;
      ASSERT_EQ(sorted(got_reloaded.value()), sorted(want.value())) << "reloaded, filter #" << i;
    }
  }
}

}  // namespace
}  // namespace zr
