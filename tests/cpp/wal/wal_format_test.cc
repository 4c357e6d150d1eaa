// Frame and state-file bytes: layout, parsing that stops at the first bad
// frame (missing or wrong commit byte, CRC mismatch, undecodable payload,
// impossible length), and strict acceptance of the 40-byte state.
#include "wal/wal_format.h"

#include <gtest/gtest.h>

#include "tests/cpp/wal/wal_test_util.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "wal/record_codec.h"

namespace zr {
namespace {

using testing_util::sample_records;

// Encodes one frame that starts at `first_lsn`; a failed encode is recorded as a test failure, but
// whatever `out` holds is still returned.
std::string frame(uint64_t first_lsn, const std::vector<WalRecord>& records) {
  std::string out;
  EXPECT_TRUE(encode_frame_into(first_lsn, records, out));
  return out;
}

TEST(WalFrame, Layout) {
  const auto records = sample_records(0, 3);
  const std::string f = frame(5, records);
  const std::string payload = encode_batch(records);
  // A frame is an 8-byte first LSN, a 4-byte payload length, the payload, a 4-byte CRC of the
  // payload and one commit byte: 8 + 4 + 4 + 1 = 17 bytes around the payload.
  ASSERT_EQ(f.size(), payload.size() + 17);
  EXPECT_EQ(load_u64(f.data()), 5u);
  EXPECT_EQ(load_u32(f.data() + 8), payload.size());
  EXPECT_EQ(f.substr(12, payload.size()), payload);
  EXPECT_EQ(load_u32(f.data() + 12 + payload.size()), crc32(payload));
  EXPECT_EQ(f.back(), '\x01');
}

TEST(WalFrame, ParsesConsecutiveFramesAndNextLsn) {
  const auto a = sample_records(0, 3);
  // The first frame holds LSNs 1..3, the empty frame takes LSN 4 alone, and the last frame holds
  // LSNs 5 and 6.
  const std::string bytes = frame(1, a) + frame(4, {}) + frame(5, sample_records(3, 2));
  ParsedFrames p = parse_frames_with_consumed(bytes);
  ASSERT_EQ(p.frames.size(), 3u);
  EXPECT_EQ(p.consumed, bytes.size());
  EXPECT_EQ(p.frames[0].records, a);
  EXPECT_EQ(lsn_after(p.frames[0]), 4u);
  EXPECT_EQ(lsn_after(p.frames[1]), 5u);  // an empty frame consumes one LSN
  EXPECT_EQ(lsn_after(p.frames[2]), 7u);
  // Keeps only records above LSN 2: LSN 3 from the first frame, nothing from the empty frame, then
  // 5 and 6.
  auto after = collect_after(std::move(p.frames), 2);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].first, 3u);
  EXPECT_EQ(after[0].second, a[2]);
  EXPECT_EQ(after[1].first, 5u);
  EXPECT_EQ(after[2].first, 6u);
}

TEST(WalFrame, ParsingStopsAtTheFirstBadFrame) {
  const std::string good = frame(1, sample_records(0, 2));
  const std::string second = frame(3, sample_records(2, 2));
  const std::string third = frame(5, sample_records(4, 1));
  const size_t payload2 = second.size() - 17;
  struct Case {
    const char* name;
    std::string damaged_second;
  };
  std::string no_commit = second.substr(0, second.size() - 1);
  std::string zero_commit = second;
  zero_commit.back() = '\0';
  std::string flipped = second;
  // Offset 12 is where the payload starts, so this flips a bit in the middle of the payload and
  // leaves the stored CRC unchanged.
  flipped[12 + payload2 / 2] ^= 0x10;
  std::string bad_crc = second;
  // The CRC sits in the four bytes before the commit byte, so size - 2 is its last byte.
  bad_crc[second.size() - 2] ^= 1;
  // Valid CRC over a payload that is not a batch.
  std::string not_batch;
  put_u64(not_batch, 3);
  put_u32(not_batch, 4);
  not_batch += "abcd";
  put_u32(not_batch, crc32("abcd"));
  put_u8(not_batch, 1);
  std::string huge_len = second;
  // Bytes 8..11 are the length field; all ones claims a payload far longer than the input.
  huge_len[8] = huge_len[9] = huge_len[10] = huge_len[11] = '\xFF';
  const Case cases[] = {{"missing commit byte", no_commit}, {"commit byte 0", zero_commit},
                        {"flipped payload bit", flipped},     {"bad crc", bad_crc},
                        {"payload is not a batch", not_batch}, {"length past the end", huge_len},
                        {"short header", second.substr(0, 11)}};
  for (const auto& c : cases) {
    // The third frame is intact but lies behind the damaged one: never read.
    const std::string bytes = good + c.damaged_second + (c.damaged_second.size() >= 12 ? third : "");
    ParsedFrames p = parse_frames_with_consumed(bytes);
    ASSERT_EQ(p.frames.size(), 1u) << c.name;
    EXPECT_EQ(p.consumed, good.size()) << c.name;
  }
  // Empty input yields no frames and consumes nothing.
  EXPECT_EQ(parse_frames_with_consumed("").consumed, 0u);
}

TEST(WalState, RoundTripAndStrictAcceptance) {
  const WalState s{123, 45, 46};
  const std::string b = encode_wal_state(s);
  // The 40 bytes are an 8-byte magic, a u32 version at 8, three u64 fields at 12, 20 and 28, and a
  // CRC over the first 36 bytes at 36.
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(b.substr(0, 8), "RZZRWST1");
  EXPECT_EQ(load_u32(b.data() + 8), 1u);
  EXPECT_EQ(load_u64(b.data() + 12), 123u);
  EXPECT_EQ(load_u64(b.data() + 20), 45u);
  EXPECT_EQ(load_u64(b.data() + 28), 46u);
  EXPECT_EQ(decode_wal_state(b), s);

  // Recomputes the trailing CRC, so the version and magic cases are rejected for their content
  // rather than for a checksum mismatch.
  auto with_crc = [](std::string x) {
    x.resize(36);
    put_u32(x, crc32(x));
    return x;
  };
  std::string v2 = b;
  v2[8] = 2;
  std::string magic = b;
  magic[7] = '2';
  std::string flipped = b;
  flipped[20] ^= 1;
  EXPECT_FALSE(decode_wal_state(b + "x"));
  EXPECT_FALSE(decode_wal_state(b.substr(0, 39)));
  EXPECT_FALSE(decode_wal_state(with_crc(v2)));
  EXPECT_FALSE(decode_wal_state(with_crc(magic)));
  // Flips a field bit without fixing the CRC, so only the checksum can reject it.
  EXPECT_FALSE(decode_wal_state(flipped));
  // Re-signing the untouched bytes is accepted, so this helper computes the CRC the same way the
  // encoder does.
  EXPECT_TRUE(decode_wal_state(with_crc(b)));
}

// A missing file reads as empty with length 0 and has no state. The third argument of
// `read_file_from` is an end offset, so (3, 5) gives "34". An offset past the end gives an empty
// string.
TEST(WalFiles, TolerantReads) {
  testing_util::TempDir dir;
  const std::string p = dir.file("f");
  EXPECT_EQ(read_file_from(p, 0), "");
  EXPECT_EQ(file_length_or_zero(p), 0u);
  EXPECT_FALSE(load_wal_state(p));
  testing_util::write_all(p, "0123456789");
  EXPECT_EQ(read_file_from(p, 3), "3456789");
  EXPECT_EQ(read_file_from(p, 3, 5), "34");
  EXPECT_EQ(read_file_from(p, 20), "");
  EXPECT_EQ(file_length_or_zero(p), 10u);
}

}  // namespace
}  // namespace zr
