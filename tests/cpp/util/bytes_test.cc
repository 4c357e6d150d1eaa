// The shared byte helpers: little-endian round trips and the read cursor's
// bounds, presence rules and UTF-8 checks.
#include <gtest/gtest.h>

#include "util/bytes.h"

namespace zr {
namespace {

TEST(Bytes, LittleEndianRoundTrip) {
  std::string b;
  put_u32(b, 0x01020304u);
  put_u64(b, 0x1122334455667788ULL);
  put_f32(b, 1.5f);
  put_i64(b, -2);
  ASSERT_EQ(b.size(), 24u);
  // The low byte 0x04 of 0x01020304 comes first.
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x04);  // least significant byte first
  EXPECT_EQ(load_u32(b.data()), 0x01020304u);
  EXPECT_EQ(load_u64(b.data() + 4), 0x1122334455667788ULL);
  EXPECT_EQ(load_f32(b.data() + 12), 1.5f);
  // Overwrites in place at byte offsets 0 and 4 without changing the size, so the float and int64
  // after them read back unchanged.
  patch_u32(b, 0, 7);
  patch_u64(b, 4, 9);
  Cur c(b);
  uint32_t a;
  uint64_t x;
  float f;
  int64_t i;
  ASSERT_TRUE(c.u32(a) && c.u64(x) && c.f32(f) && c.i64(i));
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(x, 9u);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(i, -2);
  EXPECT_TRUE(c.at_end());
  char raw[8];
  store_u64(raw, 0xA0B0C0D0E0F00102ULL);
  EXPECT_EQ(load_u64(raw), 0xA0B0C0D0E0F00102ULL);
}

TEST(Bytes, ShortInputFailsWithoutMoving) {
  std::string b;
  put_u64(b, 100);  // a length far beyond the bytes that follow
  b += "abc";
  Cur c(b);
  std::string_view v;
  EXPECT_FALSE(c.bytes(v));
  EXPECT_EQ(c.pos(), 0u);
  // The first 4 bytes read as 100 in little-endian order, and only 7 bytes follow them.
  EXPECT_FALSE(c.bytes32(v));  // 100 as a u32 length is too long as well
  EXPECT_EQ(c.pos(), 0u);
  std::string s;
  EXPECT_FALSE(c.text(s));
  EXPECT_FALSE(c.string(s));
  EXPECT_EQ(c.pos(), 0u);
  // A length of 2^64-1 must not wrap the bounds check.
  std::string huge;
  // A cursor that added this length to its position would wrap around and pass the check.
  put_u64(huge, UINT64_MAX);
  Cur h(huge);
  EXPECT_FALSE(h.bytes(v));
  EXPECT_FALSE(h.take(UINT64_MAX, v));
  uint64_t x;
  Cur empty("");
  uint8_t u;
  EXPECT_FALSE(empty.u8(u) || empty.u64(x));
}

// Under kOneIsPresent only the byte 1 means present and any other byte is accepted as absent;
// kZeroOrOne rejects any byte but 0 and 1 without moving; kNonZero treats every nonzero byte as
// present.
TEST(Bytes, PresenceRules) {
  struct Case {
    Cur::Tags tags;
    uint8_t byte;
    bool ok;
    bool present;
  } cases[] = {
      {Cur::Tags::kOneIsPresent, 0, true, false}, {Cur::Tags::kOneIsPresent, 1, true, true},
      {Cur::Tags::kOneIsPresent, 2, true, false}, {Cur::Tags::kZeroOrOne, 0, true, false},
      {Cur::Tags::kZeroOrOne, 1, true, true},     {Cur::Tags::kZeroOrOne, 2, false, false},
      {Cur::Tags::kNonZero, 0, true, false},      {Cur::Tags::kNonZero, 1, true, true},
      {Cur::Tags::kNonZero, 7, true, true},
  };
  for (const Case& k : cases) {
    std::string b(1, static_cast<char>(k.byte));
    put_u64(b, 42);
    Cur c(b, k.tags);
    OptU64 v;
    ASSERT_EQ(c.opt_u64(v), k.ok) << int(k.byte);
    if (!k.ok) {
      EXPECT_EQ(c.pos(), 0u);
      continue;
    }
    EXPECT_EQ(v.has_value(), k.present) << int(k.byte);
    if (k.present) EXPECT_EQ(*v, 42u);
    Cur f(b, k.tags);
    // Starts opposite to the expected value, so the check proves flag() wrote it.
    bool flag = !k.present;
    ASSERT_TRUE(f.flag(flag));
    EXPECT_EQ(flag, k.present);
  }
}

TEST(Bytes, TextsStrictOrLossy) {
  std::string b;
  put_text(b, "ok\xff");
  Cur strict(b);
  std::string s;
  // The invalid 0xFF makes the strict read fail, leaving the cursor at 0 so the lossy string() can
  // reread the same bytes.
  EXPECT_FALSE(strict.text(s));
  EXPECT_EQ(strict.pos(), 0u);
  ASSERT_TRUE(strict.string(s));
  EXPECT_EQ(s, "ok\xEF\xBF\xBD");  // U+FFFD in place of the invalid byte

  std::string t;
  // A hand-built 4-byte length prefix followed by the bytes that text32 reads.
  put_u32(t, 3);
  t += "abc";
  put_opt_text(t, std::string("d"));
  put_opt_text(t, std::nullopt);
  Cur c(t, Cur::Tags::kZeroOrOne);
  OptStr o1, o2;
  ASSERT_TRUE(c.text32(s) && c.opt_text(o1) && c.opt_text(o2));
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(o1, "d");
  EXPECT_FALSE(o2.has_value());
  EXPECT_TRUE(c.at_end());
}

}  // namespace
}  // namespace zr
