// metadata.dat versions told apart by their stamps, rejection reasons, and
// damaged files kept aside by a writer but left in place by a reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/file_util.h"
#include "metadata/metadata_disk.h"
#include "metadata/metadata_file.h"
#include "metadata/metadata_store.h"
#include "tests/cpp/process_lock/test_util.h"
#include "util/crc32.h"

namespace zr {
namespace {

using testing::ScratchDir;

// Builds an annotation input with only the trace id and label set, leaving every other member at
// its default.
AnnotationInput input(uint64_t trace, std::string label) {
  AnnotationInput in;
  in.trace_id = trace;
  in.label = std::move(label);
  return in;
}

// Collects the full paths of files next to path whose names start with its file name plus
// ".damaged-"; rfind(..., 0) == 0 is a prefix test. Order follows directory_iterator, so tests
// index the result only when it holds one entry.
std::vector<std::string> kept_aside(const std::string& path) {
  std::vector<std::string> out;
  const std::filesystem::path p(path);
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    if (e.path().filename().string().rfind(p.filename().string() + ".damaged-", 0) == 0) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

void write_bytes(const std::string& path, std::string_view bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the caller's next line runs.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Prefixes body with its CRC-32 in four bytes, lowest byte first, the same layout encode uses for
// the file's first four bytes; e.g. a CRC of 0x11223344 becomes bytes 44 33 22 11.
std::string with_crc(std::string body) {
  std::string out(4, '\0');
  const uint32_t c = crc32(body);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(c >> (8 * i));
  out.append(body);
  return out;
}

class MetadataDiskTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  // Initialised after dir_ because dir_ is declared first; swapping the two declarations would
  // read an unbuilt scratch directory.
  std::string path_ = dir_.path() + "/metadata.dat";
};

TEST_F(MetadataDiskTest, RejectionReasons) {
  MetadataState s;
  // good is the encoded empty state: CRC in bytes 0 to 3, then the body, with the magic at 4 and
  // the version at 8.
  const std::string good = metadata_file::encode(s);
  // Dropping the CRC leaves the body, where offset 4 is the low byte of the version; with_crc
  // later gives it a valid checksum, so only the version check can reject it.
  std::string version3 = good.substr(4);
  version3[4] = 3;
  std::string flipped = good;
  // Byte 20 lies inside the next-id counters, and the CRC is left stale, so the checksum test
  // fails before any field is read.
  flipped[20] ^= 1;
  const struct {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"", "shorter than 4 bytes"},
      {good.substr(0, 3), "shorter than 4 bytes"},
      {flipped, "checksum mismatch"},
      {good.substr(0, good.size() - 1), "checksum mismatch"},
      {with_crc("SQLite format 3"), "unknown magic"},
      {with_crc(version3), "unsupported version 3"},
      {with_crc(good.substr(4, 40)), "undecodable records"},
  };
  // Each case pins both sides: decode_file must refuse the bytes and rejection_reason must name
  // that exact cause. Removing the last byte reports a checksum mismatch, not a truncation,
  // because the CRC is checked first; good.substr(4, 40) keeps magic, version and the four u64
  // counters (4 + 4 + 32 bytes) but no list counts.
  for (const auto& c : cases) {
    EXPECT_FALSE(metadata_file::decode_file(c.bytes).has_value());
    EXPECT_EQ(metadata_disk::rejection_reason(c.bytes), c.reason);
  }
}

TEST_F(MetadataDiskTest, DamagedFileAtOpenIsKeptAsideByteForByte) {
  // A temporary store writes one annotation and is gone by the next line; dropping 5 bytes then
  // breaks the CRC.
  ASSERT_TRUE(MetadataStore(path_).add_annotation(input(1, "lost unless kept"), std::nullopt).is_ok());
  std::string bytes = read_file(path_).value();
  bytes.resize(bytes.size() - 5);
  write_bytes(path_, bytes);

  // Opening on a damaged file yields an empty state, moves the file aside unchanged and leaves
  // nothing at path_.
  MetadataStore store(path_);
  EXPECT_EQ(store.snapshot(), MetadataState{});
  auto aside = kept_aside(path_);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]).value(), bytes);
  EXPECT_FALSE(file_exists(path_));
  // The first save after that writes a new file holding only the new annotation and does not touch
  // the kept copy.
  ASSERT_TRUE(store.add_annotation(input(2, "new"), std::nullopt).is_ok());
  EXPECT_EQ(read_file(aside[0]).value(), bytes);
  ASSERT_EQ(metadata_file::load(path_)->annotations.size(), 1u);

  // A second damaged version gets a name of its own.
  write_bytes(path_, "xx");
  MetadataStore again(path_);
  // Two entries mean the second damaged file did not overwrite the first kept copy.
  EXPECT_EQ(kept_aside(path_).size(), 2u);
}

TEST_F(MetadataDiskTest, ReaderLeavesADamagedFileInPlaceAndAWriterMovesIt) {
  MetadataStore store(path_);
  ASSERT_TRUE(store.add_annotation(input(1, "kept in memory"), std::nullopt).is_ok());
  // The store's own save does not count as a change on disk.
  EXPECT_FALSE(store.disk_changed());
  write_bytes(path_, "damaged by someone");
  EXPECT_TRUE(store.disk_changed());

  // Reloading with kLeave fails on the damaged file but neither moves it nor drops the annotation
  // held in memory.
  EXPECT_FALSE(store.refresh_from_disk(MetadataStore::OnDamage::kLeave));
  EXPECT_TRUE(file_exists(path_));
  EXPECT_TRUE(kept_aside(path_).empty());
  EXPECT_FALSE(store.disk_changed());  // this version was looked at already

  // A writer's reload does not pass over it: it moves it aside, keeps memory,
  // and its next save writes what memory holds.
  EXPECT_FALSE(store.refresh_from_disk());
  // Only one copy is made, even though the same damaged version was already examined by the kLeave
  // refresh.
  ASSERT_EQ(kept_aside(path_).size(), 1u);
  EXPECT_EQ(store.annotations({}).size(), 1u);
  ASSERT_TRUE(store.add_annotation(input(2, "next"), std::nullopt).is_ok());
  // The save writes memory's state, the kept annotation plus the new one, over the damaged file's
  // old place.
  EXPECT_EQ(metadata_file::load(path_)->annotations.size(), 2u);
}

// Saves of one size in quick succession (within one tick of the file
// system's clock) are still told apart by another store.
TEST_F(MetadataDiskTest, EverySaveIsSeenByAnotherStore) {
  MetadataStore writer(path_);
  ASSERT_TRUE(writer.add_annotation(input(1, "x"), std::nullopt).is_ok());
  // Opened after the first save, so the reader starts in step with the file.
  MetadataStore reader(path_);
  EXPECT_FALSE(reader.disk_changed());
  for (int i = 0; i < 200; ++i) {
    AnnotationPatch patch;
    // Statuses alternate, resolved at i = 0 and active at i = 1, so every save changes content
    // while keeping the file's length.
    patch.status = i % 2 ? AnnotationStatus::active : AnnotationStatus::resolved;
    ASSERT_TRUE(writer.update_annotation(1, std::nullopt, patch)->has_value());
    ASSERT_TRUE(reader.disk_changed()) << i;
    ASSERT_TRUE(reader.refresh_from_disk(MetadataStore::OnDamage::kLeave)) << i;
    ASSERT_EQ(reader.annotations({}).at(0).status, *patch.status) << i;
    // A successful reload makes the loaded version the one compared against.
    ASSERT_FALSE(reader.disk_changed()) << i;
  }
  // Deleting the file counts as a change; the failed reload still keeps the one annotation in
  // memory.
  std::filesystem::remove(path_);
  EXPECT_TRUE(reader.disk_changed());
  EXPECT_FALSE(reader.refresh_from_disk(MetadataStore::OnDamage::kLeave));
  EXPECT_EQ(reader.annotations({}).size(), 1u);
}

TEST_F(MetadataDiskTest, DetachedLoadIsACopyThatNeverWrites) {
  // With no file there is no copy at all.
  EXPECT_EQ(MetadataStore::load_detached(path_), nullptr);
  ASSERT_TRUE(MetadataStore(path_).add_annotation(input(1, "x"), std::nullopt).is_ok());
  auto copy = MetadataStore::load_detached(path_);
  ASSERT_NE(copy, nullptr);
  // The copy carries no path, so its saves go nowhere.
  EXPECT_FALSE(copy->path().has_value());
  const std::string before = read_file(path_).value();
  ASSERT_TRUE(copy->add_annotation(input(2, "only in the copy"), std::nullopt).is_ok());
  EXPECT_EQ(read_file(path_).value(), before);
  write_bytes(path_, "bad");
  // A damaged file gives no copy, and unlike opening a store it is left in place.
  EXPECT_EQ(MetadataStore::load_detached(path_), nullptr);
  EXPECT_TRUE(kept_aside(path_).empty());
}

}  // namespace
}  // namespace zr
