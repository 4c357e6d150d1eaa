// Span-fields blob: exact bytes of version 4, reading of versions 2 and 3
// and of the legacy form, tag bytes other than 0/1, unknown versions,
// truncation, and attribute order.
#include <gtest/gtest.h>

#include <string>

#include "tests/cpp/wal/wal_test_util.h"
#include "util/bytes.h"
#include "wal/record_codec.h"

namespace zr {
namespace {

// Every member is present, with boundary values such as a UINT64_MAX tenant and a 0xFFFFFFFF aux
// code. It also has a non-ASCII input text, an empty log and attributes listed out of byte order.
SpanFields full_fields() {
  SpanFields f;
  f.status = 3;
  f.duration_ns = 1;
  f.parent_span_id = 2;
  f.input_tokens = 3;
  f.output_tokens = 4;
  f.cache_read_tokens = 5;
  f.cache_write_tokens = 6;
  f.session_id = 7;
  f.tenant_id = UINT64_MAX;
  f.external_trace_id = "et";
  f.external_span_id = "es";
  f.external_parent_span_id = "ep";
  f.external_session_id = "ess";
  f.span_name = "span";
  f.display_name = "display";
  f.agent_name = "agent";
  // A present but empty text must stay distinct from an absent one after a round trip.
  f.tool_name = "";
  f.model = "model";
  f.input_text = "in \xE4\xBD\xA0";
  f.output_text = "out";
  f.aux_code = 0xFFFFFFFFu;
  f.aux_text = "aux";
  f.logs = {"l1", "", "l3"};
  f.attrs = {{"b", "2"}, {"a", "1"}, {"\xC3\xA9", "3"}, {"Z", "4"}};
  return f;
}

// The older writers' layout: version 3 lacks the cache counters, version 2
// also the span and display names.
std::string encode_old_version(const SpanFields& f, uint64_t version) {
  // The two-argument constructor copies exactly 8 magic bytes and does not rely on any terminator.
  std::string s(kSpanFieldsMagic, 8);
  put_u64(s, version);
  put_opt_u8(s, f.status);
  // Members go in the order the decoder reads them for this version; the loops keep that order.
  for (const OptU64* v : {&f.duration_ns, &f.parent_span_id, &f.input_tokens, &f.output_tokens}) put_opt_u64(s, *v);
  put_opt_u64(s, f.session_id);
  put_opt_u64(s, f.tenant_id);
  for (const OptStr* v : {&f.external_trace_id, &f.external_span_id, &f.external_parent_span_id,
                          &f.external_session_id})
    put_opt_str(s, *v);
  // The span and display names are written only from version 3 up. The cache counters are never
  // written, because neither older version has them.
  if (version >= 3) {
    put_opt_str(s, f.span_name);
    put_opt_str(s, f.display_name);
  }
  for (const OptStr* v : {&f.agent_name, &f.tool_name, &f.model, &f.input_text, &f.output_text}) put_opt_str(s, *v);
  // The aux code uses the wide form with an eight-byte body, as version 4 does.
  put_opt_u32_wide(s, f.aux_code);
  put_opt_str(s, f.aux_text);
  // Logs and then attrs, each a u64 count followed by its texts.
  put_u64(s, f.logs.size());
  for (const auto& l : f.logs) put_text(s, l);
  put_u64(s, f.attrs.size());
  for (const auto& [k, v] : f.attrs) {
    put_text(s, k);
    put_text(s, v);
  }
  return s;
}

TEST(SpanFieldsCodec, AllAbsentIs54Bytes) {
  const std::string b = encode_span_fields(SpanFields{});
  // 16 bytes of magic and version come first. Then 22 zero absence tags (1 status, 8 u64, 11
  // texts, aux code, aux text) and two zero u64 counts for logs and attrs: 16 + 22 + 16 = 54.
  ASSERT_EQ(b.size(), 54u);
  EXPECT_EQ(b.substr(0, 8), "RZZRFLD2");
  EXPECT_EQ(load_u64(b.data() + 8), 4u);
  // Every byte after the magic and version is zero when nothing is present.
  EXPECT_EQ(b.substr(16), std::string(38, '\0'));
  auto d = decode_span_fields(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, SpanFields{});
}

TEST(SpanFieldsCodec, AuxCodeHasAnEightByteBody) {
  SpanFields f;
  f.aux_code = 7;
  const std::string b = encode_span_fields(f);
  // A present aux code adds its 8-byte body: 54 + 8 = 62.
  ASSERT_EQ(b.size(), 62u);
  // magic+version 16, status tag 1, eight u64 tags, eleven text tags.
  const size_t at = 16 + 1 + 8 + 11;
  // Tag 1, then the body holding the value 7 in its first byte.
  EXPECT_EQ(b.substr(at, 9), std::string("\x01\x07\x00\x00\x00\x00\x00\x00\x00", 9));
  // Readers keep the low 32 bits of the body.
  std::string wide = b;
  // Byte at+5 is body byte 4, outside the first four body bytes, so the value read stays 7.
  wide[at + 5] = 1;
  auto d = decode_span_fields(wide);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->aux_code, 7u);
}

TEST(SpanFieldsCodec, RoundTripsEveryMember) {
  const SpanFields f = full_fields();
  auto d = decode_span_fields(encode_span_fields(f));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, f);
  // Bytes after attrs are ignored.
  auto tail = decode_span_fields(encode_span_fields(f) + "extra");
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, f);
}

TEST(SpanFieldsCodec, AttrsAreWrittenInByteOrder) {
  SpanFields f;
  f.attrs = {{"b", "x"}, {"\xC3\xA9", "x"}, {"a", "x"}, {"Z", "x"}};
  const std::string b = encode_span_fields(f);
  // Finds where the length-prefixed form of key appears, so the keys' positions in the blob can be
  // compared.
  auto pos = [&](const std::string& key) {
    std::string text;
    put_text(text, key);
    const size_t at = b.find(text);
    EXPECT_NE(at, std::string::npos) << key;
    return at;
  };
  // Order is by raw bytes, so uppercase "Z" comes before every lowercase key.
  EXPECT_LT(pos("Z"), pos("a"));
  EXPECT_LT(pos("a"), pos("b"));
  EXPECT_LT(pos("b"), pos("\xC3\xA9"));  // 0xC3 sorts after ASCII
}

TEST(SpanFieldsCodec, RepeatedAttrKeyKeepsTheLastValue) {
  std::string b = encode_span_fields(SpanFields{});
  // Drops the empty blob's trailing zero attrs count and writes a count of 2, with the same key
  // given twice.
  b.resize(b.size() - 8);
  put_u64(b, 2);
  put_text(b, "k");
  put_text(b, "first");
  put_text(b, "k");
  put_text(b, "last");
  auto d = decode_span_fields(b);
  ASSERT_TRUE(d);
  // The later value wins, and the duplicate collapses into one entry.
  EXPECT_EQ(d->attrs, (AttrMap{{"k", "last"}}));
}

TEST(SpanFieldsCodec, TagOtherThanOneIsAbsentAndConsumesOnlyTheTag) {
  SpanFields f;
  f.duration_ns = 99;
  f.model = "m";
  for (uint8_t tag : {2, 0x7F, 0xFF}) {
    std::string b = encode_span_fields(f);
    // Byte 16 is the status tag, absent in f. Any value other than 1 still reads as absent and
    // uses only that byte, so duration and model decode in place afterwards.
    ASSERT_EQ(b[16], 0);  // status tag
    b[16] = static_cast<char>(tag);
    auto d = decode_span_fields(b);
    ASSERT_TRUE(d) << int(tag);
    EXPECT_EQ(*d, f) << int(tag);
  }
}

TEST(SpanFieldsCodec, ReadsOlderVersions) {
  const SpanFields f = full_fields();
  auto v3 = decode_span_fields(encode_old_version(f, 3));
  ASSERT_TRUE(v3);
  SpanFields want3 = f;
  // Version 3 has no cache counters, so they decode as absent; every other member comes through.
  want3.cache_read_tokens.reset();
  want3.cache_write_tokens.reset();
  EXPECT_EQ(*v3, want3);

  auto v2 = decode_span_fields(encode_old_version(f, 2));
  ASSERT_TRUE(v2);
  SpanFields want2 = want3;
  // Version 2 also lacks both names.
  want2.span_name.reset();
  want2.display_name.reset();
  EXPECT_EQ(*v2, want2);
}

TEST(SpanFieldsCodec, RejectsUnknownVersionsAndShortMagic) {
  // 0, 1 and 5 lie outside 2–4. 0x100000004 has low 32 bits equal to 4, so the decoder must
  // compare the whole u64.
  for (uint64_t version : {0ULL, 1ULL, 5ULL, 0x100000004ULL}) {
    std::string b = encode_span_fields(full_fields());
    patch_u64(b, 8, version);
    EXPECT_FALSE(decode_span_fields(b)) << version;
  }
  // The magic followed by 0 to 7 bytes, too few for the version u64.
  for (size_t n = 8; n < 16; ++n) EXPECT_FALSE(decode_span_fields(std::string(kSpanFieldsMagic, 8) + std::string(n - 8, '\x04')));
}

TEST(SpanFieldsCodec, AnyTruncationFails) {
  for (uint64_t version : {2, 3, 4}) {
    // Every cut of every supported version fails, including cuts inside the magic and the version.
    const std::string b = version == 4 ? encode_span_fields(full_fields()) : encode_old_version(full_fields(), version);
    for (size_t cut = 0; cut < b.size(); ++cut) ASSERT_FALSE(decode_span_fields(b.substr(0, cut))) << version << "@" << cut;
  }
}

TEST(SpanFieldsCodec, WithoutMagicReadsTheLegacyForm) {
  std::string b;
  // Without the magic, the legacy layout starts directly with the status tag. Then come six u64
  // members with tenant (8) last, five texts led by the agent name, the aux code, the aux text and
  // a log count.
  put_opt_u8(b, uint8_t{1});
  for (int i = 0; i < 6; ++i) put_opt_u64(b, i == 5 ? OptU64(8) : OptU64());  // ... tenant_id
  put_opt_str(b, std::string("agent"));
  for (int i = 0; i < 4; ++i) put_opt_str(b, std::nullopt);
  put_opt_u32_wide(b, std::nullopt);
  put_opt_str(b, std::nullopt);
  put_u64(b, 0);
  auto d = decode_span_fields(b);
  ASSERT_TRUE(d);
  SpanFields want;
  want.status = 1;
  want.tenant_id = 8;
  want.agent_name = "agent";
  EXPECT_EQ(*d, want);
  // A count the bytes cannot hold fails instead of allocating.
  std::string huge = b.substr(0, b.size() - 8);
  // Swaps the final zero log count for 2^62.
  put_u64(huge, uint64_t{1} << 62);
  EXPECT_FALSE(decode_span_fields(huge));
  // Seven bytes cannot hold even the 8-byte magic, and this input is rejected.
  EXPECT_FALSE(decode_span_fields(std::string(7, '\0')));
}

}  // namespace
}  // namespace zr

namespace zr {
namespace {

// The summary decode keeps exactly the counters, status, duration, parent,
// session, tenant, external trace id, model and aux code of the full decode.
TEST(SpanFieldsSummary, MatchesFullDecodeOnSummaryMembers) {
  SpanFields f;
  f.status = 2;
  f.duration_ns = 10;
  f.parent_span_id = 3;
  f.input_tokens = 4;
  f.output_tokens = 5;
  f.cache_read_tokens = 6;
  f.cache_write_tokens = 7;
  f.session_id = 8;
  f.tenant_id = 9;
  f.external_trace_id = "trace";
  f.external_span_id = "span";
  f.span_name = "name";
  f.agent_name = "agent";
  f.tool_name = "tool";
  f.model = "model";
  // A long input text that the summary decode must skip over, not keep.
  f.input_text = std::string(5000, 'x');
  f.output_text = "out";
  f.aux_code = 11;
  f.aux_text = "aux";
  f.logs = {"a", "b"};
  f.attrs = {{"k", "v"}, {"k2", "v2"}};
  std::string blob = encode_span_fields(f);
  auto summary = decode_span_fields_summary(blob);
  ASSERT_TRUE(summary.has_value());
  // Only the summary members are copied. Names, external span id, agent, tool, texts, aux text,
  // logs and attrs stay absent.
  SpanFields expected;
  expected.status = f.status;
  expected.duration_ns = f.duration_ns;
  expected.parent_span_id = f.parent_span_id;
  expected.input_tokens = f.input_tokens;
  expected.output_tokens = f.output_tokens;
  expected.cache_read_tokens = f.cache_read_tokens;
  expected.cache_write_tokens = f.cache_write_tokens;
  expected.session_id = f.session_id;
  expected.tenant_id = f.tenant_id;
  expected.external_trace_id = f.external_trace_id;
  expected.model = f.model;
  expected.aux_code = f.aux_code;
  EXPECT_EQ(*summary, expected);
  // Truncation fails exactly where the full decode fails.
  for (size_t cut = 0; cut < blob.size(); cut += 7) {
    std::string_view part(blob.data(), cut);
    EXPECT_EQ(decode_span_fields(part).has_value(), decode_span_fields_summary(part).has_value()) << cut;
  }
}

TEST(SpanFieldsSummary, BatchSummaryKeepsIdentityAndOrder) {
  std::vector<WalRecord> records(3);
  for (int i = 0; i < 3; ++i) {
    records[i].trace_id = 1;
    records[i].span_id = static_cast<uint64_t>(i);
    records[i].ext_span_id = "e" + std::to_string(i);
    records[i].seq = static_cast<uint64_t>(i + 1);
    records[i].event_type = EventType::end();
    records[i].fields.model = "m";
    // Every record has a model and an input text, so the test can see the summary keep one and
    // drop the other.
    records[i].fields.input_text = "long text";
  }
  auto decoded = decode_batch_summary(encode_batch(records));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*decoded)[i].ext_span_id, records[i].ext_span_id);
    EXPECT_EQ((*decoded)[i].seq, records[i].seq);
    EXPECT_EQ((*decoded)[i].fields.model, "m");
    // The texts must be absent even though the model next to them is kept.
    EXPECT_FALSE((*decoded)[i].fields.input_text.has_value());
  }
}

// Reading records in place yields what the summary batch decode builds:
// identity (texts decoded the same lossy way), order and summary members,
// for current and legacy span fields, and it fails on the same truncations.
TEST(SpanFieldsSummary, InPlaceReadMatchesTheBatchSummaryDecode) {
  std::vector<WalRecord> records = testing_util::sample_records(0, 6);
  // Invalid UTF-8 in an ext id and a cut-off two-byte sequence in the external trace id. The
  // in-place path must apply the same lossy decoding as the batch summary.
  records[1].ext_span_id = "bad\xff\xfeid";
  records[2].fields.external_trace_id = "t\xc3";
  records[3].fields.cache_read_tokens = 12;
  const std::string current = encode_batch(records);
  // Rebuilds a WalRecord from each in-place view, copying only summary members. Reading must
  // succeed exactly when decode_batch_summary succeeds, and the records are compared only when
  // both do.
  auto check = [](std::string_view bytes) {
    std::optional<std::vector<WalRecord>> want = decode_batch_summary(bytes);
    std::vector<WalRecord> got;
    const bool read = for_each_record_summary(bytes, [&](const RecordSummaryView& r) {
      WalRecord w;
      w.trace_id = r.trace_id;
      w.span_id = r.span_id;
      w.ts = r.ts;
      // Views hold raw bytes, so the lossy UTF-8 step happens here to match what the batch summary
      // produces.
      append_utf8_lossy(w.ext_span_id, r.ext_span_id);
      w.seq = r.seq;
      w.event_type = EventType::from_code(r.event_code);
      SpanFields& f = w.fields;
      f.status = r.status;
      f.duration_ns = r.duration_ns;
      f.parent_span_id = r.parent_span_id;
      f.input_tokens = r.input_tokens;
      f.output_tokens = r.output_tokens;
      f.cache_read_tokens = r.cache_read_tokens;
      f.cache_write_tokens = r.cache_write_tokens;
      f.session_id = r.session_id;
      f.tenant_id = r.tenant_id;
      if (r.external_trace_id) append_utf8_lossy(f.external_trace_id.emplace(), *r.external_trace_id);
      if (r.model) append_utf8_lossy(f.model.emplace(), *r.model);
      f.aux_code = r.aux_code;
      got.push_back(std::move(w));
    });
    EXPECT_EQ(read, want.has_value());
    if (read && want) {
      EXPECT_EQ(got, *want);
    }
    return read;
  };
  EXPECT_TRUE(check(current));
  // Every fifth prefix is tried. The checks inside do the asserting, and the returned flag is not
  // used.
  for (size_t cut = 0; cut < current.size(); cut += 5) check(std::string_view(current).substr(0, cut));

  // A current-form batch whose records carry legacy span-field blobs.
  std::string legacy;
  // A hand-built current header for one record: trace 7, span 8, ts 9, ext id "ext", seq 2 and
  // event byte 1.
  put_u64(legacy, kBatchMagic);
  put_u64(legacy, kBatchVersion);
  put_u64(legacy, 1);
  put_u64(legacy, 7);
  put_u64(legacy, 8);
  put_u64(legacy, 9);
  put_text(legacy, "ext");
  put_u64(legacy, 2);
  put_u8(legacy, 1);
  std::string blob;
  // A legacy blob with no magic: status 1, duration 5, four absent u64 tags and tenant 3. Then
  // absent agent and tool, model "gpt", two more absent texts, aux code 4, no aux text and zero
  // logs.
  put_opt_u8(blob, uint8_t{1});
  put_opt_u64(blob, 5);
  for (int i = 0; i < 4; ++i) put_u8(blob, 0);
  put_opt_u64(blob, 3);
  put_opt_str(blob, std::nullopt);
  put_opt_str(blob, std::nullopt);
  put_opt_str(blob, std::string("gpt"));
  put_opt_str(blob, std::nullopt);
  put_opt_str(blob, std::nullopt);
  put_opt_u32_wide(blob, 4u);
  put_opt_str(blob, std::nullopt);
  put_u64(blob, 0);
  // The blob goes in as a length-prefixed text, the same framing a current blob has inside a
  // record.
  put_text(legacy, blob);
  // The in-place reader must accept a legacy blob inside a current batch and report the same
  // summary as the batch decode.
  EXPECT_TRUE(check(legacy));
}

}  // namespace
}  // namespace zr
