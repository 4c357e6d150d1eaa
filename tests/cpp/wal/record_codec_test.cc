// Batch payload and record encodings: exact sizes and bytes of the current
// form, round trips, the legacy form, event-type codes, truncation anywhere,
// record ranges, and lossy UTF-8 decoding of texts.
#include "wal/record_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/wal/wal_test_util.h"
#include "util/bytes.h"

namespace zr {
namespace {

using testing_util::sample_records;

// The 24-byte current-form prefix: magic, version and record count, each a u64.
std::string batch_header(uint64_t count) {
  std::string s;
  put_u64(s, kBatchMagic);
  put_u64(s, kBatchVersion);
  put_u64(s, count);
  return s;
}

// A legacy record (no magic anywhere, span fields inline) with model and logs.
void put_legacy_record(std::string& s, uint64_t trace, uint64_t span, const std::string& ext, uint8_t code) {
  // Legacy layout: trace and span ids, ts, ext id text, seq and event byte. After them the span
  // fields follow inline, with no magic or version.
  put_u64(s, trace);
  put_u64(s, span);
  // -3 is written as its u64 bit pattern and must read back as ts -3.
  put_u64(s, static_cast<uint64_t>(-3));  // ts
  put_text(s, ext);
  put_u64(s, 9);  // seq
  put_u8(s, code);
  put_opt_u8(s, uint8_t{2});             // status
  put_opt_u64(s, 500);                   // duration_ns
  // Each absent member takes a single zero tag byte.
  for (int i = 0; i < 4; ++i) put_u8(s, 0);  // parent, input, output, session
  put_opt_u64(s, 42);                    // tenant_id
  put_opt_str(s, std::nullopt);          // agent_name
  put_opt_str(s, std::nullopt);          // tool_name
  put_opt_str(s, std::string("gpt"));    // model
  put_opt_str(s, std::nullopt);
  put_opt_str(s, std::nullopt);
  put_opt_u32_wide(s, 77u);              // aux_code
  put_opt_str(s, std::string("aux"));    // aux_text
  // A log count of 1 and one log text. The record ends here with no attribute section, so decoded
  // attrs stay empty.
  put_u64(s, 1);
  put_text(s, "log one");
}

TEST(BatchCodec, EmptyBatchIsTwentyFourBytes) {
  const std::string b = encode_batch({});
  // 24 bytes: the magic, version 2 and a record count of 0.
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(b.substr(0, 8), "YLAWYBT2");
  EXPECT_EQ(load_u64(b.data() + 8), 2u);
  EXPECT_EQ(load_u64(b.data() + 16), 0u);
  auto d = decode_batch(b);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
}

TEST(BatchCodec, AllAbsentRecordIs103Bytes) {
  WalRecord r;  // empty ext_span_id, all fields absent
  r.trace_id = 1;
  r.span_id = 2;
  r.event_type = EventType::start();
  const std::string b = encode_batch(std::vector<WalRecord>{r});
  ASSERT_EQ(b.size(), 24u + 103u);
  // Offsets within the record: trace, span and ts fill 0–23, and the ext id length sits at 24 with
  // no text bytes. Seq is at 32, the event byte at 40 and the blob length at 41. The 54-byte
  // all-absent blob starts at 49, so 49 + 54 = 103.
  EXPECT_EQ(load_u64(b.data() + 24 + 24), 0u);   // text length
  EXPECT_EQ(static_cast<uint8_t>(b[24 + 40]), 1);  // event type after seq
  EXPECT_EQ(load_u64(b.data() + 24 + 41), 54u);  // blob length
  std::string one;
  // encode_record_into appends exactly the bytes that follow the batch header.
  encode_record_into(r, one);
  EXPECT_EQ(one, b.substr(24));
}

TEST(BatchCodec, RoundTripsEveryMember) {
  auto records = sample_records(0, 9);
  records[3].ext_span_id = "";
  // An empty key and value and an embedded NUL check that texts are length-prefixed, not
  // terminated.
  records[4].fields.attrs = {{"", ""}, {"z", std::string("\0nul", 4)}};
  auto d = decode_batch(encode_batch(records));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, records);
  // The records-only encoding must decode to the same optional result as the batch path.
  EXPECT_EQ(decode_records(encode_records(records)), d);
}

TEST(BatchCodec, EventTypeCodes) {
  struct Case {
    uint8_t stored;
    uint8_t read_code;  // EventType::code after decoding
  } cases[] = {{1, 1}, {2, 2}, {5, 5}, {0, 0x80}, {6, 0x86}, {0x7F, 0xFF}, {0x80, 0x80}, {0x93, 0x93}, {0xFF, 0xFF}};
  for (const auto& c : cases) {
    WalRecord r;
    r.event_type = EventType::from_input(1);
    std::string b = encode_batch(std::vector<WalRecord>{r});
    // Overwrites the event byte of the first record: offset 24 for the header plus 40 into the
    // record.
    b[24 + 40] = static_cast<char>(c.stored);
    auto d = decode_batch(b);
    ASSERT_TRUE(d) << int(c.stored);
    EXPECT_EQ((*d)[0].event_type.code, c.read_code) << int(c.stored);
  }
  WalRecord r;
  r.event_type = EventType::from_input(0x13 | 0x80);  // Other(0x13)
  const std::string b = encode_batch(std::vector<WalRecord>{r});
  // The code is stored as given, high bit included. It decodes to kind Other with the low bits
  // 0x13 kept.
  EXPECT_EQ(static_cast<uint8_t>(b[24 + 40]), 0x93);
  auto d = decode_batch(b);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0].event_type.kind(), EventKind::Other);
  EXPECT_EQ((*d)[0].event_type.other_code(), 0x13);
}

TEST(BatchCodec, AnyTruncationFailsTheWholeBatch) {
  const auto records = sample_records(0, 5);
  const std::string b = encode_batch(records);
  // Every prefix fails, including the empty one and the header alone; no partial batch is ever
  // returned.
  for (size_t cut = 0; cut < b.size(); ++cut) {
    ASSERT_FALSE(decode_batch(b.substr(0, cut))) << "cut at " << cut;
  }
  // Record 3 of 5 declares a blob longer than the bytes that follow it.
  auto ranges = encoded_record_ranges(b);
  ASSERT_TRUE(ranges);
  const uint64_t r3 = (*ranges)[2].offset;
  std::string bad = b;
  // The blob length of record 3 sits after 32 bytes (ids, ts and text length), the ext text, 8
  // bytes of seq and 1 event byte. Setting it to the whole batch size makes it certain to overrun.
  patch_u64(bad, r3 + 32 + records[2].ext_span_id.size() + 9, b.size());
  EXPECT_FALSE(decode_batch(bad));
}

TEST(BatchCodec, TrailingBytesAreIgnored) {
  const auto records = sample_records(0, 2);
  // Decoding stops after the declared count of records, so the appended bytes are never read.
  auto d = decode_batch(encode_batch(records) + "junk");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, records);
}

TEST(BatchCodec, RejectsBadHeaders) {
  std::string wrong_version = batch_header(0);
  // Changing the first version byte gives a version the decoder does not accept.
  wrong_version[8] = 3;
  EXPECT_FALSE(decode_batch(wrong_version));
  // A header one byte short of 24.
  EXPECT_FALSE(decode_batch(batch_header(0).substr(0, 23)));
  EXPECT_FALSE(decode_batch("short"));
  // Counts that the bytes cannot hold fail without giant allocations.
  EXPECT_FALSE(decode_batch(batch_header(uint64_t{1} << 60)));
  std::string legacy_huge;
  // A first u64 that is not the magic is read as a legacy record count; UINT64_MAX must be
  // rejected the same way.
  put_u64(legacy_huge, UINT64_MAX);
  EXPECT_FALSE(decode_batch(legacy_huge));
}

TEST(BatchCodec, ReadsTheLegacyForm) {
  std::string b;
  // Legacy batch: a bare count followed by the records, with no magic or version.
  put_u64(b, 2);
  put_legacy_record(b, 11, 12, "e1", 2);
  // Invalid UTF-8 in the ext id, and stored event code 0x86.
  put_legacy_record(b, 13, 14, "\xFF\xFE", 0x86);
  auto d = decode_batch(b);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  const WalRecord& r = (*d)[0];
  EXPECT_EQ(r.trace_id, 11u);
  EXPECT_EQ(r.span_id, 12u);
  EXPECT_EQ(r.ts, -3);
  EXPECT_EQ(r.ext_span_id, "e1");
  EXPECT_EQ(r.seq, 9u);
  EXPECT_TRUE(r.event_type.is_end());
  EXPECT_EQ(r.fields.status, 2);
  EXPECT_EQ(r.fields.duration_ns, 500u);
  EXPECT_EQ(r.fields.tenant_id, 42u);
  EXPECT_FALSE(r.fields.parent_span_id);
  EXPECT_EQ(r.fields.model, "gpt");
  EXPECT_EQ(r.fields.aux_code, 77u);
  EXPECT_EQ(r.fields.aux_text, "aux");
  EXPECT_EQ(r.fields.logs, std::vector<std::string>{"log one"});
  EXPECT_TRUE(r.fields.attrs.empty());
  EXPECT_FALSE(r.fields.external_trace_id);
  EXPECT_FALSE(r.fields.span_name);
  // Each of the two invalid bytes becomes its own U+FFFD, EF BF BD.
  EXPECT_EQ((*d)[1].ext_span_id, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ((*d)[1].event_type.code, 0x86);
  // Every prefix that still holds the count fails, so a legacy batch is all-or-nothing too.
  for (size_t cut = 8; cut < b.size(); ++cut) ASSERT_FALSE(decode_batch(b.substr(0, cut))) << cut;
  // Record ranges accept only the current form.
  EXPECT_FALSE(encoded_record_ranges(b));
}

TEST(RecordCodec, DecodeRecordNeedsTheExactSlice) {
  const auto records = sample_records(5, 1);
  std::string one;
  encode_record_into(records[0], one);
  auto r = decode_record(one);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, records[0]);
  // decode_record must use up the slice exactly: one extra byte fails, and so does every shorter
  // prefix.
  EXPECT_FALSE(decode_record(one + "x"));
  for (size_t cut = 0; cut < one.size(); ++cut) ASSERT_FALSE(decode_record(one.substr(0, cut))) << cut;
}

// Leaving the texts out changes nothing else and accepts exactly the bytes
// the full decode accepts.
TEST(RecordCodec, DecodeWithoutTextsDropsOnlyTheTexts) {
  for (const WalRecord& rec : sample_records(0, 6)) {
    WalRecord with_output = rec;
    // Sets an output text so the text-free decode has something to drop.
    with_output.fields.output_text = "an answer";
    std::string one;
    encode_record_into(with_output, one);
    auto r = decode_record_without_texts(one);
    ASSERT_TRUE(r);
    WalRecord want = with_output;
    // Only the input and output texts are cleared; every other member must match the full decode.
    want.fields.input_text.reset();
    want.fields.output_text.reset();
    EXPECT_EQ(*r, want);
    EXPECT_FALSE(decode_record_without_texts(one + "x"));
    for (size_t cut = 0; cut < one.size(); ++cut) {
      // Both decoders must accept the same prefixes, so skipping the texts never skips their
      // bounds checks.
      ASSERT_EQ(decode_record_without_texts(one.substr(0, cut)).has_value(),
                decode_record(one.substr(0, cut)).has_value())
          << cut;
    }
  }
}

TEST(RecordCodec, RecordRangesLocateEveryRecord) {
  const auto records = sample_records(0, 6);
  const std::string b = encode_batch(records);
  auto ranges = encoded_record_ranges(b);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), records.size());
  // The first record starts right after the 24-byte header, and each later one at the previous
  // offset plus its len. The ranges tile the batch with no gaps.
  uint64_t expect_offset = 24;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& g = (*ranges)[i];
    EXPECT_EQ(g.trace_id, records[i].trace_id);
    EXPECT_EQ(g.span_id, records[i].span_id);
    EXPECT_EQ(g.offset, expect_offset);
    auto r = decode_record(std::string_view(b).substr(g.offset, g.len));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, records[i]);
    expect_offset += g.len;
  }
  // Unlike decode_batch, the ranges scan rejects trailing bytes.
  EXPECT_FALSE(encoded_record_ranges(b + "x"));
  for (size_t cut = 0; cut < b.size(); ++cut) ASSERT_FALSE(encoded_record_ranges(b.substr(0, cut))) << cut;
  auto empty = encoded_record_ranges(encode_batch({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A text length near 2^64 must not wrap around the bounds check.
  std::string huge = b;
  // Offset 48 is the first record's ext id length: 24 bytes of header plus 24 bytes of ids and ts.
  patch_u64(huge, 24 + 24, UINT64_MAX - 10);
  EXPECT_FALSE(encoded_record_ranges(huge));
  EXPECT_FALSE(decode_batch(huge));
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                       // truncated sequence: one replacement
      {"\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong lead
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong three-byte form
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\x80x", "\xEF\xBF\xBDx"},
  };
  // A truncated but well-started sequence counts as one invalid subpart and gets one replacement.
  // A byte that cannot continue a valid sequence starts a new one, so overlong forms, surrogates
  // and values above U+10FFFF are replaced byte by byte.
  for (const auto& c : cases) {
    std::string out;
    append_utf8_lossy(out, c.in);
    EXPECT_EQ(out, c.out) << "input bytes " << c.in.size();
  }
}

}  // namespace
}  // namespace zr
