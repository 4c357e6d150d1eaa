// Encoder, strict decoder and atomic writer of "metadata.dat".
#include "metadata/metadata_file.h"

#include <cstring>
#include <filesystem>

#include "util/file_util.h"
#include "metadata/metadata_format.h"
#include "util/crc32.h"

namespace zr::metadata_file {

namespace fmt = metadata_format;

// ---- Writer ----

void Writer::put_map(const StringMap& map) {
  // Count first, then each key and value as strings in the map's iteration order; read_map reads
  // them back in the same form.
  u64(map.size());
  for (const auto& [k, v] : map) {
    str(k);
    str(v);
  }
}

// Same count-then-items form that read_u64_vec expects.
void Writer::u64_vec(const std::vector<uint64_t>& v) {
  u64(v.size());
  for (uint64_t x : v) u64(x);
}

// Field order here is the wire format and must match read_annotation field for field; target and
// status go out as single bytes.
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

// Must mirror read_association's order exactly; a field added on one side only shifts every later
// field.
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
  // The seven flags, then the eleven counts, follow fixed lists that read_audit repeats in the
  // same order.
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

// ---- Reading ----

namespace {

// A cursor for metadata bytes: any non-zero tag or flag byte counts as set,
// texts must be valid UTF-8.
Cur metadata_cursor(std::string_view bytes) { return Cur(bytes, Cur::Tags::kNonZero); }

// A repeated key keeps the later value.
bool read_map(Cur& c, StringMap& out) {
  uint64_t n;
  // Each entry takes at least kMinMapEntryBytes, so a count larger than the remaining bytes could
  // fill fails before any loop or allocation.
  if (!c.u64(n) || n > c.remaining() / fmt::kMinMapEntryBytes) return false;
  // The map is cleared first, so a successful read holds only the file's entries.
  out.clear();
  for (uint64_t i = 0; i < n; ++i) {
    std::string k, v;
    if (!c.text(k) || !c.text(v)) return false;
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

bool read_u64_vec(Cur& c, std::vector<uint64_t>& out) {
  uint64_t n;
  // With n bounded by remaining/8, every following u64 read has its bytes, so their results go
  // unchecked and the reserve stays within the input size.
  if (!c.u64(n) || n > c.remaining() / 8) return false;
  out.clear();
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t v;
    c.u64(v);
    out.push_back(v);
  }
  return true;
}

}  // namespace

// ---- records ----

namespace {

bool read_annotation(Cur& c, TraceAnnotation& r) {
  uint8_t target, status;
  if (!c.u64(r.annotation_id) || !c.opt_u64(r.tenant_id) || !c.u8(target) || !c.u64(r.trace_id) ||
      !c.opt_u64(r.span_id) || !c.opt_text(r.external_trace_id) || !c.opt_text(r.external_span_id) ||
      !c.text(r.label) || !c.opt_u32(r.score) || !c.opt_text(r.reason) || !c.opt_text(r.source) ||
      !c.u64(r.created_at_ns) || !c.u64(r.updated_at_ns) || !c.u8(status) || !c.opt_text(r.reviewer) ||
      !read_map(c, r.attrs)) {
    return false;
  }
  // from_byte gives nothing for an unknown byte, and the record then fails.
  auto t = AnnotationTarget::from_byte(target);
  auto s = AnnotationStatus::from_byte(status);
  if (!t || !s) return false;
  r.target = *t;
  r.status = *s;
  return true;
}

bool read_association(Cur& c, DatasetAssociation& r) {
  // The && chain stops at the first failed read; fields already read keep their values, but
  // read_list then fails and decode discards everything.
  return c.u64(r.association_id) && c.opt_u64(r.tenant_id) && c.text(r.dataset_id) && c.text(r.item_id) &&
         c.u64(r.trace_id) && c.opt_u64(r.span_id) && c.opt_text(r.external_trace_id) &&
         c.opt_text(r.external_span_id) && c.opt_text(r.snapshot_id) && c.opt_text(r.snapshot_hash) &&
         c.opt_text(r.eval_run_id) && c.opt_text(r.split) && c.opt_text(r.label) && c.opt_u32(r.score) &&
         c.u64(r.created_at_ns) && read_map(c, r.attrs);
}

bool read_audit(Cur& c, RetentionAuditRecord& r) {
  if (!c.u64(r.audit_id) || !c.opt_u64(r.tenant_id) || !c.u64(r.created_at_ns) || !c.opt_text(r.source) ||
      !c.opt_text(r.reason) || !c.opt_u64(r.delete_before_ts) || !c.text(r.query)) {
    return false;
  }
  // Pointers to the fields let one loop fill them in the same order Writer::audit wrote them.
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
  return read_u64_vec(c, r.deletable_trace_ids) && read_u64_vec(c, r.deleted_trace_ids) &&
         read_u64_vec(c, r.skipped_live_trace_ids) && c.flag(r.sample_truncated);
}

bool read_policy(Cur& c, RetentionPolicy& r) {
  // `enabled` goes through flag, which with this cursor treats any non-zero byte as true.
  return c.u64(r.policy_id) && c.opt_u64(r.tenant_id) && c.text(r.name) && c.flag(r.enabled) &&
         c.u64(r.created_at_ns) && c.u64(r.updated_at_ns) && c.opt_u64(r.last_run_at_ns) &&
         c.opt_u64(r.next_run_at_ns) && c.u64(r.interval_ns) && c.opt_text(r.source) && c.opt_text(r.reason) &&
         c.text(r.query);
}

// A count followed by that many records.
template <typename Record, typename ReadFn>
bool read_list(Cur& c, size_t min_record_bytes, std::vector<Record>& out, ReadFn read) {
  uint64_t n;
  // For example, with min_record_bytes 40 and 400 bytes left, any count above 10 fails at once.
  if (!c.u64(n) || n > c.remaining() / min_record_bytes) return false;
  out.clear();
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // emplace_back creates a default record that `read` fills in place; on failure the partial
    // record stays in `out`, and decode then returns nothing.
    if (!read(c, out.emplace_back())) return false;
  }
  return true;
}

}  // namespace

std::string encode_body(const MetadataState& s) {
  std::string out;
  // The reserve is an estimate only; the string grows if records are larger.
  out.reserve(64 + 128 * (s.annotations.size() + s.dataset_associations.size() + s.retention_policies.size()) +
              256 * s.retention_audits.size());
  Writer w(out);
  w.u32(fmt::kMagic);
  // Always writes the current version, so every saved file carries the audit and policy counters
  // and lists.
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
  // The body is encoded first because the CRC covering it is written ahead of it.
  Writer(out).u32(crc32(body));
  out.append(body);
  return out;
}

std::optional<MetadataState> decode(std::string_view body) {
  Cur c = metadata_cursor(body);
  uint32_t magic, version;
  // Any failure returns nullopt without a reason; rejection_reason recovers one from the same
  // bytes.
  if (!c.u32(magic) || magic != fmt::kMagic || !c.u32(version)) return std::nullopt;
  // Version kVersion1 bodies lack the audit and policy ids and lists; those keep MetadataState's
  // defaults.
  if (version != fmt::kVersion1 && version != fmt::kVersion) return std::nullopt;
  MetadataState s;
  if (!c.u64(s.next_annotation_id) || !c.u64(s.next_association_id)) return std::nullopt;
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
  // Too short, then the CRC over everything after the CRC field, then the body decode;
  // rejection_reason follows the same order.
  if (file_bytes.size() < fmt::kCrcBytes) return std::nullopt;
  const uint32_t stored = load_u32(file_bytes.data());
  std::string_view body = file_bytes.substr(fmt::kCrcBytes);
  if (stored != crc32(body)) return std::nullopt;
  return decode(body);
}

std::string temp_path(const std::string& path) {
  // replace_extension swaps the last extension: "metadata.dat" becomes "metadata.tmp", and a path
  // without one gets ".tmp" appended.
  return std::filesystem::path(path).replace_extension("tmp").string();
}

Status write_file(const std::string& path, std::string_view bytes, FileSystem& fs) {
  // The temporary file sits beside `path`, so the rename over it stays within one directory.
  return write_file_atomic(fs, path, bytes, temp_path(path), DirSync::kYes);
}

Status save(const std::string& path, const MetadataState& state, FileSystem& fs) {
  // encode builds the whole file in memory before anything is written.
  return write_file(path, encode(state), fs);
}

std::optional<MetadataState> load(const std::string& path, FileSystem& fs) {
  // A read error returns nullopt just as a damaged file does, so callers cannot tell missing from
  // corrupt here; read_stamped and rejection_reason give more detail.
  auto bytes = read_file(fs, path);
  if (!bytes.is_ok()) return std::nullopt;
  return decode_file(bytes.value());
}

}  // namespace zr::metadata_file
