// "manifest.dat": byte layout, round trips, every way a load can come back
// empty (and what it logs), atomic replacement, and a writer killed mid-save.
#include "manifest/manifest_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/file_util.h"
#include "manifest/manifest_format.h"
#include "util/crc32.h"
#include "wal/record_codec.h"

namespace zr {
namespace {

// Little-endian body builder for hand-made files.
struct Bytes {
  // Accumulated bytes; every builder appends to it and returns *this so calls chain, as in
  // Bytes().header(...).s.
  std::string s;
  Bytes& u8(uint8_t v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u32(uint32_t v) {
    // Writes the low byte first by shifting 0, 8, 16 and 24 bits and truncating to char, so u32(1)
    // appends 01 00 00 00.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& raw(std::string_view b) {
    s.append(b);
    return *this;
  }
  // Magic, format version 1 and the six header u64.
  Bytes& header(uint64_t version, uint64_t watermark, uint64_t commit_seq, uint64_t next_seg, uint64_t next_chunk,
                uint64_t count, uint32_t format = 1) {
    // The header is 4 magic bytes, a u32 format and six u64, 56 bytes in all; the 4-byte CRC
    // prefix added by with_crc brings an entry-less file to 60.
    return raw("FMTV").u32(format).u64(version).u64(watermark).u64(commit_seq).u64(next_seg).u64(next_chunk).u64(count);
  }
  // An entry up to and including delete_seq, without the chunk tag.
  Bytes& entry_head(uint64_t id, uint8_t flag_byte = 0, uint8_t del_version_tag = 0) {
    // Order matches EntryBytesFollowTheLayout: id, level byte 0, flag byte, min_ts 10, max_ts 20,
    // aux_seq 0, then the deletion-version tag; only tag 1 is followed by a u64 version, here 3.
    u64(id).u8(0).u8(flag_byte).u64(10).u64(20).u64(0).u8(del_version_tag);
    if (del_version_tag == 1) u64(3);
    // A word count of 1 and the word 0x5, which marks ordinals 0 and 2, then delete_seq 0; the
    // caller appends the chunk tag itself.
    return u64(1).u64(0x5).u64(0);  // one word, then delete_seq
  }
};

// Prefixes the body with its little-endian CRC32, the on-disk layout; tests strip it again with
// substr(4) to get the body that decode takes.
std::string with_crc(std::string_view body) {
  Bytes b;
  b.u32(crc32(body)).raw(body);
  return b.s;
}

// Redirects file descriptor 2 into a temporary file while alive.
class StderrCapture {
 public:
  // Flushing first keeps output buffered before the capture from landing in the capture file.
  StderrCapture() {
    std::fflush(stderr);
    std::string name = (std::filesystem::temp_directory_path() / "zr_manifest_stderr_XXXXXX").string();
    // mkstemp fills in the X's inside the string, hence name.data(); unlinking at once leaves the
    // file reachable only through fd_, so nothing stays behind on disk.
    fd_ = ::mkstemp(name.data());
    ::unlink(name.c_str());
    // Keeps a duplicate of the real stderr so restore() can put it back on descriptor 2.
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
  }
  // Restores first so later output reaches the real stderr, then reads with pread from offset 0,
  // because the shared file offset already sits at the end of what was written.
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  // Setting saved_ to -1 makes a second call a no-op, so the destructor after text() does not dup2
  // a closed descriptor.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
};

// Mixes set and unset optional fields, a non-ASCII string and an empty attribute value, so a patch
// blob exercises each of these.
SpanFields rich_fields() {
  SpanFields f;
  f.status = 2;
  f.input_tokens = 11;
  f.cache_read_tokens = 3;
  f.model = "gpt-x";
  f.output_text = "你好";
  f.aux_code = 7;
  f.logs = {"a", "b"};
  f.attrs = {{"k", "v"}, {"z", ""}};
  return f;
}

// Four entries that each cover a different encoding path: no chunk (2), deletions with extreme
// timestamps (5), a default chunk (6), and patches with a version-only deletion vector (7).
PersistedManifest sample_manifest() {
  PersistedManifest p;
  p.manifest.version = 12;
  p.manifest.memtable_watermark = 9000;
  p.manifest.commit_seq = 11;
  p.next_segment_id = 8;
  p.next_chunk_id = 3;

  SegmentEntry plain;  // fresh flush output
  plain.id = 2;
  plain.min_ts = 100;
  plain.max_ts = 200;
  p.manifest.segments.emplace(2, plain);

  SegmentEntry deleted;  // retention marked rows, carries odd persisted fields
  deleted.id = 5;
  deleted.level = 1;
  deleted.flag = true;
  deleted.min_ts = 0;
  deleted.max_ts = UINT64_MAX;
  deleted.aux_seq = 42;
  deleted.delete_seq = 2;
  deleted.deletions =
      std::make_shared<const DeletionVec>(DeletionVec().with_deleted(0, 4).with_deleted(130, 5));
  p.manifest.segments.emplace(5, deleted);

  SegmentEntry patched;  // compaction output with patches
  patched.id = 7;
  patched.level = 1;
  // Three patches under keys (1,2), (UINT64_MAX,0) and (1,1); the round-trip test expects all
  // three to survive, so the keys stay distinct.
  UpgradeColChunk chunk = UpgradeColChunk()
                              .with_patch(1, 2, rich_fields(), 2)
                              .with_patch(UINT64_MAX, 0, SpanFields(), 2)
                              .with_patch(1, 1, rich_fields(), 2);
  patched.chunk = std::make_shared<const UpgradeColChunk>(std::move(chunk));
  // A deletion vector whose version was set but whose bits are all clear.
  DeletionVec only_version;
  // A version of 0 with no bits must still round-trip as present, which
  // RoundTripKeepsDeletionsChunksAndPatches checks.
  only_version.version = 0;
  patched.deletions = std::make_shared<const DeletionVec>(only_version);
  p.manifest.segments.emplace(7, patched);

  SegmentEntry empty_chunk;  // chunk present without id or patches
  empty_chunk.id = 6;
  // A default chunk is a non-null pointer with no chunk_id and no patches; it must decode as
  // present, unlike entry 2's null chunk.
  empty_chunk.chunk = std::make_shared<const UpgradeColChunk>();
  p.manifest.segments.emplace(6, empty_chunk);
  return p;
}

// same_content compares the shared deletion and chunk parts by value, so a decoded manifest with
// fresh pointers still matches.
void expect_same(const PersistedManifest& a, const PersistedManifest& b) {
  EXPECT_TRUE(a.manifest.same_content(b.manifest));
  EXPECT_EQ(a.next_segment_id, b.next_segment_id);
  EXPECT_EQ(a.next_chunk_id, b.next_chunk_id);
}

class ManifestFileTest : public ::testing::Test {
 protected:
  // The directory name carries the pid and the test name so tests do not share files; remove_all
  // first clears leftovers from an earlier run.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zr_manifest_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / kManifestFileName).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Plants exact bytes, with no CRC added and no temporary-and-rename, so tests can put damaged or
  // truncated files on disk.
  void write_raw(const std::string& bytes) {
    std::filesystem::remove(path_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pwrite_all(fd, bytes, 0, path_).is_ok());
    ::close(fd);
  }

  std::filesystem::path dir_;
  std::string path_;
};

// 60 = 4 CRC bytes + 4 magic + 4 format + 6 × 8 header words, with an entry count of 0.
TEST_F(ManifestFileTest, EmptyManifestIsSixtyBytesWithTheFixedHeader) {
  PersistedManifest p;
  p.manifest.version = 7;
  p.manifest.memtable_watermark = 120;
  p.manifest.commit_seq = 7;
  p.next_segment_id = 4;
  p.next_chunk_id = 1;
  std::string file = ManifestFile::encode(p);
  ASSERT_EQ(file.size(), 60u);
  std::string body = Bytes().header(7, 120, 7, 4, 1, 0).s;
  EXPECT_EQ(file, with_crc(body));

  ASSERT_TRUE(ManifestFile::save(path_, p).is_ok());
  ManifestLoad got = ManifestFile::load(path_);
  ASSERT_EQ(got.status, ManifestLoadStatus::kLoaded);
  ASSERT_TRUE(got.loaded());
  expect_same(*got.value, p);
}

TEST_F(ManifestFileTest, EntryBytesFollowTheLayout) {
  PersistedManifest p;
  p.manifest.version = 1;
  SegmentEntry e;
  e.id = 9;
  e.level = 1;
  e.flag = true;
  e.min_ts = 10;
  e.max_ts = 20;
  e.aux_seq = 4;
  e.delete_seq = 1;
  // with_deleted(2, 6) then with_deleted(0, 6) sets bits 2 and 0, giving the single word 0x5 and
  // version 6 that the expected bytes below spell out.
  e.deletions = std::make_shared<const DeletionVec>(DeletionVec().with_deleted(2, 6).with_deleted(0, 6));
  SpanFields f;
  f.model = "m";
  e.chunk = std::make_shared<const UpgradeColChunk>(UpgradeColChunk().with_patch(3, 4, f, 2));
  p.manifest.segments.emplace(9, e);

  std::string blob = encode_span_fields(f);
  Bytes body;
  body.header(1, 0, 0, 1, 1, 1);
  body.u64(9).u8(1).u8(1).u64(10).u64(20).u64(4);
  body.u8(1).u64(6).u64(1).u64(0x5).u64(1);           // deletions: version 6, bits [5]; delete_seq 1
  body.u8(1).u8(1).u64(2).u64(1);                     // chunk present, chunk_id 2, one patch
  body.u64(3).u64(4).u64(blob.size()).raw(blob);      // the patch
  EXPECT_EQ(ManifestFile::encode(p), with_crc(body.s));
}

TEST_F(ManifestFileTest, RoundTripKeepsDeletionsChunksAndPatches) {
  PersistedManifest p = sample_manifest();
  ASSERT_TRUE(ManifestFile::save(path_, p).is_ok());
  ManifestLoad got = ManifestFile::load(path_);
  ASSERT_EQ(got.status, ManifestLoadStatus::kLoaded);
  expect_same(*got.value, p);

  // Spot checks on fields that same_content alone would not point to if they failed.
  const Manifest& m = got.value->manifest;
  const SegmentEntry& del = m.segments.at(5);
  EXPECT_TRUE(del.deletions->is_deleted(130));
  EXPECT_EQ(del.deletions->version, 5u);
  EXPECT_TRUE(del.flag);
  EXPECT_EQ(m.segments.at(2).chunk, nullptr);
  ASSERT_NE(m.segments.at(6).chunk, nullptr);
  EXPECT_FALSE(m.segments.at(6).chunk->chunk_id.has_value());
  EXPECT_EQ(m.segments.at(7).deletions->version, 0u);
  const auto& patches = m.segments.at(7).chunk->patches;
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches.at(SpanKey{1, 2}), rich_fields());
  // Re-encoding the decoded value gives the same bytes.
  EXPECT_EQ(ManifestFile::encode(*got.value), ManifestFile::encode(p));
}

TEST_F(ManifestFileTest, ReadersAreLenientAboutTagsAndTrailingBytes) {
  // Entry 1: flag byte 7, deletions.version tag 2 (absent, one byte), chunk
  // tag 2 (present) with chunk_id tag 2 (absent) and no patches. Entries 2
  // and 3 share id 4; the later one replaces the earlier.
  Bytes b;
  b.header(3, 0, 0, 5, 1, 3);
  // After the entry head: chunk tag 2, chunk_id tag 2 and a patch count of 0.
  b.entry_head(1, 7, 2).u8(2).u8(2).u64(0);
  b.entry_head(4, 0, 1).u8(0);
  b.entry_head(4, 0, 0).u8(0);  // repeats id 4: replaces the entry above
  // The header count is 3, so decode stops before these bytes; the test expects them to be ignored
  // without any log line.
  b.raw("trailing junk");
  {
    StderrCapture cap;
    ManifestLoad got = ManifestFile::decode(b.s);
    ASSERT_EQ(got.status, ManifestLoadStatus::kLoaded);
    const Manifest& m = got.value->manifest;
    ASSERT_EQ(m.segments.size(), 2u);
    const SegmentEntry& e1 = m.segments.at(1);
    EXPECT_TRUE(e1.flag);
    EXPECT_FALSE(e1.deletions->version.has_value());
    EXPECT_EQ(e1.deletions->bits, std::vector<uint64_t>{0x5});
    ASSERT_NE(e1.chunk, nullptr);
    EXPECT_FALSE(e1.chunk->chunk_id.has_value());
    EXPECT_TRUE(e1.chunk->patches.empty());
    const SegmentEntry& e4 = m.segments.at(4);
    EXPECT_FALSE(e4.deletions->version.has_value());  // the repeat won
    EXPECT_EQ(e4.id, 4u);
    EXPECT_EQ(cap.text(), "");
  }
}

// One table row: the body handed to decode, the status expected from it, and a log substring.
struct DecodeFailure {
  const char* name;
  std::string body;
  ManifestLoadStatus status;
  std::string log;  // expected substring of the log; empty = nothing logged
};

// Builds one entry with a chunk (tag 1, chunk_id tag 1, id 1, one patch) whose patch under key
// (1,2) declares declared_len bytes and then carries blob, so the length and the content can
// disagree.
std::string bad_blob_body(std::string blob, uint64_t declared_len) {
  Bytes b;
  b.header(1, 0, 0, 2, 2, 1);
  b.entry_head(1).u8(1).u8(1).u64(1).u64(1);  // chunk with one patch
  b.u64(1).u64(2).u64(declared_len).raw(blob);
  return b.s;
}

TEST_F(ManifestFileTest, EveryDecodeFailureLoadsAsAbsent) {
  // substr(4) drops the CRC, since decode takes only the body.
  std::string good = ManifestFile::encode(sample_manifest()).substr(4);
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  // The same eight-byte prefix as the next case, followed by the version number 5.
  std::string blob_v5 = Bytes().raw("RZZRFLD2").u64(5).s;
  std::string blob_ok = encode_span_fields(rich_fields());

  // Only the magic and format failures log; every structural failure is expected to be silent.
  std::vector<DecodeFailure> cases = {
      {"empty body", "", ManifestLoadStatus::kCorrupt, ""},
      {"five bytes", "FMTV\x01", ManifestLoadStatus::kCorrupt, ""},
      {"bad magic", bad_magic, ManifestLoadStatus::kBadMagic,
       "level=ERROR event=\"manifest_decode\" reason=\"bad magic\""},
      {"format 0", Bytes().header(1, 0, 0, 1, 1, 0, 0).s, ManifestLoadStatus::kOldFormat,
       "level=WARN event=\"manifest_decode\" reason=\"old version needs migration\" found=0 current=1"},
      {"format 0 short", Bytes().raw("FMTV").u32(0).s, ManifestLoadStatus::kOldFormat, "found=0 current=1"},
      {"format 2", Bytes().header(1, 0, 0, 1, 1, 0, 2).s, ManifestLoadStatus::kFutureFormat,
       "level=ERROR event=\"manifest_decode\" reason=\"future version needs newer engine\" found=2 supported=1"},
      {"format max", Bytes().raw("FMTV").u32(UINT32_MAX).s, ManifestLoadStatus::kFutureFormat,
       "found=4294967295 supported=1"},
      {"header 55 bytes", Bytes().header(1, 0, 0, 1, 1, 0).s.substr(0, 55), ManifestLoadStatus::kCorrupt, ""},
      {"count beyond bytes", Bytes().header(1, 0, 0, 1, 1, UINT64_MAX).s, ManifestLoadStatus::kCorrupt, ""},
      {"word count beyond bytes",
       Bytes().header(1, 0, 0, 1, 1, 1).u64(1).u8(0).u8(0).u64(0).u64(0).u64(0).u8(0).u64(uint64_t{1} << 61).s,
       ManifestLoadStatus::kCorrupt, ""},
      {"patch count beyond bytes",
       [] {
         Bytes b;
         // Chunk tag 1 and chunk_id tag 0 (absent), then a patch count of UINT64_MAX that the
         // remaining bytes cannot hold.
         b.header(1, 0, 0, 1, 1, 1).entry_head(1).u8(1).u8(0).u64(UINT64_MAX);
         return b.s;
       }(),
       ManifestLoadStatus::kCorrupt, ""},
      {"blob length beyond bytes", bad_blob_body(blob_ok, blob_ok.size() + 1), ManifestLoadStatus::kCorrupt, ""},
      {"blob length huge", bad_blob_body(blob_ok, UINT64_MAX), ManifestLoadStatus::kCorrupt, ""},
      {"blob version 5", bad_blob_body(blob_v5, blob_v5.size()), ManifestLoadStatus::kCorrupt, ""},
      {"blob magic only", bad_blob_body("RZZRFLD2", 8), ManifestLoadStatus::kCorrupt, ""},
  };
  for (const DecodeFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // The same body behind a correct CRC, so load passes the checksum and fails in decode with the
    // same status.
    write_raw(with_crc(c.body));
    // Opened after write_raw, so the capture holds only what decode and load log.
    StderrCapture cap;
    ManifestLoad got = ManifestFile::decode(c.body);
    // The same bytes behind a valid CRC load the same way from disk.
    ManifestLoad from_disk = ManifestFile::load(path_);
    std::string log = cap.text();
    EXPECT_EQ(got.status, c.status) << manifest_load_status_name(got.status);
    EXPECT_FALSE(got.loaded());
    EXPECT_EQ(from_disk.status, c.status);
    EXPECT_FALSE(from_disk.loaded());
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // One line from the decode, one from the load.
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    }
  }
  // The control: the unmodified body decodes.
  EXPECT_TRUE(ManifestFile::decode(good).loaded());
}

// Every prefix of the body cuts a field that the header or an entry still expects, so each one
// must be kCorrupt rather than a shorter manifest.
TEST_F(ManifestFileTest, EveryTruncationFailsToDecode) {
  std::string body = ManifestFile::encode(sample_manifest()).substr(4);
  for (size_t len = 0; len < body.size(); ++len) {
    ManifestLoad got = ManifestFile::decode(std::string_view(body).substr(0, len));
    EXPECT_FALSE(got.loaded()) << "len=" << len;
    EXPECT_EQ(got.status, ManifestLoadStatus::kCorrupt) << "len=" << len;
  }
  EXPECT_TRUE(ManifestFile::decode(body).loaded());
}

TEST_F(ManifestFileTest, CorruptFilesOnDiskLoadAsAbsentSilently) {
  PersistedManifest p = sample_manifest();
  std::string file = ManifestFile::encode(p);
  StderrCapture cap;
  // Every single flipped byte, including the CRC itself.
  for (size_t i = 0; i < file.size(); ++i) {
    std::string bad = file;
    // XOR with 0x40 changes each byte, so every position, including the four CRC bytes, must break
    // the checksum.
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    write_raw(bad);
    EXPECT_EQ(ManifestFile::load(path_).status, ManifestLoadStatus::kChecksumMismatch) << "byte " << i;
  }
  // Every truncation of the file on disk.
  for (size_t len = 0; len < file.size(); ++len) {
    write_raw(file.substr(0, len));
    ManifestLoad got = ManifestFile::load(path_);
    EXPECT_FALSE(got.loaded()) << "len=" << len;
    // Under 4 bytes there is no CRC to read, so the status is kTooShort; from 4 bytes on, the
    // stored CRC no longer matches the shortened body, e.g. at len 4 the body is empty.
    EXPECT_EQ(got.status, len < 4 ? ManifestLoadStatus::kTooShort : ManifestLoadStatus::kChecksumMismatch)
        << "len=" << len;
  }
  EXPECT_EQ(cap.text(), "");  // checksum failures are silent

  write_raw(file);
  ManifestLoad got = ManifestFile::load(path_);
  ASSERT_TRUE(got.loaded());
  expect_same(*got.value, p);
}

TEST_F(ManifestFileTest, MissingAndUnreadableAreDistinct) {
  // Nothing exists at path_ yet.
  EXPECT_EQ(ManifestFile::load(path_).status, ManifestLoadStatus::kMissing);
  std::filesystem::create_directory(path_);  // exists, cannot be read as a file
  EXPECT_EQ(ManifestFile::load(path_).status, ManifestLoadStatus::kUnreadable);
  EXPECT_EQ(manifest_load_status_name(ManifestLoadStatus::kUnreadable), "unreadable");
}

TEST_F(ManifestFileTest, SaveReplacesWholeFileAndOverwritesStaleTemporary) {
  PersistedManifest first = sample_manifest();
  ASSERT_TRUE(ManifestFile::save(path_, first).is_ok());
  // A crash between writing the temporary file and the rename leaves a stale
  // temporary next to an intact manifest.
  for (const char* tmp : {"manifest.dat.tmp", "manifest.tmp"}) {
    int fd = ::open((dir_ / tmp).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pwrite_all(fd, std::string(5000, 'x'), 0, tmp).is_ok());
    ::close(fd);
  }
  ManifestLoad got = ManifestFile::load(path_);
  ASSERT_TRUE(got.loaded());
  expect_same(*got.value, first);

  PersistedManifest second;
  // cow_next raises the version by one and sets commit_seq to 12; dropping entry 5 checks that a
  // save removes entries rather than merging.
  second.manifest = first.manifest.cow_next(12);
  second.manifest.segments.erase(5);
  second.next_segment_id = 9;
  ASSERT_TRUE(ManifestFile::save(path_, second).is_ok());
  got = ManifestFile::load(path_);
  ASSERT_TRUE(got.loaded());
  expect_same(*got.value, second);
  EXPECT_EQ(std::filesystem::file_size(path_), ManifestFile::encode(second).size());
}

TEST_F(ManifestFileTest, FailedSaveKeepsThePreviousFile) {
  PersistedManifest first = sample_manifest();
  ASSERT_TRUE(ManifestFile::save(path_, first).is_ok());
  // Block the temporary file with a directory so the save cannot create it.
  std::filesystem::create_directory(dir_ / "manifest.dat.tmp");
  std::filesystem::create_directory(dir_ / "manifest.tmp");
  PersistedManifest second;
  second.manifest.version = 99;
  Status st = ManifestFile::save(path_, second);
  EXPECT_FALSE(st.is_ok());
  EXPECT_FALSE(st.message().empty());
  ManifestLoad got = ManifestFile::load(path_);
  ASSERT_TRUE(got.loaded());
  expect_same(*got.value, first);

  // A missing parent directory also makes save fail.
  EXPECT_FALSE(ManifestFile::save((dir_ / "no_such_dir" / "manifest.dat").string(), first).is_ok());
}

// A writer killed at an arbitrary point of its save loop never leaves a torn
// manifest: the file holds one of the versions it finished writing (or the
// one in progress, if the rename had happened).
TEST_F(ManifestFileTest, WriterKilledMidSaveLeavesACompleteManifest) {
  // The child writes each version number into the pipe only after save returned, so the parent
  // learns the highest version that is complete on disk.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    PersistedManifest p = sample_manifest();
    // Loops until killed; _exit leaves the forked child without running exit handlers inherited
    // from the test process.
    for (uint64_t v = 1;; ++v) {
      p.manifest.version = v;
      p.next_segment_id = v + 100;
      if (!ManifestFile::save(path_, p).is_ok()) ::_exit(2);
      if (::write(fds[1], &v, sizeof v) != sizeof v) ::_exit(3);
    }
  }
  ::close(fds[1]);
  // Waits for 40 acknowledged saves so the kill lands mid-loop rather than before the first save.
  uint64_t acked = 0;
  while (acked < 40) ASSERT_EQ(::read(fds[0], &acked, sizeof acked), static_cast<ssize_t>(sizeof acked));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Shows the child died from the kill and did not leave through _exit(2) or _exit(3) after a
  // failed save or write.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Drain what the child acknowledged before it died.
  uint64_t v = 0;
  while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) acked = v;
  ::close(fds[0]);

  ManifestLoad got = ManifestFile::load(path_);
  ASSERT_EQ(got.status, ManifestLoadStatus::kLoaded);
  const PersistedManifest& p = *got.value;
  // At least the last acknowledged version, since that save finished; at most one more, because
  // the child may finish the next save before acknowledging it.
  EXPECT_GE(p.manifest.version, acked);
  EXPECT_LE(p.manifest.version, acked + 1);  // renamed, not yet acknowledged
  // The child set next_segment_id to version + 100 in the same save, so a mismatch would mean a
  // mix of two saves.
  EXPECT_EQ(p.next_segment_id, p.manifest.version + 100);
  PersistedManifest expected = sample_manifest();
  expected.manifest.version = p.manifest.version;
  expected.next_segment_id = p.next_segment_id;
  expect_same(p, expected);
}

// ---- Segment origins: an additive block after the entries.

PersistedManifest manifest_with_origins() {
  PersistedManifest p = sample_manifest();
  p.manifest.segments.at(2).origin = SegmentOrigin{5, 9, 1234, 0xDEADBEEF};
  p.manifest.segments.at(7).origin = SegmentOrigin{10, 10, 60, 7};
  return p;
}

// The block is the magic, a u64 count, and per origin the id, first_lsn, last_lsn, data_len as u64
// and data_crc as u32, 36 bytes per record.
std::string origins_block(std::initializer_list<std::pair<uint64_t, SegmentOrigin>> origins) {
  Bytes b;
  b.raw("SGOR").u64(origins.size());
  for (const auto& [id, o] : origins) b.u64(id).u64(o.first_lsn).u64(o.last_lsn).u64(o.data_len).u32(o.data_crc);
  return b.s;
}

TEST_F(ManifestFileTest, SegmentOriginsFollowTheEntriesAndRoundTrip) {
  PersistedManifest without = sample_manifest();
  PersistedManifest with = manifest_with_origins();
  const std::string old_body = ManifestFile::encode(without).substr(4);
  const std::string body = ManifestFile::encode(with).substr(4);
  // The entries are written exactly as before; the block only follows them,
  // where earlier readers stop reading.
  EXPECT_EQ(body, old_body + origins_block({{2, {5, 9, 1234, 0xDEADBEEF}}, {7, {10, 10, 60, 7}}}));

  ASSERT_TRUE(ManifestFile::save(path_, with).is_ok());
  ManifestLoad got = ManifestFile::load(path_);
  ASSERT_TRUE(got.loaded());
  expect_same(*got.value, with);
  EXPECT_EQ(got.value->manifest.segments.at(2).origin, (SegmentOrigin{5, 9, 1234, 0xDEADBEEF}));
  EXPECT_FALSE(got.value->manifest.segments.at(6).origin.has_value());
  // Origins take part in value equality.
  EXPECT_FALSE(with.manifest.same_content(without.manifest));
}

TEST_F(ManifestFileTest, ADamagedOriginsBlockIsIgnoredWhole) {
  const std::string entries = ManifestFile::encode(sample_manifest()).substr(4);
  const std::string good = origins_block({{2, {5, 9, 1234, 1}}, {7, {10, 10, 60, 7}}});
  struct Case {
    const char* name;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"cut short", good.substr(0, good.size() - 1)},
      {"count beyond the bytes", origins_block({{2, {5, 9, 1234, 1}}}).replace(4, 8, std::string("\x09\0\0\0\0\0\0\0", 8))},
      {"unknown segment", origins_block({{2, {5, 9, 1234, 1}}, {99, {1, 2, 3, 4}}})},
      {"other magic", "SGOX" + good.substr(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture cap;
    ManifestLoad got = ManifestFile::decode(entries + c.tail);
    // The entries still load, every origin stays absent and nothing is logged.
    ASSERT_TRUE(got.loaded());
    expect_same(*got.value, sample_manifest());
    for (const auto& [id, e] : got.value->manifest.segments) EXPECT_FALSE(e.origin.has_value()) << id;
    EXPECT_EQ(cap.text(), "");
  }
}

}  // namespace
}  // namespace zr
