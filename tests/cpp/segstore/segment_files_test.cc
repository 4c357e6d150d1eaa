// Segment data and index files: byte layout, round trips, atomic publish
// (including a writer killed between steps), write failures, removal and
// full scans of damaged data files.
#include <sys/wait.h>

#include <algorithm>

#include "segstore_test_util.h"
#include "wal/record_codec.h"

namespace zr::testing {
namespace {


// Nine records over traces 100, 99 and 98 and spans 7 to 10, each key distinct; record 4 carries
// non-ASCII UTF-8 text and record 5 an event type built from a raw code, so both must survive
// encoding.
std::vector<WalRecord> sample_records() {
  std::vector<WalRecord> rs;
  for (uint64_t i = 0; i < 9; ++i) rs.push_back(make_record(100 - i % 3, 7 + i % 4, i, "ext-" + std::to_string(i)));
  rs[4].fields.input_text = "你好, world";
  rs[5].event_type = EventType::from_code(0x93);
  return rs;
}

TEST_F(SegstoreTest, RoundTripThroughEveryFullScan) {
  const std::vector<WalRecord> rs = sample_records();
  ASSERT_TRUE(store_->flush_to_segment(3, rs).is_ok());

  auto records = store_->scan_records(3);
  ASSERT_TRUE(records.is_ok()) << records.message();
  EXPECT_EQ(*records, rs);

  auto stats = store_->scan_records_with_stats(3);
  ASSERT_TRUE(stats.is_ok());
  EXPECT_EQ(stats->records, rs);
  // A full scan reads the data file exactly once, so the byte count equals its size.
  EXPECT_EQ(stats->bytes_read, read_bytes(store_->seg_path(3)).size());

  auto inputs = store_->scan_fold_inputs(3);
  ASSERT_TRUE(inputs.is_ok());
  ASSERT_EQ(inputs->size(), rs.size());
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ((*inputs)[i].first, i);
    FoldInput want = rs[i].to_fold_input();
    EXPECT_EQ((*inputs)[i].second.fields, want.fields);
    EXPECT_EQ((*inputs)[i].second.identity.event_id(), want.identity.event_id());
    EXPECT_EQ((*inputs)[i].second.trace_id, rs[i].trace_id);
    EXPECT_EQ((*inputs)[i].second.span_id, rs[i].span_id);
  }

  // Another process sees the same segment; the flush left no temporary files.
  auto again = open_store()->scan_records(3);
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(*again, rs);
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{"seg-3.dat", "seg-3.idx", "verified"}));
}

TEST_F(SegstoreTest, OneRecordSegmentHasTheDocumentedLayout) {
  WalRecord r;
  r.trace_id = 11;
  r.span_id = 22;
  r.ts = -5;
  r.ext_span_id = "x";
  r.seq = 1;
  r.event_type = EventType::end();
  ASSERT_TRUE(store_->flush_to_segment(1, std::vector<WalRecord>{r}).is_ok());

  const std::string data = read_bytes(store_->seg_path(1));
  // A 4-byte CRC, a 24-byte batch head and one 104-byte record; the first record therefore starts
  // at offset 28.
  ASSERT_EQ(data.size(), 4u + 24u + 104u);
  EXPECT_EQ(load_u32(data.data()), crc32(std::string_view(data).substr(4)));
  EXPECT_EQ(load_u64(data.data() + 4), kBatchMagic);
  EXPECT_EQ(load_u64(data.data() + 12), 2u);
  EXPECT_EQ(load_u64(data.data() + 20), 1u);

  // A 40-byte header, one 36-byte entry and a 4-byte trailer CRC over the 76 bytes before it.
  const std::string idx = read_bytes(store_->index_path(1));
  ASSERT_EQ(idx.size(), 80u);
  EXPECT_EQ(idx.substr(0, 8), "XDIGESRZ");
  EXPECT_EQ(load_u32(idx.data() + 8), 1u);
  EXPECT_EQ(load_u32(idx.data() + 12), 36u);
  EXPECT_EQ(load_u64(idx.data() + 16), 1u);
  // The header records the data file's length and copies its leading CRC, so a different data file
  // under the same name fails validation.
  EXPECT_EQ(load_u64(idx.data() + 24), data.size());
  EXPECT_EQ(load_u32(idx.data() + 32), load_u32(data.data()));
  EXPECT_EQ(load_u32(idx.data() + 36), 0u);
  const IndexEntry e = segfmt::decode_index_entry(idx.data() + 40);
  // The entry holds trace, span, ordinal 0, offset 28 just past the data head, length 104 and a
  // CRC of that record's bytes alone, so a point read can check one record without checksumming
  // the whole file.
  EXPECT_EQ(e, (IndexEntry{11, 22, 0, 28, 104, crc32(std::string_view(data).substr(28, 104))}));
  EXPECT_EQ(load_u32(idx.data() + 76), crc32(std::string_view(idx).substr(0, 76)));

  // The writing store caches the header as entry count, data length and data CRC, which spares its
  // own later reads a validation.
  EXPECT_EQ(store_->cached_index_header(1), (IndexHeader{1, data.size(), load_u32(data.data())}));
}

TEST_F(SegstoreTest, IndexEntriesSortedByKeyThenOrdinal) {
  // Row order: (5,1) (2,9) (5,1) (2,3) (5,0)
  std::vector<WalRecord> rs = {make_record(5, 1, 0), make_record(2, 9, 1), make_record(5, 1, 2),
                               make_record(2, 3, 3), make_record(5, 0, 4)};
  ASSERT_TRUE(store_->flush_to_segment(8, rs).is_ok());
  const std::string idx = read_bytes(store_->index_path(8));
  ASSERT_EQ(idx.size(), 40u + 36u * 5 + 4u);
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> got;
  for (int i = 0; i < 5; ++i) {
    IndexEntry e = segfmt::decode_index_entry(idx.data() + 40 + 36 * i);
    got.emplace_back(e.trace_id, e.span_id, e.ordinal);
  }
  // Entries sort by trace, then span, then ordinal: the two (5,1) records keep ordinals 0 then 2,
  // and (5,0) precedes them though it was written last.
  EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>{
                     {2, 3, 3}, {2, 9, 1}, {5, 0, 4}, {5, 1, 0}, {5, 1, 2}}));
}

TEST_F(SegstoreTest, EmptySegmentRoundTrips) {
  ASSERT_TRUE(store_->flush_to_segment(4, std::vector<WalRecord>{}).is_ok());
  // 28 bytes is the CRC and batch head with no records; 44 is the index header plus its trailer.
  EXPECT_EQ(read_bytes(store_->seg_path(4)).size(), 28u);
  EXPECT_EQ(read_bytes(store_->index_path(4)).size(), 44u);
  auto records = store_->scan_records(4);
  ASSERT_TRUE(records.is_ok());
  EXPECT_TRUE(records->empty());
  SpanKey k{1, 1};
  // A fresh store validates the empty index once and returns no records instead of declining.
  auto point = open_store()->scan_records_for_keys(4, std::span<const SpanKey>(&k, 1));
  ASSERT_TRUE(point.has_value());
  EXPECT_TRUE(point->records.empty());
  EXPECT_EQ(point->indexes_validated, 1u);
}

TEST_F(SegstoreTest, OpenFailsWhenDirectoryCannotBeCreated) {
  const std::string file = path_join(root_, "plain");
  // A regular file where a parent directory should be makes creating the segment directory fail.
  overwrite(file, "x");
  auto s = FileSegmentStore::open(path_join(file, "segments"));
  EXPECT_FALSE(s.is_ok());
  EXPECT_NE(s.message().find("segment directory"), std::string::npos);
}

TEST_F(SegstoreTest, ProjectedAndTimeScansAreNotServed) {
  ASSERT_TRUE(store_->flush_to_segment(2, sample_records()).is_ok());
  // The store declines projected and time-ranged fold scans by returning no value, even for a
  // valid segment.
  EXPECT_FALSE(store_->scan_fold_inputs_projected(2, 0x1FFFFF).has_value());
  EXPECT_FALSE(store_->scan_fold_inputs_in_time(2, INT64_MIN, INT64_MAX, 0x1FFFFF).has_value());
}

TEST_F(SegstoreTest, UnlinkRemovesBothFilesAndForgetsTheHeader) {
  ASSERT_TRUE(store_->flush_to_segment(6, sample_records()).is_ok());
  ASSERT_TRUE(store_->cached_index_header(6).has_value());
  store_->unlink_segment(6);
  EXPECT_FALSE(file_exists(store_->seg_path(6)));
  EXPECT_FALSE(file_exists(store_->index_path(6)));
  EXPECT_FALSE(store_->cached_index_header(6).has_value());
  EXPECT_FALSE(store_->scan_records(6).is_ok());
  store_->unlink_segment(6);   // already gone
  store_->unlink_segment(99);  // never existed
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"verified"});  // the writer's record of checks
}

// --- Full scans of damaged data files -------------------------------------

struct DamageCase {
  const char* name;
  void (*damage)(const std::string& path);
  // Text the error message must contain besides the segment's "unreadable" prefix.
  const char* reason;
};

TEST_F(SegstoreTest, DamagedDataFileIsReportedUnreadable) {
  const DamageCase cases[] = {
      {"missing", [](const std::string& p) { ::unlink(p.c_str()); }, "No such file"},
      {"shorter than crc", [](const std::string& p) { overwrite(p, read_bytes(p).substr(0, 3)); }, "shorter"},
      {"truncated", [](const std::string& p) { overwrite(p, read_bytes(p).substr(0, 100)); }, "checksum"},
      {"payload byte flipped", [](const std::string& p) { flip_byte(p, 60); }, "checksum"},
      {"crc byte flipped", [](const std::string& p) { flip_byte(p, 1); }, "checksum"},
      {"sealed garbage",
       [](const std::string& p) {
         std::string b = read_bytes(p).substr(0, 40);  // batch header and a cut record
         // Recomputes the leading CRC so the file passes its checksum; only decoding the records
         // finds that the first one is cut off.
         store_u32(b.data(), crc32(std::string_view(b).substr(4)));
         overwrite(p, b);
       },
       "do not decode"},
  };
  const std::vector<WalRecord> rs = sample_records();
  SegmentId id = 10;
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->flush_to_segment(id, rs).is_ok());
    c.damage(store_->seg_path(id));
    auto fresh = open_store();
    auto scan = fresh->scan_records_with_stats(id);
    ASSERT_FALSE(scan.is_ok());
    EXPECT_NE(scan.message().find("segment " + std::to_string(id) + " unreadable"), std::string::npos);
    EXPECT_NE(scan.message().find(c.reason), std::string::npos) << scan.message();
    EXPECT_FALSE(fresh->scan_records(id).is_ok());
    EXPECT_FALSE(fresh->scan_fold_inputs(id).is_ok());
    // Index validation fails in every case too, since the data file no longer matches what the
    // index records.
    EXPECT_FALSE(fresh->validate_index(id).has_value());
    ++id;
  }
}

// --- Publishing ------------------------------------------------------------

TEST_F(SegstoreTest, FailedDataWriteReportsErrorAndPublishesNothing) {
  // A directory squatting on the temporary name makes the create fail.
  ASSERT_TRUE(create_dirs(path_join(dir_, "seg-5.tmp")).is_ok());
  // The flush fails at the create step and publishes no data file, index or cached header.
  auto st = store_->flush_to_segment(5, sample_records());
  ASSERT_FALSE(st.is_ok());
  EXPECT_NE(st.message().find("write segment 5"), std::string::npos) << st.message();
  EXPECT_FALSE(file_exists(store_->seg_path(5)));
  EXPECT_FALSE(file_exists(store_->index_path(5)));
  EXPECT_FALSE(store_->cached_index_header(5).has_value());
}

TEST_F(SegstoreTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory under the final name makes the rename fail.
  ASSERT_TRUE(create_dirs(path_join(store_->seg_path(5), "x")).is_ok());
  // Renaming onto a non-empty directory fails, so the flush must remove its temporary file and
  // write no index.
  auto st = store_->flush_to_segment(5, sample_records());
  ASSERT_FALSE(st.is_ok());
  EXPECT_NE(st.message().find("rename"), std::string::npos) << st.message();
  EXPECT_FALSE(file_exists(path_join(dir_, "seg-5.tmp")));
  EXPECT_FALSE(file_exists(store_->index_path(5)));
}

TEST_F(SegstoreTest, LeftoverTemporaryFilesAreOverwrittenNotRead) {
  // Stale temporary files sit under the names of an earlier crashed write; the flush must replace
  // them, never read them.
  overwrite(path_join(dir_, "seg-7.tmp"), "stale bytes from a crash");
  overwrite(path_join(dir_, "seg-7.1.0.idx.tmp"), "stale index");
  const std::vector<WalRecord> rs = sample_records();
  ASSERT_TRUE(store_->flush_to_segment(7, rs).is_ok());
  auto records = store_->scan_records(7);
  ASSERT_TRUE(records.is_ok());
  EXPECT_EQ(*records, rs);
  EXPECT_FALSE(file_exists(path_join(dir_, "seg-7.tmp")));
}

// Runs a flush in a child process that dies (without cleanup) at `step`.
void flush_in_child_dying_at(FileSegmentStore& store, SegmentId id, SegmentWriteStep step,
                             const std::vector<WalRecord>& rs) {
  // The observer lambda captures nothing, so the target step reaches it through a static, whose
  // value fork copies into the child.
  static SegmentWriteStep target;
  target = step;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Only the child's copy of the store gets the observer; exiting with 42 at the target step skips
  // all cleanup, as a crash would.
  if (pid == 0) {
    store.set_write_observer_for_testing([](SegmentWriteStep s) {
      if (s == target) ::_exit(42);
    });
    (void)store.flush_to_segment(id, rs);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 42 proves the flush reached the target step; 0 would mean it finished without passing it.
  ASSERT_EQ(WEXITSTATUS(status), 42);
}

TEST_F(SegstoreTest, CrashBeforeRenameLeavesNoSegmentUnderTheFinalName) {
  const std::vector<WalRecord> rs = sample_records();
  // Dies after the temporary data file is synced but before it is renamed to the final name.
  flush_in_child_dying_at(*store_, 12, SegmentWriteStep::kTempDataSynced, rs);
  EXPECT_FALSE(file_exists(store_->seg_path(12)));
  EXPECT_FALSE(file_exists(store_->index_path(12)));
  EXPECT_TRUE(file_exists(path_join(dir_, "seg-12.tmp")));  // complete but never published
  EXPECT_FALSE(store_->scan_records(12).is_ok());
  SpanKey k{rs[0].trace_id, rs[0].span_id};
  EXPECT_FALSE(store_->scan_records_for_keys(12, std::span<const SpanKey>(&k, 1)).has_value());

  // The next write of the same id takes over the temporary name.
  ASSERT_TRUE(store_->flush_to_segment(12, rs).is_ok());
  auto records = store_->scan_records(12);
  ASSERT_TRUE(records.is_ok());
  EXPECT_EQ(*records, rs);
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{"seg-12.dat", "seg-12.idx", "verified"}));
}

TEST_F(SegstoreTest, CrashBetweenDataAndIndexLeavesAReadableSegment) {
  const std::vector<WalRecord> rs = sample_records();
  // Dies after the data file is published but before any index is written.
  flush_in_child_dying_at(*store_, 13, SegmentWriteStep::kDataPublished, rs);
  EXPECT_TRUE(file_exists(store_->seg_path(13)));
  EXPECT_FALSE(file_exists(store_->index_path(13)));
  auto records = store_->scan_records(13);
  ASSERT_TRUE(records.is_ok());
  EXPECT_EQ(*records, rs);

  SpanKey k{rs[0].trace_id, rs[0].span_id};
  // With no index, the point read rebuilds it from the data file and counts one rebuild; the
  // rebuilt index then validates.
  auto point = store_->scan_records_for_keys(13, std::span<const SpanKey>(&k, 1));
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->indexes_rebuilt, 1u);
  EXPECT_FALSE(point->records.empty());
  EXPECT_TRUE(store_->validate_index(13).has_value());
}

// --- Damage checks and repair ---------------------------------------------

TEST_F(SegstoreTest, RewriteRestoresADamagedFileOnlyFromTheRecordsItHeld) {
  const std::vector<WalRecord> rs = sample_records();
  // The flush returns the data file's size and leading CRC, which check_data_file recomputes from
  // disk.
  auto written = store_->flush_to_segment(4, rs);
  ASSERT_TRUE(written.is_ok());
  const std::string original = read_bytes(store_->seg_path(4));
  EXPECT_EQ(*written, (SegmentDataInfo{original.size(), load_u32(original.data())}));
  auto checked = store_->check_data_file(4);
  ASSERT_TRUE(checked.is_ok()) << checked.message();
  EXPECT_EQ(*checked, *written);

  flip_byte(store_->seg_path(4), original.size() / 2);
  const std::string damaged = read_bytes(store_->seg_path(4));
  checked = store_->check_data_file(4);
  ASSERT_FALSE(checked.is_ok());
  EXPECT_EQ(checked.message(), "segment 4 unreadable: data file checksum mismatch");

  // Records that do not encode to the recorded file change nothing: one row
  // missing, or the rows in another order, would shift every ordinal.
  std::vector<WalRecord> fewer(rs.begin(), rs.end() - 1);
  std::vector<WalRecord> reordered = rs;
  std::swap(reordered[0], reordered[1]);
  for (const auto* wrong : {&fewer, &reordered}) {
    // rewrite_segment encodes the given records and compares them with the recorded size and CRC;
    // on a mismatch it fails before touching anything, leaving the damaged file in place and
    // making no "damaged" copy.
    Status st = store_->rewrite_segment(4, *wrong, *written);
    ASSERT_FALSE(st.is_ok());
    EXPECT_NE(st.message().find("segment 4: records encode to"), std::string::npos) << st.message();
    EXPECT_EQ(read_bytes(store_->seg_path(4)), damaged);
    EXPECT_FALSE(file_exists(path_join(dir_, "seg-4.damaged")));
  }

  // With the right records it writes the original bytes back and keeps the damaged file under the
  // "damaged" name.
  ASSERT_TRUE(store_->rewrite_segment(4, rs, *written).is_ok());
  EXPECT_EQ(read_bytes(store_->seg_path(4)), original);
  EXPECT_EQ(read_bytes(path_join(dir_, "seg-4.damaged")), damaged);  // kept for inspection
  auto records = store_->scan_records(4);
  ASSERT_TRUE(records.is_ok());
  EXPECT_EQ(*records, rs);
  const SpanKey key{rs[0].trace_id, rs[0].span_id};
  // The restored bytes are identical, so the existing index still validates for a fresh store.
  EXPECT_TRUE(open_store()->scan_records_for_keys(4, {&key, 1}).has_value());
}

TEST_F(SegstoreTest, ReadsRefuseAnotherSegmentsValidFileUnderTheName) {
  std::vector<WalRecord> other = sample_records();
  for (WalRecord& r : other) r.trace_id += 1000;
  auto one = store_->flush_to_segment(1, sample_records());
  ASSERT_TRUE(one.is_ok());
  ASSERT_TRUE(store_->flush_to_segment(2, other).is_ok());
  for (const char* ext : {".dat", ".idx"}) {
    // Both files of segment 1 are replaced by segment 2's, so each is internally consistent but
    // describes other records.
    overwrite(path_join(dir_, std::string("seg-1") + ext), read_bytes(path_join(dir_, std::string("seg-2") + ext)));
  }
  const SpanKey key{other[0].trace_id, other[0].span_id};

  // A fresh store knows nothing of segment 1: the swapped file reads as valid.
  auto fresh = open_store();
  EXPECT_TRUE(fresh->scan_records(1).is_ok());
  // Once told what segment 1 was written as (by this process's write, or by
  // the manifest), every read refuses it.
  fresh->expect_data(1, *one);
  // The writing store remembers what it wrote, and the fresh one learned it through expect_data,
  // so both refuse every read of segment 1.
  for (auto* s : {store_.get(), fresh.get()}) {
    auto scan = s->scan_records(1);
    ASSERT_FALSE(scan.is_ok());
    EXPECT_EQ(scan.message(), "segment 1 unreadable: data file is not the one written for the segment");
    EXPECT_FALSE(s->scan_fold_inputs(1).is_ok());
    EXPECT_FALSE(s->check_data_file(1).is_ok());
    EXPECT_FALSE(s->scan_fold_inputs_projected(1, 0x18811B).has_value());
    EXPECT_FALSE(s->scan_record_summaries(1, [](uint32_t, const RecordSummaryView&) {}));
  }
  // The point read of a fresh process validates the foreign index, which
  // fits the foreign file but not what segment 1 was written as.
  EXPECT_FALSE(fresh->scan_records_for_keys(1, {&key, 1}).has_value());
  EXPECT_TRUE(fresh->scan_records(2).is_ok());

  // Setting a segment aside forgets what it was: a new write under the id
  // (after a drop) is read normally.
  store_->set_aside_segment(1);
  // Setting aside moves the data file to the "damaged" name and deletes the index; a second call
  // finds nothing and still succeeds.
  EXPECT_FALSE(file_exists(store_->seg_path(1)));
  EXPECT_FALSE(file_exists(store_->index_path(1)));
  EXPECT_TRUE(file_exists(path_join(dir_, "seg-1.damaged")));
  store_->set_aside_segment(1);  // nothing left: not an error
  ASSERT_TRUE(store_->flush_to_segment(1, other).is_ok());
  // The expectation for id 1 was forgotten, so the new write reads without refusal.
  EXPECT_TRUE(store_->scan_records(1).is_ok());
}

}  // namespace
}  // namespace zr::testing
