// Identifier rule, FNV-1a and event identity.
#include <gtest/gtest.h>

#include "core/ids.h"

namespace zr {
namespace {

// Pins the hash to fixed outputs for two inputs, so any change to the byte loop or constants shows
// up.
TEST(Fnv1a64, KnownValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

// A plain unsigned decimal that fits in 64 bits, with at most one leading '+', becomes its own
// value. Anything else is hashed with FNV-1a. That includes UINT64_MAX+1, a '-' sign, fractions,
// exponents, leading spaces, the empty string and a lone '+'.
TEST(IdRule, DecimalOrHash) {
  struct Case {
    const char* text;
    bool decimal;
    uint64_t value;
  } cases[] = {
      {"42", true, 42},
      {"+42", true, 42},
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-42", false, 0},
      {"4.2", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {" 42", false, 0},
      {"4e2", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64_decimal(c.text).has_value(), c.decimal);
    EXPECT_EQ(id_from_text(c.text), c.decimal ? c.value : fnv1a64(c.text));
  }
}

// Inputs 1 to 5 keep their value as the code. Other values get the high bit set: 0 becomes 0x80
// and 6 becomes 0x86, while 200 (0xC8) and 255 already have it. other_code clears that bit,
// turning 0x93 into 0x13.
TEST(EventType, InputAndCodes) {
  struct Case {
    uint64_t input;
    uint8_t code;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {0, 0x80}, {6, 0x86}, {200, 0xC8}, {255, 0xFF}};
  for (const auto& c : cases) EXPECT_EQ(EventType::from_input(c.input).code, c.code) << c.input;
  EXPECT_EQ(EventType::from_code(0).code, 0x80);
  EXPECT_EQ(EventType::from_code(6).code, 0x86);
  EXPECT_EQ(EventType::from_code(0x93).other_code(), 0x13);
  EXPECT_EQ(EventType::from_code(2).kind(), EventKind::End);
}

TEST(EventIdentity, DigestCoversKeySeqAndType) {
  EventId base = EventIdentity{"k", 7, EventType::start()}.event_id();
  // Manual FNV-1a run over "k", seq LE, code byte.
  std::string bytes = "k";
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(i == 0 ? 7 : 0));
  bytes.push_back(1);
  EXPECT_EQ(base, fnv1a64(bytes));
  EXPECT_NE(base, (EventIdentity{"k", 8, EventType::start()}.event_id()));
  EXPECT_NE(base, (EventIdentity{"k", 7, EventType::end()}.event_id()));
  EXPECT_NE(base, (EventIdentity{"j", 7, EventType::start()}.event_id()));
}

}  // namespace
}  // namespace zr
