// Key index validation: every way an index can be wrong (bad magic, version,
// entry size, checksum, length, counts, a stale data length or CRC) is
// refused, and a point read then rebuilds it from the data file. Also two
// processes rebuilding the same index at once.
#include <sys/wait.h>

#include "segstore_test_util.h"

namespace zr::testing {
namespace {

// Four records over three spans: span (1,2) has records at ordinals 1 and 3, so one key lookup
// must return two records.
std::vector<WalRecord> three_spans() {
  return {make_record(1, 1, 0), make_record(1, 2, 1), make_record(3, 1, 2), make_record(1, 2, 3)};
}

TEST_F(SegstoreTest, ValidIndexValidatesAndReportsBytesRead) {
  ASSERT_TRUE(store_->flush_to_segment(1, three_spans()).is_ok());
  const uint64_t idx_len = read_bytes(store_->index_path(1)).size();
  const uint64_t data_len = read_bytes(store_->seg_path(1)).size();
  // A fresh store has no cached header, so it validates from disk, and the result must equal the
  // header the writing store cached.
  auto v = open_store()->validate_index(1);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->header, *store_->cached_index_header(1));
  EXPECT_EQ(v->header.entry_count, 4u);
  // Index reads come to 40 bytes (the header's size) on top of the whole index file, and data
  // reads to the whole data file.
  EXPECT_EQ(v->index_bytes_read, 40 + idx_len);
  EXPECT_EQ(v->data_bytes_read, data_len);
}

struct IndexDamage {
  const char* name;
  void (*edit)(std::string& idx);
};

// Edits ending in reseal_index change one header field and then make the trailer checksum agree
// again, so only the field check can refuse them; a count of UINT64_MAX / 36 + 1 entries of 36
// bytes overflows 64 bits.
const IndexDamage kIndexDamages[] = {
    {"bad magic", [](std::string& i) { i[0] = 'Y'; reseal_index(i); }},
    {"bad version", [](std::string& i) { store_u32(i.data() + 8, 2); reseal_index(i); }},
    {"bad entry size", [](std::string& i) { store_u32(i.data() + 12, 40); reseal_index(i); }},
    {"entry byte flipped", [](std::string& i) { i[50] ^= 1; }},
    {"trailer flipped", [](std::string& i) { i[i.size() - 1] ^= 1; }},
    {"one byte short", [](std::string& i) { i.pop_back(); }},
    {"one byte long", [](std::string& i) { i.push_back('\0'); }},
    {"header only", [](std::string& i) { i.resize(40); }},
    {"empty", [](std::string& i) { i.clear(); }},
    {"count too high", [](std::string& i) { store_u64(i.data() + 16, 5); reseal_index(i); }},
    {"count too low", [](std::string& i) { store_u64(i.data() + 16, 3); reseal_index(i); }},
    {"count overflows",
     [](std::string& i) { store_u64(i.data() + 16, UINT64_MAX / 36 + 1); reseal_index(i); }},
    {"entry dropped, count and crc consistent",
     [](std::string& i) {
       // Drops the first 36-byte entry right after the 40-byte header; header, length and trailer
       // then all agree, so the refusal has to come from checking the entries against the data
       // file.
       i.erase(40, 36);
       store_u64(i.data() + 16, 3);
       reseal_index(i);
     }},
    {"stale data length", [](std::string& i) { store_u64(i.data() + 24, 1000); reseal_index(i); }},
    {"stale data crc", [](std::string& i) { store_u32(i.data() + 32, 0xDEADBEEF); reseal_index(i); }},
};

TEST_F(SegstoreTest, DamagedIndexFailsValidationAndIsRebuilt) {
  const std::vector<WalRecord> rs = three_spans();
  const SpanKey keys[] = {{1, 2}, {3, 1}};
  SegmentId id = 20;
  // Each case gets its own segment id, counting up from 20, so no damaged file or cached header of
  // an earlier case is reused.
  for (const IndexDamage& d : kIndexDamages) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(store_->flush_to_segment(id, rs).is_ok());
    const std::string good = read_bytes(store_->index_path(id));
    std::string bad = good;
    d.edit(bad);
    // Guards against an edit that leaves the bytes unchanged, which would make the refusal below
    // prove nothing.
    ASSERT_NE(bad, good);
    overwrite(store_->index_path(id), bad);

    // A newly opened store has cached nothing, so it must read the damaged file instead of
    // trusting the writer's header.
    auto fresh = open_store();
    EXPECT_FALSE(fresh->validate_index(id).has_value());
    // Keys (1,2) and (3,1) match ordinals 1, 3 and 2; the point read does not fail on the bad
    // index but rebuilds it, counting one rebuild and no validation.
    auto point = fresh->scan_records_for_keys(id, keys);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->indexes_rebuilt, 1u);
    EXPECT_EQ(point->indexes_validated, 0u);
    // The rebuild reads the data file whole, then each fetched record once.
    EXPECT_EQ(point->data_bytes_read,
              read_bytes(store_->seg_path(id)).size() + encoded_len(rs[1]) + encoded_len(rs[2]) + encoded_len(rs[3]));
    ASSERT_EQ(point->records.size(), 3u);
    EXPECT_EQ(point->records[0].first, 1u);
    EXPECT_EQ(point->records[1].first, 2u);
    EXPECT_EQ(point->records[2].first, 3u);
    EXPECT_EQ(point->records[0].second, rs[1]);
    EXPECT_EQ(point->records[2].second, rs[3]);
    // Rebuilding from the data file yields exactly the bytes the flush wrote, so the index follows
    // from the data alone.
    EXPECT_EQ(read_bytes(store_->index_path(id)), good);  // rebuilt byte for byte
    EXPECT_TRUE(open_store()->validate_index(id).has_value());
    ++id;
  }
}

TEST_F(SegstoreTest, CorruptDataFileFailsValidationAndRebuild) {
  const std::vector<WalRecord> rs = three_spans();
  ASSERT_TRUE(store_->flush_to_segment(2, rs).is_ok());
  // Offset 70 lies inside the first record, past the 28-byte data head, so the leading data CRC no
  // longer matches.
  flip_byte(store_->seg_path(2), 70);
  auto fresh = open_store();
  EXPECT_FALSE(fresh->validate_index(2).has_value());  // data CRC no longer matches
  const SpanKey k{1, 1};
  // With data that fails its checksum the point read declines instead of rebuilding an index from
  // it, and no header gets cached.
  EXPECT_FALSE(fresh->scan_records_for_keys(2, std::span<const SpanKey>(&k, 1)).has_value());
  EXPECT_FALSE(fresh->cached_index_header(2).has_value());
  EXPECT_FALSE(fresh->write_index_from_segment_bytes(2, read_bytes(store_->seg_path(2))).has_value());
  EXPECT_FALSE(fresh->scan_records(2).is_ok());
}

TEST_F(SegstoreTest, IndexOfADifferentDataFileIsNotTrusted) {
  // Same id, same number of records, different content: a leftover index of
  // an earlier file under this name must not describe the new one.
  ASSERT_TRUE(store_->flush_to_segment(3, three_spans()).is_ok());
  const std::string old_index = read_bytes(store_->index_path(3));
  std::vector<WalRecord> other = three_spans();
  // Changing one field keeps the id, the keys and the record count but changes the data bytes, so
  // the old index's recorded data CRC no longer describes the file.
  other[0].fields.model = "m";
  ASSERT_TRUE(store_->flush_to_segment(3, other).is_ok());
  overwrite(store_->index_path(3), old_index);
  EXPECT_FALSE(open_store()->validate_index(3).has_value());
}

TEST_F(SegstoreTest, WriteIndexRefusesBytesThatDoNotLocate) {
  const std::string data = [&] {
    EXPECT_TRUE(store_->flush_to_segment(4, three_spans()).is_ok());
    return read_bytes(store_->seg_path(4));
  }();
  EXPECT_TRUE(store_->write_index_from_segment_bytes(4, data).has_value());
  EXPECT_FALSE(store_->write_index_from_segment_bytes(4, data.substr(0, 3)).has_value());
  std::string trailing = data + "x";  // sealed, but one byte past the last record
  // Recomputes the leading CRC over everything after its own 4 bytes, so the checksum passes and
  // only walking the records finds the stray byte.
  store_u32(trailing.data(), crc32(std::string_view(trailing).substr(4)));
  EXPECT_FALSE(store_->write_index_from_segment_bytes(4, trailing).has_value());
}

TEST_F(SegstoreTest, TwoProcessesRebuildingOneIndexNeverShareATemporaryFile) {
  std::vector<WalRecord> rs;
  for (uint64_t i = 0; i < 2000; ++i) rs.push_back(make_record(i % 50, i, i));
  ASSERT_TRUE(store_->flush_to_segment(9, rs).is_ok());
  const std::string data = read_bytes(store_->seg_path(9));
  const std::string good_index = read_bytes(store_->index_path(9));

  pid_t kids[2];
  for (pid_t& kid : kids) {
    // Each child opens its own store on the shared directory, as a separate process would, and
    // leaves through _exit so none of the parent's test-framework teardown runs in it.
    kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      auto s = FileSegmentStore::open(dir_);
      int failures = 0;
      for (int round = 0; round < 40; ++round) {
        // Both children rewrite the same index concurrently; each must publish through its own
        // temporary file, or a validation could read the other's partial bytes.
        if (!(*s)->write_index_from_segment_bytes(9, data)) ++failures;
        if (!(*s)->validate_index(9)) ++failures;  // never observes a half-written index
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(read_bytes(store_->index_path(9)), good_index);
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{"seg-9.dat", "seg-9.idx", "verified"}));
}

}  // namespace
}  // namespace zr::testing
