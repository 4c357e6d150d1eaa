// "metadata.dat": exact layout of the empty state, round trips of every
// member, version 1 files, and the strict reader: any bad header, CRC,
// truncation, enumeration byte, UTF-8 or impossible count makes the whole
// file absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/file_util.h"
#include "metadata/metadata_file.h"
#include "metadata/metadata_format.h"
#include "tests/cpp/process_lock/test_util.h"
#include "util/crc32.h"

namespace zr {
namespace {

using metadata_file::Writer;
using testing::ScratchDir;

// Fills every member with edge values: the largest u64 trace id and u32 score, non-ASCII strings,
// quoted and empty attribute values. Each next id is one past the highest id in its list, so the
// state stays consistent.
MetadataState sample_state() {
  MetadataState s;
  s.next_annotation_id = 3;
  s.next_association_id = 2;
  s.next_audit_id = 2;
  s.next_policy_id = 2;
  TraceAnnotation a;
  a.annotation_id = 1;
  a.tenant_id = 7;
  a.target = AnnotationTarget::span;
  a.trace_id = 0xFFFFFFFFFFFFFFFFull;
  a.span_id = 42;
  a.external_trace_id = "trace-外部";
  // Present but empty, which must stay distinct from an absent value after a round trip.
  a.external_span_id = "";
  a.label = "需要复查";
  a.score = 4294967295u;
  a.reason = "why";
  a.source = "alice";
  a.created_at_ns = 1;
  a.updated_at_ns = 2;
  a.status = AnnotationStatus::rejected;
  a.reviewer = "bob";
  a.attrs = {{"mode", "\"fast\""}, {"n", "5"}, {"空", ""}};
  s.annotations.push_back(a);
  // Covers the absent tag for each optional member, which annotation a leaves present.
  TraceAnnotation b;  // every optional absent
  b.annotation_id = 2;
  b.trace_id = 9;
  b.label = "x";
  b.status = AnnotationStatus::deleted;
  s.annotations.push_back(b);

  DatasetAssociation d;
  d.association_id = 1;
  d.tenant_id = 0;
  d.dataset_id = "ds";
  d.item_id = "item-1";
  d.trace_id = 9;
  d.span_id = 3;
  d.external_trace_id = "9";
  d.snapshot_id = "snap";
  d.snapshot_hash = "h";
  d.eval_run_id = "run";
  d.split = "test";
  d.label = "gold";
  d.score = 0;
  d.created_at_ns = 77;
  d.attrs = {{"k", "\"v\""}};
  s.dataset_associations.push_back(d);

  RetentionAuditRecord au;
  au.audit_id = 1;
  au.created_at_ns = 5;
  au.source = "cron";
  au.delete_before_ts = 0;
  au.query = "{\"olderThanNs\":1000}";
  au.protect_annotations = au.protect_snapshots = au.compact_reclaim = true;
  au.compacted_segment_count = 1;
  au.reclaimed_segment_count = 2;
  au.dropped_deleted_row_count = 3;
  au.rewritten_live_row_count = 4;
  au.candidate_trace_count = 5;
  au.protected_trace_count = 6;
  au.deletable_trace_count = 7;
  au.requested_trace_count = 8;
  au.deleted_trace_count = 9;
  au.deleted_segment_row_count = 10;
  au.skipped_live_trace_count = 11;
  au.deletable_trace_ids = {1, 2, 3};
  // Checks the id list keeps all 64 bits.
  au.skipped_live_trace_ids = {UINT64_MAX};
  au.sample_truncated = true;
  s.retention_audits.push_back(au);

  RetentionPolicy p;
  p.policy_id = 1;
  p.tenant_id = 3;
  p.name = "nightly";
  p.enabled = false;
  p.created_at_ns = 10;
  p.updated_at_ns = 11;
  p.next_run_at_ns = 12;
  // One hour in nanoseconds: 3600 × 10^9.
  p.interval_ns = 3'600'000'000'000;
  p.reason = "keep it small";
  p.query = "{}";
  s.retention_policies.push_back(p);
  return s;
}

// Uses the format's own Writer for the CRC, so the prefix matches what encode produces.
std::string with_crc(std::string_view body) {
  std::string out;
  Writer(out).u32(crc32(body));
  out.append(body);
  return out;
}

void write_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // write with an explicit size keeps any NUL bytes in the data.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads through the format's own Cur so tests do not hard-code the byte order.
uint32_t u32_at(std::string_view b, size_t at) {
  uint32_t v = 0;
  Cur(b.substr(at)).u32(v);
  return v;
}

class MetadataFileTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string path_ = dir_.path() + "/metadata.dat";
};

TEST_F(MetadataFileTest, EmptyStateIsSeventySixBytes) {
  const std::string bytes = metadata_file::encode(MetadataState{});
  // 76 = 4 CRC + 4 magic + 4 version + four u64 next ids (32) + four u64 list counts (32).
  ASSERT_EQ(bytes.size(), 76u);
  EXPECT_EQ(u32_at(bytes, 0), crc32(std::string_view(bytes).substr(4)));
  EXPECT_EQ(bytes.substr(4, 4), "DMRZ");
  EXPECT_EQ(u32_at(bytes, 8), 2u);
  std::string expected_rest;
  Writer w(expected_rest);
  // The empty state's four next ids are each 1, and its four lists are empty.
  for (int i = 0; i < 4; ++i) w.u64(1);
  for (int i = 0; i < 4; ++i) w.u64(0);
  EXPECT_EQ(bytes.substr(12), expected_rest);

  ASSERT_TRUE(metadata_file::save(path_, MetadataState{}).is_ok());
  EXPECT_EQ(std::filesystem::file_size(path_), 76u);
  EXPECT_EQ(metadata_file::load(path_), MetadataState{});
}

TEST_F(MetadataFileTest, EveryMemberRoundTripsThroughTheFile) {
  const MetadataState s = sample_state();
  ASSERT_TRUE(metadata_file::save(path_, s).is_ok());
  // No temporary file named by temp_path remains after a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/metadata.tmp"));
  auto loaded = metadata_file::load(path_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, s);
  // Saving what was loaded reproduces the bytes exactly.
  EXPECT_EQ(metadata_file::encode(*loaded), read_file(path_).value());
}

TEST_F(MetadataFileTest, TempPathReplacesTheExtension) {
  // The extension is replaced, or ".tmp" is appended when there is none.
  EXPECT_EQ(metadata_file::temp_path("a/b/metadata.dat"), "a/b/metadata.tmp");
  EXPECT_EQ(metadata_file::temp_path("metadata"), "metadata.tmp");
}

TEST_F(MetadataFileTest, VersionOneLoadsWithoutAuditsAndPoliciesAndSavesAsTwo) {
  const MetadataState full = sample_state();
  // A version-1 body has only two next-id counters and only the annotation and association lists;
  // the audit and policy sections are absent.
  std::string body;
  Writer w(body);
  w.u32(metadata_format::kMagic);
  w.u32(1);
  // 5 and 4 differ from sample_state's 3 and 2, so the loaded values can only come from this file.
  w.u64(5);
  w.u64(4);
  w.u64(full.annotations.size());
  for (const auto& a : full.annotations) w.annotation(a);
  w.u64(full.dataset_associations.size());
  for (const auto& d : full.dataset_associations) w.association(d);
  write_bytes(path_, with_crc(body));

  auto loaded = metadata_file::load(path_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->annotations, full.annotations);
  EXPECT_EQ(loaded->dataset_associations, full.dataset_associations);
  EXPECT_TRUE(loaded->retention_audits.empty());
  EXPECT_TRUE(loaded->retention_policies.empty());
  EXPECT_EQ(loaded->next_annotation_id, 5u);
  EXPECT_EQ(loaded->next_association_id, 4u);
  // Counters a version-1 file lacks come back as 1, as in an empty state.
  EXPECT_EQ(loaded->next_audit_id, 1u);
  EXPECT_EQ(loaded->next_policy_id, 1u);

  ASSERT_TRUE(metadata_file::save(path_, *loaded).is_ok());
  const std::string again = read_file(path_).value();
  // Saving writes version 2 at offset 8, whatever version was loaded.
  EXPECT_EQ(u32_at(again, 8), 2u);
  EXPECT_EQ(metadata_file::load(path_), loaded);
}

TEST_F(MetadataFileTest, DamagedHeadersAndChecksumsLoadAsAbsent) {
  const std::string body = metadata_file::encode_body(sample_state());
  // Overwrites four body bytes, at body offset 0 for the magic or 4 for the version, and
  // recomputes the CRC, so only that header field is wrong.
  auto patched = [&](size_t at, uint32_t v) {
    std::string b = body;
    std::string enc;
    Writer(enc).u32(v);
    b.replace(at, 4, enc);
    return with_crc(b);
  };
  std::string flipped_body = with_crc(body);
  // File offset 40 is body offset 36, inside the counters; the CRC is left stale.
  flipped_body[40] ^= 0x01;
  std::string flipped_crc = with_crc(body);
  // Flips the high bit of the CRC's first byte and leaves the body intact.
  flipped_crc[0] ^= 0x80;
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"version 0", patched(4, 0)},
      {"version 3", patched(4, 3)},
      {"other magic", patched(0, 0x5A524D45)},
      {"body byte flipped", flipped_body},
      {"crc flipped", flipped_crc},
      {"three bytes", "abc"},
      {"empty", ""},
      {"crc only", with_crc("")},
  };
  for (const auto& c : cases) {
    write_bytes(path_, c.file);
    EXPECT_FALSE(metadata_file::load(path_).has_value()) << c.what;
  }
  // Sanity: the same bytes unpatched do load.
  write_bytes(path_, with_crc(body));
  EXPECT_TRUE(metadata_file::load(path_).has_value());
}

TEST_F(MetadataFileTest, EveryTruncationIsAbsentButTrailingBytesAreIgnored) {
  const std::string body = metadata_file::encode_body(sample_state());
  // Every strict prefix must fail both raw and behind a fresh CRC, so truncation is caught by the
  // structure itself and not only by the checksum.
  for (size_t len = 0; len < body.size(); ++len) {
    ASSERT_FALSE(metadata_file::decode(std::string_view(body).substr(0, len)).has_value()) << len;
    ASSERT_FALSE(metadata_file::decode_file(with_crc(body.substr(0, len))).has_value()) << len;
  }
  // Bytes after the last list are ignored once the CRC covers them.
  EXPECT_EQ(metadata_file::decode_file(with_crc(body + "trailing junk")), sample_state());
}

TEST_F(MetadataFileTest, MissingOrUnreadableFilesAreAbsent) {
  EXPECT_FALSE(metadata_file::load(path_).has_value());
  // A missing parent directory is also reported as absent, not as an error.
  EXPECT_FALSE(metadata_file::load(dir_.path() + "/no/such/dir/metadata.dat").has_value());
  std::filesystem::create_directory(path_);  // a directory where the file belongs
  EXPECT_FALSE(metadata_file::load(path_).has_value());
}

// Body of one annotation written member by member, with chosen enum bytes,
// tags and attribute entries.
std::string one_annotation_body(uint8_t target, uint8_t status, uint8_t tag,
                                const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::string b;
  Writer w(b);
  w.u32(metadata_format::kMagic);
  w.u32(2);
  // Four next-id counters, each 2.
  for (int i = 0; i < 4; ++i) w.u64(2);
  w.u64(1);          // one annotation
  w.u64(1);          // annotation_id
  // The same tag byte marks both tenant_id and score, while their values 5 and 9 are always
  // written; the tests pass only non-zero tags.
  w.u8(tag);         // tenant_id present
  w.u64(5);
  w.u8(target);
  w.u64(6);          // trace_id
  w.u8(0);           // span_id
  w.u8(0);           // external_trace_id
  w.u8(0);           // external_span_id
  w.str("label");
  w.u8(tag);         // score
  w.u32(9);
  w.u8(0);           // reason
  w.u8(0);           // source
  w.u64(1);
  w.u64(2);
  w.u8(status);
  w.u8(0);           // reviewer
  w.u64(attrs.size());
  for (const auto& [k, v] : attrs) {
    w.str(k);
    w.str(v);
  }
  // The three remaining lists are empty, so the annotation is the body's only record.
  for (int i = 0; i < 3; ++i) w.u64(0);  // associations, audits, policies
  return b;
}

TEST_F(MetadataFileTest, EnumerationBytesOutsideTheirRangeRejectTheFile) {
  struct Case {
    uint8_t target, status;
    bool loads;
  } cases[] = {{0, 0, true}, {1, 3, true}, {2, 0, false}, {0, 4, false}, {255, 0, false}};
  for (const auto& c : cases) {
    auto s = metadata_file::decode(one_annotation_body(c.target, c.status, 1, {}));
    ASSERT_EQ(s.has_value(), c.loads) << int(c.target) << "/" << int(c.status);
    if (c.loads) {
      EXPECT_EQ(s->annotations[0].target.byte(), c.target);
      EXPECT_EQ(s->annotations[0].status.byte(), c.status);
    }
  }
}

TEST_F(MetadataFileTest, AnyNonZeroTagIsPresentAndRepeatedKeysKeepTheLaterValue) {
  // Tag 7 must count as present like 1; key "a" is written twice, and the map keeps "2", the later
  // value.
  auto s = metadata_file::decode(one_annotation_body(0, 0, 7, {{"a", "1"}, {"b", "x"}, {"a", "2"}}));
  ASSERT_TRUE(s.has_value());
  const TraceAnnotation& a = s->annotations[0];
  EXPECT_EQ(a.tenant_id, 5u);
  EXPECT_EQ(a.score, 9u);
  EXPECT_EQ(a.attrs, (StringMap{{"a", "2"}, {"b", "x"}}));
}

TEST_F(MetadataFileTest, InvalidUtf8AnywhereRejectsTheFile) {
  // Six byte sequences that a strict UTF-8 check refuses, each tried in seven string members
  // spread over all four record kinds.
  const char* bad[] = {"\xff", "a\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "\x80"};
  using Mutator = void (*)(MetadataState&, const std::string&);
  const std::pair<const char*, Mutator> places[] = {
      {"label", [](MetadataState& s, const std::string& t) { s.annotations[0].label = t; }},
      {"reviewer", [](MetadataState& s, const std::string& t) { s.annotations[0].reviewer = t; }},
      {"attr key", [](MetadataState& s, const std::string& t) { s.annotations[1].attrs[t] = "v"; }},
      {"attr value", [](MetadataState& s, const std::string& t) { s.dataset_associations[0].attrs["k"] = t; }},
      {"item id", [](MetadataState& s, const std::string& t) { s.dataset_associations[0].item_id = t; }},
      {"audit query", [](MetadataState& s, const std::string& t) { s.retention_audits[0].query = t; }},
      {"policy reason", [](MetadataState& s, const std::string& t) { s.retention_policies[0].reason = t; }},
  };
  for (const auto& [where, mutate] : places) {
    for (const char* text : bad) {
      MetadataState s = sample_state();
      mutate(s, text);
      // encode_body writes the invalid text as given, so rejection must come from decode.
      EXPECT_FALSE(metadata_file::decode(metadata_file::encode_body(s)).has_value()) << where;
    }
  }
  // Valid text, including the empty string and sequences of two, three and four bytes, passes
  // utf8_valid.
  for (std::string_view good : {"", "ascii", "中文", "\xf0\x9f\x98\x80", "\xc2\x80", "\xef\xbf\xbf"}) {
    EXPECT_TRUE(utf8_valid(good)) << good;
  }
}

TEST_F(MetadataFileTest, CountsTheBytesCannotHoldAreRejectedWithoutAllocating) {
  const std::string base = metadata_file::encode_body(MetadataState{});
  auto with_annotation_count = [&](uint64_t n) {
    // The first 40 bytes are magic, version and four counters; the annotation count follows, and
    // 200 zero bytes pad the body, so the count is judged against the bytes left: 2^60 records
    // cannot fit in 200 bytes.
    std::string b = base.substr(0, 40);
    Writer(b).u64(n);
    return b + std::string(200, '\0');
  };
  EXPECT_FALSE(metadata_file::decode(with_annotation_count(uint64_t(1) << 60)).has_value());
  EXPECT_FALSE(metadata_file::decode(with_annotation_count(UINT64_MAX)).has_value());

  // An audit whose trace-id list claims more ids than bytes remain.
  MetadataState s = sample_state();
  // With no deletable ids, that count field is zero, which makes its place checkable below.
  s.retention_audits[0].deletable_trace_ids.clear();
  std::string body = metadata_file::encode_body(s);
  ASSERT_TRUE(metadata_file::decode(body).has_value());
  // The audit ends with: deletable count (8), deleted count (8), skipped
  // count and its one id (16), sample flag (1); the policy list follows.
  std::string policy_bytes;
  // Encodes the one policy alone only to learn its length.
  Writer(policy_bytes).policy(s.retention_policies[0]);
  // Steps back over the policy list (8-byte count + one policy) and the audit's last 33 bytes (8 +
  // 8 + 16 + 1) to reach the deletable count.
  const size_t at = body.size() - (8 + policy_bytes.size()) - 33;
  ASSERT_EQ(u32_at(body, at), 0u);
  std::string huge;
  // 2^61 ids of eight bytes each far exceed what remains of the body.
  Writer(huge).u64(uint64_t(1) << 61);
  body.replace(at, 8, huge);
  EXPECT_FALSE(metadata_file::decode(body).has_value());

  // A string length beyond the end.
  std::string b = one_annotation_body(0, 0, 1, {});
  std::string label_len;
  Writer(label_len).u64(5);
  // Finds the label's u64 length prefix by searching for the 8-byte encoding of 5 followed by
  // "label".
  const size_t len_at = b.find(label_len + "label");
  std::string big;
  Writer(big).u64(UINT64_MAX);
  b.replace(len_at, 8, big);
  EXPECT_FALSE(metadata_file::decode(b).has_value());
}

TEST_F(MetadataFileTest, FailedSaveLeavesTheFileUnchanged) {
  ASSERT_TRUE(metadata_file::save(path_, sample_state()).is_ok());
  const std::string before = read_file(path_).value();
  // A directory at the temporary's path makes creating it fail.
  std::filesystem::create_directory(dir_.path() + "/metadata.tmp");  // the temporary cannot be created
  Status st = metadata_file::save(path_, MetadataState{});
  EXPECT_FALSE(st.is_ok());
  // The error message names the temporary file.
  EXPECT_NE(st.message().find("metadata.tmp"), std::string::npos) << st.message();
  EXPECT_EQ(read_file(path_).value(), before);
  // Saving into a missing directory fails as well.
  EXPECT_FALSE(metadata_file::save(dir_.path() + "/missing/metadata.dat", MetadataState{}).is_ok());
}

// Parsing folds ASCII case only and accepts synonyms: open maps to active, done and accepted to
// resolved, dismissed to rejected, removed and archived to deleted. Empty, padded, plural and
// non-ASCII text give nullopt.
TEST(AnnotationEnums, ParseAcceptsTheirWordsInAnyAsciiCase) {
  struct TargetCase {
    std::string_view text;
    std::optional<AnnotationTarget> target;
  } targets[] = {{"trace", AnnotationTarget::trace}, {"SPAN", AnnotationTarget::span},
                 {"Span", AnnotationTarget::span},  {"", std::nullopt},
                 {"spans", std::nullopt},           {" span", std::nullopt}};
  for (const auto& c : targets) EXPECT_EQ(AnnotationTarget::parse(c.text), c.target) << c.text;

  struct StatusCase {
    std::string_view text;
    std::optional<AnnotationStatus> status;
  } statuses[] = {
      {"open", AnnotationStatus::active},      {"Active", AnnotationStatus::active},
      {"done", AnnotationStatus::resolved},    {"RESOLVED", AnnotationStatus::resolved},
      {"accepted", AnnotationStatus::resolved}, {"rejected", AnnotationStatus::rejected},
      {"Dismissed", AnnotationStatus::rejected}, {"deleted", AnnotationStatus::deleted},
      {"removed", AnnotationStatus::deleted},  {"ARCHIVED", AnnotationStatus::deleted},
      {"", std::nullopt},                      {"closed", std::nullopt},
      {"délété", std::nullopt},
  };
  for (const auto& c : statuses) EXPECT_EQ(AnnotationStatus::parse(c.text), c.status) << c.text;

  // name() returns the lower-case word, not the synonym that was parsed.
  EXPECT_EQ(AnnotationTarget(AnnotationTarget::span).name(), "span");
  EXPECT_EQ(AnnotationStatus(AnnotationStatus::rejected).name(), "rejected");
}

}  // namespace
}  // namespace zr
