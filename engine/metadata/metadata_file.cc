// Encoder, strict decoder and atomic writer of "metadata.dat".
#include "engine/metadata/metadata_file.h"

#include <cstring>
#include <filesystem>

#include "core/file_util.h"
#include "engine/metadata/metadata_format.h"
#include "wal/crc32.h"

namespace zr::metadata_file {

namespace fmt = metadata_format;

// ---- Writer ----

void Writer::u32(uint32_t v) {
  // Least significant byte first: 0x01020304 is appended as 04 03 02 01, which Cursor::u32 puts
  // back together.
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out_.append(b, 4);
}

void Writer::u64(uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out_.append(b, 8);
}

// A u64 length and then the raw bytes, with no terminator: "ab" takes 10 bytes. Cursor::str
// refuses text that is not valid UTF-8.
void Writer::str(std::string_view v) {
  u64(v.size());
  out_.append(v);
}

// One tag byte, 0 when absent and 1 when present, then the value only when present: an absent u64
// takes 1 byte, a present one 9.
void Writer::opt_u64(const std::optional<uint64_t>& v) {
  u8(v ? 1 : 0);
  if (v) u64(*v);
}

void Writer::opt_u32(const std::optional<uint32_t>& v) {
  u8(v ? 1 : 0);
  if (v) u32(*v);
}

void Writer::opt_str(const std::optional<std::string>& v) {
  u8(v ? 1 : 0);
  if (v) str(*v);
}

// Entries are written in the map's own iteration order; on reading, a repeated key keeps the later
// value.
void Writer::put_map(const StringMap& map) {
  u64(map.size());
  for (const auto& [k, v] : map) {
    str(k);
    str(v);
  }
}

void Writer::u64_vec(const std::vector<uint64_t>& v) {
  u64(v.size());
  for (uint64_t x : v) u64(x);
}

// The order of these calls is the file layout: read_annotation must read the same fields in the
// same order, with target and status written as one byte each.
void Writer::annotation(const TraceAnnotation& r) {
  u64(r.annotation_id);
  opt_u64(r.tenant_id);
  u8(r.target.byte());
  u64(r.trace_id);
  opt_u64(r.span_id);
  opt_str(r.external_trace_id);
  opt_str(r.external_span_id);
  str(r.label);
  opt_u32(r.score);
  opt_str(r.reason);
  opt_str(r.source);
  u64(r.created_at_ns);
  u64(r.updated_at_ns);
  u8(r.status.byte());
  opt_str(r.reviewer);
  put_map(r.attrs);
}

void Writer::association(const DatasetAssociation& r) {
  u64(r.association_id);
  opt_u64(r.tenant_id);
  str(r.dataset_id);
  str(r.item_id);
  u64(r.trace_id);
  opt_u64(r.span_id);
  opt_str(r.external_trace_id);
  opt_str(r.external_span_id);
  opt_str(r.snapshot_id);
  opt_str(r.snapshot_hash);
  opt_str(r.eval_run_id);
  opt_str(r.split);
  opt_str(r.label);
  opt_u32(r.score);
  u64(r.created_at_ns);
  put_map(r.attrs);
}

void Writer::audit(const RetentionAuditRecord& r) {
  u64(r.audit_id);
  opt_u64(r.tenant_id);
  u64(r.created_at_ns);
  opt_str(r.source);
  opt_str(r.reason);
  opt_u64(r.delete_before_ts);
  str(r.query);
  // The seven flags and then the eleven counters go in list order, and read_audit walks identical
  // lists, so adding or reordering an entry changes the format for both sides.
  for (bool f : {r.protect_annotations, r.protect_dataset_associations, r.protect_snapshots, r.protect_eval_links,
                 r.protect_path_memory, r.compact_requested, r.compact_reclaim}) {
    flag(f);
  }
  for (uint64_t c : {r.compacted_segment_count, r.reclaimed_segment_count, r.dropped_deleted_row_count,
                     r.rewritten_live_row_count, r.candidate_trace_count, r.protected_trace_count,
                     r.deletable_trace_count, r.requested_trace_count, r.deleted_trace_count,
                     r.deleted_segment_row_count, r.skipped_live_trace_count}) {
    u64(c);
  }
  u64_vec(r.deletable_trace_ids);
  u64_vec(r.deleted_trace_ids);
  u64_vec(r.skipped_live_trace_ids);
  flag(r.sample_truncated);
}

void Writer::policy(const RetentionPolicy& r) {
  u64(r.policy_id);
  opt_u64(r.tenant_id);
  str(r.name);
  flag(r.enabled);
  u64(r.created_at_ns);
  u64(r.updated_at_ns);
  opt_u64(r.last_run_at_ns);
  opt_u64(r.next_run_at_ns);
  u64(r.interval_ns);
  opt_str(r.source);
  opt_str(r.reason);
  str(r.query);
}

// ---- Cursor ----

bool Cursor::u8(uint8_t& out) {
  // Like every Cursor read, it checks the bytes left before touching them, so pos_ stays put when
  // it fails.
  if (remaining() < 1) return false;
  out = static_cast<uint8_t>(bytes_[pos_++]);
  return true;
}

bool Cursor::flag(bool& out) {
  uint8_t b;
  if (!u8(b)) return false;
  out = b != 0;
  return true;
}

bool Cursor::u32(uint32_t& out) {
  if (remaining() < 4) return false;
  out = 0;
  // Each byte is cast to uint8_t before it is widened, so a high byte such as 0xFF, held in a
  // signed char, does not sign-extend into the upper bits.
  for (int i = 0; i < 4; ++i) out |= uint32_t(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
  pos_ += 4;
  return true;
}

bool Cursor::u64(uint64_t& out) {
  if (remaining() < 8) return false;
  out = 0;
  for (int i = 0; i < 8; ++i) out |= uint64_t(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
  pos_ += 8;
  return true;
}

bool Cursor::str(std::string& out) {
  if (remaining() < 8) return false;
  // The length is read on a copy, so a bad length or invalid UTF-8 leaves this cursor where it
  // was; the check above ensures the copy's u64 read succeeds.
  Cursor probe = *this;
  uint64_t len;
  probe.u64(len);
  // The length is compared with the bytes left before substr, so a huge value such as 2^63 fails
  // here and never moves pos_.
  if (len > probe.remaining()) return false;
  std::string_view text = bytes_.substr(probe.pos_, len);
  if (!utf8_valid(text)) return false;
  out.assign(text);
  pos_ = probe.pos_ + len;
  return true;
}

bool Cursor::opt_u64(std::optional<uint64_t>& out) {
  uint8_t tag;
  if (!u8(tag)) return false;
  // Only tag 0 means absent; any other byte is read as present, followed by its value.
  if (tag == 0) {
    out.reset();
    return true;
  }
  uint64_t v;
  if (!u64(v)) return false;
  out = v;
  return true;
}

bool Cursor::opt_u32(std::optional<uint32_t>& out) {
  uint8_t tag;
  if (!u8(tag)) return false;
  if (tag == 0) {
    out.reset();
    return true;
  }
  uint32_t v;
  if (!u32(v)) return false;
  out = v;
  return true;
}

bool Cursor::opt_str(std::optional<std::string>& out) {
  uint8_t tag;
  if (!u8(tag)) return false;
  if (tag == 0) {
    out.reset();
    return true;
  }
  std::string v;
  if (!str(v)) return false;
  out = std::move(v);
  return true;
}

bool Cursor::map(StringMap& out) {
  uint64_t n;
  // The count is bounded by the bytes left before anything is allocated: each entry needs at least
  // kMinMapEntryBytes, so a count larger than the rest of the file could hold fails at once, and
  // `out` is cleared only after this check.
  if (!u64(n) || n > remaining() / fmt::kMinMapEntryBytes) return false;
  out.clear();
  for (uint64_t i = 0; i < n; ++i) {
    std::string k, v;
    if (!str(k) || !str(v)) return false;
    // insert_or_assign makes a repeated key keep the later value.
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

bool Cursor::u64_vec(std::vector<uint64_t>& out) {
  uint64_t n;
  // n <= remaining/8 means all n values are there, so the reads in the loop cannot fail and are
  // not checked; with 20 bytes left, at most n = 2 is accepted. It also bounds the reserve.
  if (!u64(n) || n > remaining() / 8) return false;
  out.clear();
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t v;
    u64(v);
    out.push_back(v);
  }
  return true;
}

// ---- records ----

namespace {

bool read_annotation(Cursor& c, TraceAnnotation& r) {
  uint8_t target, status;
  if (!c.u64(r.annotation_id) || !c.opt_u64(r.tenant_id) || !c.u8(target) || !c.u64(r.trace_id) ||
      !c.opt_u64(r.span_id) || !c.opt_str(r.external_trace_id) || !c.opt_str(r.external_span_id) ||
      !c.str(r.label) || !c.opt_u32(r.score) || !c.opt_str(r.reason) || !c.opt_str(r.source) ||
      !c.u64(r.created_at_ns) || !c.u64(r.updated_at_ns) || !c.u8(status) || !c.opt_str(r.reviewer) ||
      !c.map(r.attrs)) {
    return false;
  }
  // The enumeration bytes are checked only once every field is read; an unknown byte fails the
  // record, and so the whole decode.
  auto t = AnnotationTarget::from_byte(target);
  auto s = AnnotationStatus::from_byte(status);
  if (!t || !s) return false;
  r.target = *t;
  r.status = *s;
  return true;
}

bool read_association(Cursor& c, DatasetAssociation& r) {
  // The && chain stops at the first field that fails, so a short record ends the read at that
  // field.
  return c.u64(r.association_id) && c.opt_u64(r.tenant_id) && c.str(r.dataset_id) && c.str(r.item_id) &&
         c.u64(r.trace_id) && c.opt_u64(r.span_id) && c.opt_str(r.external_trace_id) &&
         c.opt_str(r.external_span_id) && c.opt_str(r.snapshot_id) && c.opt_str(r.snapshot_hash) &&
         c.opt_str(r.eval_run_id) && c.opt_str(r.split) && c.opt_str(r.label) && c.opt_u32(r.score) &&
         c.u64(r.created_at_ns) && c.map(r.attrs);
}

bool read_audit(Cursor& c, RetentionAuditRecord& r) {
  if (!c.u64(r.audit_id) || !c.opt_u64(r.tenant_id) || !c.u64(r.created_at_ns) || !c.opt_str(r.source) ||
      !c.opt_str(r.reason) || !c.opt_u64(r.delete_before_ts) || !c.str(r.query)) {
    return false;
  }
  for (bool* f : {&r.protect_annotations, &r.protect_dataset_associations, &r.protect_snapshots,
                  &r.protect_eval_links, &r.protect_path_memory, &r.compact_requested, &r.compact_reclaim}) {
    if (!c.flag(*f)) return false;
  }
  for (uint64_t* n : {&r.compacted_segment_count, &r.reclaimed_segment_count, &r.dropped_deleted_row_count,
                      &r.rewritten_live_row_count, &r.candidate_trace_count, &r.protected_trace_count,
                      &r.deletable_trace_count, &r.requested_trace_count, &r.deleted_trace_count,
                      &r.deleted_segment_row_count, &r.skipped_live_trace_count}) {
    if (!c.u64(*n)) return false;
  }
  return c.u64_vec(r.deletable_trace_ids) && c.u64_vec(r.deleted_trace_ids) &&
         c.u64_vec(r.skipped_live_trace_ids) && c.flag(r.sample_truncated);
}

bool read_policy(Cursor& c, RetentionPolicy& r) {
  return c.u64(r.policy_id) && c.opt_u64(r.tenant_id) && c.str(r.name) && c.flag(r.enabled) &&
         c.u64(r.created_at_ns) && c.u64(r.updated_at_ns) && c.opt_u64(r.last_run_at_ns) &&
         c.opt_u64(r.next_run_at_ns) && c.u64(r.interval_ns) && c.opt_str(r.source) && c.opt_str(r.reason) &&
         c.str(r.query);
}

// A count followed by that many records.
template <typename Record, typename ReadFn>
bool read_list(Cursor& c, size_t min_record_bytes, std::vector<Record>& out, ReadFn read) {
  uint64_t n;
  // The same bound as Cursor::map, with a minimum size per record type, so reserve never asks for
  // more records than the bytes left could hold.
  if (!c.u64(n) || n > c.remaining() / min_record_bytes) return false;
  out.clear();
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // Each record is filled in place; one that fails leaves its partly read entry in `out`, and
    // decode then discards the whole state.
    if (!read(c, out.emplace_back())) return false;
  }
  return true;
}

}  // namespace

std::string encode_body(const MetadataState& s) {
  std::string out;
  // Only an estimate for the reserve; Writer appends past it whenever records are larger.
  out.reserve(64 + 128 * (s.annotations.size() + s.dataset_associations.size() + s.retention_policies.size()) +
              256 * s.retention_audits.size());
  Writer w(out);
  // Always writes kVersion, with all four id counters and all four lists; decode also accepts
  // kVersion1 bodies, which lack the audit and policy parts.
  w.u32(fmt::kMagic);
  w.u32(fmt::kVersion);
  w.u64(s.next_annotation_id);
  w.u64(s.next_association_id);
  w.u64(s.next_audit_id);
  w.u64(s.next_policy_id);
  w.u64(s.annotations.size());
  for (const auto& r : s.annotations) w.annotation(r);
  w.u64(s.dataset_associations.size());
  for (const auto& r : s.dataset_associations) w.association(r);
  w.u64(s.retention_audits.size());
  for (const auto& r : s.retention_audits) w.audit(r);
  w.u64(s.retention_policies.size());
  for (const auto& r : s.retention_policies) w.policy(r);
  return out;
}

std::string encode(const MetadataState& state) {
  const std::string body = encode_body(state);
  std::string out;
  out.reserve(fmt::kCrcBytes + body.size());
  // The CRC covers the body only and is put first as four little-endian bytes, where decode_file
  // and rejection_reason read it back.
  Writer(out).u32(crc32(body));
  out.append(body);
  return out;
}

std::optional<MetadataState> decode(std::string_view body) {
  Cursor c(body);
  uint32_t magic, version;
  if (!c.u32(magic) || magic != fmt::kMagic || !c.u32(version)) return std::nullopt;
  if (version != fmt::kVersion1 && version != fmt::kVersion) return std::nullopt;
  MetadataState s;
  if (!c.u64(s.next_annotation_id) || !c.u64(s.next_association_id)) return std::nullopt;
  // A version 1 body stops after the annotation and association counters, so next_audit_id and
  // next_policy_id, and below the audit and policy lists, keep MetadataState's defaults.
  if (version == fmt::kVersion && (!c.u64(s.next_audit_id) || !c.u64(s.next_policy_id))) return std::nullopt;
  if (!read_list(c, fmt::kMinAnnotationBytes, s.annotations, read_annotation) ||
      !read_list(c, fmt::kMinAssociationBytes, s.dataset_associations, read_association)) {
    return std::nullopt;
  }
  if (version == fmt::kVersion &&
      (!read_list(c, fmt::kMinAuditBytes, s.retention_audits, read_audit) ||
       !read_list(c, fmt::kMinPolicyBytes, s.retention_policies, read_policy))) {
    return std::nullopt;
  }
  return s;  // bytes after the last list are ignored
}

std::optional<MetadataState> decode_file(std::string_view file_bytes) {
  if (file_bytes.size() < fmt::kCrcBytes) return std::nullopt;
  uint32_t stored;
  // The size check above ensures this read succeeds.
  Cursor(file_bytes).u32(stored);
  std::string_view body = file_bytes.substr(fmt::kCrcBytes);
  if (stored != crc32(body)) return std::nullopt;
  return decode(body);
}

std::string temp_path(const std::string& path) {
  // Only the last extension is replaced, so "metadata.dat" gives "metadata.tmp", and a path
  // without an extension gets ".tmp" appended.
  return std::filesystem::path(path).replace_extension("tmp").string();
}

Status write_file(const std::string& path, std::string_view bytes, FileSystem& fs) {
  return write_file_atomic(fs, path, bytes, temp_path(path), DirSync::kYes);
}

Status save(const std::string& path, const MetadataState& state, FileSystem& fs) {
  return write_file(path, encode(state), fs);
}

std::optional<MetadataState> load(const std::string& path, FileSystem& fs) {
  // A missing or unreadable file gives the same nullopt as a damaged one; rejection_reason in
  // metadata_disk.cc can name the reason from the bytes.
  auto bytes = read_file(fs, path);
  if (!bytes.is_ok()) return std::nullopt;
  return decode_file(bytes.value());
}

}  // namespace zr::metadata_file
