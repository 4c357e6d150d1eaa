// Remembered whole-file checks of segment files: the file format refuses
// any damage, trust needs the very identity that was checked (and a check
// made well after the file's last change), a file changed in place or put
// in place is read whole again, and even a remembered check that lies about
// a damaged file never lets damaged record bytes out of a point read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "segstore/verified_files.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "segstore_test_util.h"

namespace zr::testing {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

FileIdentity identity(uint64_t ino, int64_t changed_ns) { return FileIdentity{7, ino, 4096, changed_ns, changed_ns}; }

std::vector<WalRecord> records() {
  return {make_record(1, 1, 0), make_record(1, 2, 1), make_record(3, 1, 2, std::string(200, 'x'))};
}

TEST(VerifiedFilesFormat, RoundTripsAndRefusesEveryDamagedByte) {
  std::map<SegmentId, VerifiedSegment> entries;
  entries[3] = VerifiedSegment{identity(11, 5 * kSecond), {4096, 0xABCD}, identity(12, 6 * kSecond), 9, 7 * kSecond,
                               8 * kSecond};
  entries[9] = VerifiedSegment{identity(13, 5 * kSecond), {100, 1}, std::nullopt, 0, 9 * kSecond, 0};
  const std::string bytes = VerifiedFiles::encode(entries);
  ASSERT_EQ(bytes.size(), 24u + 2 * VerifiedFiles::kEntrySize + 4);
  auto back = VerifiedFiles::decode(bytes);
  ASSERT_TRUE(back.is_ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at(3).data, entries[3].data);
  EXPECT_EQ(back->at(3).info, entries[3].info);
  EXPECT_EQ(back->at(3).index, entries[3].index);
  EXPECT_EQ(back->at(3).index_entries, 9u);
  EXPECT_EQ(back->at(3).index_checked_at_ns, 8u * kSecond);
  EXPECT_FALSE(back->at(9).index.has_value());
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string bad = bytes;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    EXPECT_FALSE(VerifiedFiles::decode(bad).is_ok()) << "byte " << i;
  }
  EXPECT_FALSE(VerifiedFiles::decode(bytes.substr(0, bytes.size() - 1)).is_ok());
  EXPECT_FALSE(VerifiedFiles::decode(bytes + '\0').is_ok());
  EXPECT_FALSE(VerifiedFiles::decode("").is_ok());
}

// An entry count is checked against the file's length before anything is
// read for it; with the checksum sealed again only the count rejects the file.
TEST(VerifiedFilesCodec, ImpossibleCountIsRejectedWithAReason) {
  std::map<SegmentId, VerifiedSegment> entries;
  entries[3] = VerifiedSegment{identity(11, 5 * kSecond), {4096, 0xABCD}, std::nullopt, 0, 7 * kSecond, 0};
  const std::string good = VerifiedFiles::encode(entries);
  for (uint64_t count : {uint64_t{2}, uint64_t{1} << 40, UINT64_MAX}) {
    std::string bad = good;
    store_u64(&bad[16], count);
    store_u32(&bad[bad.size() - 4], crc32(std::string_view(bad).substr(0, bad.size() - 4)));
    Result<std::map<SegmentId, VerifiedSegment>> decoded = VerifiedFiles::decode(bad);
    ASSERT_FALSE(decoded.is_ok()) << count;
    EXPECT_EQ(decoded.message(), "entry count " + std::to_string(count) + " does not fit the file's length");
  }
  ASSERT_TRUE(VerifiedFiles::decode(good).is_ok());
  EXPECT_EQ(VerifiedFiles::decode(good.substr(0, 10)).message(), "shorter than its header");
}

TEST(VerifiedFilesTrust, NeedsTheCheckedIdentitySettledStampsAndTheExpectedFile) {
  VerifiedFiles v("/nonexistent/verified");
  const int64_t t = 100 * kSecond;
  const FileIdentity data = identity(21, t);
  const SegmentDataInfo info{4096, 77};
  v.record_data(1, data, info, t + 2 * kSecond);
  EXPECT_EQ(v.trusted_data(1, data, std::nullopt), info);
  EXPECT_EQ(v.trusted_data(1, data, info), info);
  EXPECT_FALSE(v.trusted_data(1, data, SegmentDataInfo{4096, 78}).has_value()) << "another segment's file";
  EXPECT_FALSE(v.trusted_data(2, data, std::nullopt).has_value()) << "another segment id";

  struct Change {
    const char* name;
    void (*edit)(FileIdentity&);
  };
  const Change changes[] = {
      {"inode (renamed over)", [](FileIdentity& f) { f.ino += 1; }},
      {"device", [](FileIdentity& f) { f.dev += 1; }},
      {"size (cut or grown)", [](FileIdentity& f) { f.size -= 1; }},
      {"mtime (written)", [](FileIdentity& f) { f.mtime_ns += 1; }},
      {"ctime (written, touched)", [](FileIdentity& f) { f.ctime_ns += 1; }},
  };
  for (const Change& c : changes) {
    FileIdentity now = data;
    c.edit(now);
    EXPECT_FALSE(v.trusted_data(1, now, std::nullopt).has_value()) << c.name;
  }

  // A check that began within the margin of the last change may have missed
  // a second change in the same timestamp tick.
  v.record_data(3, data, info, t + VerifiedFiles::kStampMargin - 1);
  EXPECT_FALSE(v.trusted_data(3, data, std::nullopt).has_value());
  v.record_data(3, data, info, t + VerifiedFiles::kStampMargin);
  EXPECT_TRUE(v.trusted_data(3, data, std::nullopt).has_value());

  // The index is trusted only beside the data file it was checked with.
  const FileIdentity index = identity(22, t);
  v.record_index(1, data, index, 5, t + 2 * kSecond);
  EXPECT_EQ(v.trusted_index(1, data, index), 5u);
  EXPECT_FALSE(v.trusted_index(1, identity(23, t), index).has_value());
  EXPECT_FALSE(v.trusted_index(1, data, identity(24, t)).has_value());
  v.record_index(1, identity(23, t), index, 5, t + 2 * kSecond);  // not the recorded data file: ignored
  EXPECT_EQ(v.trusted_index(1, data, index), 5u);
  v.record_data(1, identity(23, t), info, t + 2 * kSecond);  // a new data file drops the old index
  EXPECT_FALSE(v.trusted_index(1, identity(23, t), index).has_value());
}

TEST_F(SegstoreTest, RememberedChecksSurviveASaveAndADamagedFileIsIgnored) {
  const std::string path = path_join(dir_, "verified");
  const FileIdentity data = identity(31, kSecond);
  {
    VerifiedFiles v(path);
    v.record_data(4, data, {10, 20}, 5 * kSecond);
    v.save_if_changed();
  }
  VerifiedFiles reread(path);
  reread.refresh();
  EXPECT_TRUE(reread.trusted_data(4, data, std::nullopt).has_value());

  flip_byte(path, 30);
  VerifiedFiles damaged(path);
  damaged.refresh();
  EXPECT_EQ(damaged.size(), 0u);
  EXPECT_FALSE(damaged.trusted_data(4, data, std::nullopt).has_value());
}

TEST_F(SegstoreTest, KnownSoundFilesSkipOnlyTheirOwnChecksums) {
  ASSERT_TRUE(store_->flush_to_segment(1, records()).is_ok());
  const auto data = identity_of_path(store_->seg_path(1), *FileSystem::posix());
  const auto index = identity_of_path(store_->index_path(1), *FileSystem::posix());
  ASSERT_TRUE(data && index);
  const uint64_t data_len = read_bytes(store_->seg_path(1)).size();

  auto full = store_->validate_index(1);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->data_bytes_read, data_len);
  EXPECT_EQ(full->data_identity, data);
  EXPECT_EQ(full->index_identity, index);

  auto known = store_->validate_index(1, KnownSoundFiles{data, index});
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->data_bytes_read, segfmt::kDataHeadSize);
  EXPECT_EQ(known->header, full->header);

  // Known sound, but not these files: everything is checked.
  FileIdentity other = *data;
  other.ino += 1;
  auto unknown = store_->validate_index(1, KnownSoundFiles{other, other});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->data_bytes_read, data_len);

  // An index damaged in place has a new identity: its checksum is computed
  // and it is refused even though the data file is known sound.
  std::string idx = read_bytes(store_->index_path(1));
  idx[45] ^= 1;
  overwrite(store_->index_path(1), idx);
  EXPECT_FALSE(store_->validate_index(1, KnownSoundFiles{data, index}).has_value());
}

TEST_F(SegstoreTest, CheckedFilesAreRememberedAndReadAgainOnceChanged) {
  ASSERT_TRUE(store_->flush_to_segment(1, records()).is_ok());
  const SegmentId live[] = {1};
  // Files written by another program than the store: what the writer
  // recorded is gone, and the files are stamped as written now.
  ASSERT_EQ(::unlink(path_join(dir_, "verified").c_str()), 0);
  ASSERT_EQ(::utimes(store_->seg_path(1).c_str(), nullptr), 0);
  ASSERT_EQ(::utimes(store_->index_path(1).c_str(), nullptr), 0);
  // A check only counts once the file's stamps are older than the margin.
  std::this_thread::sleep_for(std::chrono::nanoseconds(VerifiedFiles::kStampMargin + 50'000'000));

  auto first = open_store();
  ASSERT_TRUE(first->check_data_file(1).is_ok());
  EXPECT_EQ(first->whole_file_checks(), 1u);
  first->save_segment_checks(live);

  auto second = open_store();
  ASSERT_TRUE(second->check_data_file(1).is_ok());
  EXPECT_EQ(second->whole_file_checks(), 0u);
  // The first read of the segment in this "process" checksums neither file.
  const SpanKey key[] = {{1, 2}};
  auto point = second->scan_records_for_keys(1, key);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->indexes_validated, 1u);
  EXPECT_EQ(point->data_bytes_read, segfmt::kDataHeadSize + encoded_len(records()[1]));
  ASSERT_EQ(point->records.size(), 1u);
  EXPECT_EQ(point->records[0].second, records()[1]);

  // Rewritten in place with one byte changed: same inode, same size.
  flip_byte(store_->seg_path(1), 60);
  auto third = open_store();
  EXPECT_FALSE(third->check_data_file(1).is_ok());
  EXPECT_EQ(third->whole_file_checks(), 1u);
  EXPECT_FALSE(third->scan_records_for_keys(1, key).has_value());
}

// The files a store writes are recorded as checked without being read: a
// store opened next (as after a crash) reads neither file whole, and any
// write through the file system afterwards, even within the same second,
// with the size kept and the modification time put back, is caught.
TEST_F(SegstoreTest, WrittenFilesAreRecordedAndAnyLaterWriteIsCaught) {
  const std::vector<WalRecord> rs = records();
  ASSERT_TRUE(store_->flush_to_segment(1, rs).is_ok());
  ASSERT_TRUE(store_->flush_to_segment(2, rs).is_ok());
  const SegmentId live[] = {1, 2};
  struct stat written;
  ASSERT_EQ(::stat(store_->seg_path(1).c_str(), &written), 0);
  EXPECT_LE(static_cast<int64_t>(written.st_mtim.tv_sec) * kSecond + written.st_mtim.tv_nsec,
            static_cast<int64_t>(unix_now_ns()) - VerifiedFiles::kWriterBackdate)
      << "stamped in the past";

  auto reopened = open_store();  // the "verified" file alone tells it
  ASSERT_TRUE(reopened->check_data_file(1).is_ok());
  ASSERT_TRUE(reopened->check_data_file(2).is_ok());
  EXPECT_EQ(reopened->whole_file_checks(), 0u);
  const SpanKey key[] = {{1, 2}};
  auto point = reopened->scan_records_for_keys(1, key);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->data_bytes_read, segfmt::kDataHeadSize + encoded_len(rs[1]));
  reopened->save_segment_checks(live);

  struct Tamper {
    const char* name;
    SegmentId id;
    bool restore_mtime;
  };
  for (const Tamper& t : {Tamper{"one byte rewritten in place", 1, false},
                          Tamper{"rewritten, modification time put back", 2, true}}) {
    const std::string path = store_->seg_path(t.id);
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // The change time of the rename must lie in an earlier tick than that
    // of the tampering for the put-back time to show.
    if (t.restore_mtime) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    flip_byte(path, 60);
    if (t.restore_mtime) {
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    auto next = open_store();
    EXPECT_FALSE(next->check_data_file(t.id).is_ok()) << t.name;
    EXPECT_EQ(next->whole_file_checks(), 1u) << t.name;
    EXPECT_FALSE(next->scan_records_for_keys(t.id, key).has_value()) << t.name;
  }
}

TEST(VerifiedFilesTrust, AWriterRecordsOnlyWhatItsStampStillDescribes) {
  VerifiedFiles v("/nonexistent/verified");
  const int64_t stamp = 100 * kSecond;
  FileIdentity data{7, 41, 4096, stamp, stamp + 2 * kSecond};  // ctime: the rename
  const SegmentDataInfo info{4096, 5};
  v.record_written_data(1, data, info, stamp);
  EXPECT_EQ(v.trusted_data(1, data, info), info);
  FileIdentity index{7, 42, 900, stamp, stamp + 2 * kSecond};
  v.record_written_index(1, data, index, 3, stamp);
  EXPECT_EQ(v.trusted_index(1, data, index), 3u);
  // Written by someone after the stamp, or not the length written: not recorded.
  FileIdentity later = data;
  later.mtime_ns = stamp + 1;
  v.record_written_data(2, later, info, stamp);
  EXPECT_FALSE(v.trusted_data(2, later, info).has_value());
  v.record_written_data(3, data, SegmentDataInfo{4095, 5}, stamp);
  EXPECT_FALSE(v.trusted_data(3, data, std::nullopt).has_value());
  // The writer's flags survive the file.
  std::map<SegmentId, VerifiedSegment> entries{{1, VerifiedSegment{data, info, index, 3, 0, 0, true, true}}};
  auto back = VerifiedFiles::decode(VerifiedFiles::encode(entries));
  ASSERT_TRUE(back.is_ok());
  EXPECT_TRUE(back->at(1).data_written);
  EXPECT_TRUE(back->at(1).index_written);
  // A whole-file check recorded later replaces the writer's record and its rule.
  v.record_data(1, data, info, stamp + 2 * kSecond);
  EXPECT_FALSE(v.trusted_data(1, data, info).has_value()) << "checked within a second of the rename";
}

// Even if the remembered check were wrong (the identity could not tell a
// damaged file), each record a point read serves is checked against its own
// CRC, and full scans check the whole file.
TEST_F(SegstoreTest, DamageBehindARememberedCheckNeverReachesAReader) {
  const std::vector<WalRecord> rs = records();
  ASSERT_TRUE(store_->flush_to_segment(1, rs).is_ok());
  const SegmentDataInfo written{read_bytes(store_->seg_path(1)).size(),
                                load_u32(read_bytes(store_->seg_path(1)).data())};
  // Damage inside the long record of span (3, 1), the last one written.
  const std::string before = read_bytes(store_->seg_path(1));
  flip_byte(store_->seg_path(1), before.size() - 50);

  auto reader = open_store();
  const auto data = identity_of_path(store_->seg_path(1), *FileSystem::posix());
  const auto index = identity_of_path(store_->index_path(1), *FileSystem::posix());
  const uint64_t later = unix_now_ns() + 10 * kSecond;
  reader->verified_files().record_data(1, *data, written, later);
  reader->verified_files().record_index(1, *data, *index, rs.size(), later);
  ASSERT_TRUE(reader->check_data_file(1).is_ok()) << "the lie is believed";

  const SpanKey damaged[] = {{3, 1}};
  EXPECT_FALSE(reader->scan_records_for_keys(1, damaged).has_value());
  EXPECT_FALSE(reader->scan_fold_inputs_for_keys(1, damaged).has_value());
  const SpanKey sound[] = {{1, 2}};
  auto ok = reader->scan_records_for_keys(1, sound);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->records.size(), 1u);
  EXPECT_EQ(ok->records[0].second, rs[1]);
  EXPECT_FALSE(reader->scan_records(1).is_ok());
  EXPECT_FALSE(reader->scan_fold_inputs(1).is_ok());
}

}  // namespace
}  // namespace zr::testing
