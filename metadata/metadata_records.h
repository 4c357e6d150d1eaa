// The user-made records kept beside the spans: trace annotations, dataset
// links, retention policies and retention audits, the MetadataState that
// holds all four lists with their id counters, and the filters, inputs and
// patches the list and change operations take. Plain values only; storage is
// metadata_file.h, lookup is metadata_index.h, the live lists metadata_store.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

// Ordered by key bytes, one value per key. Attribute values are compact JSON
// texts (a string value keeps its double quotes).
using StringMap = std::map<std::string, std::string>;

// What an annotation is about; stored as one byte (0 trace, 1 span).
struct AnnotationTarget {
  enum Value : uint8_t { trace = 0, span = 1 };
  Value value = trace;

  constexpr AnnotationTarget() = default;
  constexpr AnnotationTarget(Value v) : value(v) {}  // NOLINT: AnnotationTarget::span reads naturally

  // "trace" or "span", ASCII case ignored; anything else is absent.
  static std::optional<AnnotationTarget> parse(std::string_view text);
  static std::optional<AnnotationTarget> from_byte(uint8_t b);
  constexpr uint8_t byte() const { return value; }
  std::string_view name() const;
  friend constexpr bool operator==(AnnotationTarget, AnnotationTarget) = default;
};

// Review state; stored as one byte (0 active .. 3 deleted). `deleted` is a
// soft delete: the record stays in the list and in the file.
struct AnnotationStatus {
  enum Value : uint8_t { active = 0, resolved = 1, rejected = 2, deleted = 3 };
  Value value = active;

  constexpr AnnotationStatus() = default;
  constexpr AnnotationStatus(Value v) : value(v) {}  // NOLINT

  // Accepts open/active, done/resolved/accepted, rejected/dismissed,
  // deleted/removed/archived, ASCII case ignored; anything else is absent.
  static std::optional<AnnotationStatus> parse(std::string_view text);
  static std::optional<AnnotationStatus> from_byte(uint8_t b);
  constexpr uint8_t byte() const { return value; }
  std::string_view name() const;
  friend constexpr bool operator==(AnnotationStatus, AnnotationStatus) = default;
};

// Members in file order.
struct TraceAnnotation {
  uint64_t annotation_id = 0;
  std::optional<uint64_t> tenant_id;
  AnnotationTarget target;
  uint64_t trace_id = 0;
  std::optional<uint64_t> span_id;
  std::optional<std::string> external_trace_id;
  std::optional<std::string> external_span_id;
  std::string label;
  std::optional<uint32_t> score;
  std::optional<std::string> reason;
  std::optional<std::string> source;
  uint64_t created_at_ns = 0;
  uint64_t updated_at_ns = 0;
  AnnotationStatus status;
  std::optional<std::string> reviewer;
  StringMap attrs;

  bool operator==(const TraceAnnotation&) const = default;
};

// Members in file order. Never changed after it is made.
struct DatasetAssociation {
  uint64_t association_id = 0;
  std::optional<uint64_t> tenant_id;
  std::string dataset_id;
  std::string item_id;
  uint64_t trace_id = 0;
  std::optional<uint64_t> span_id;
  std::optional<std::string> external_trace_id;
  std::optional<std::string> external_span_id;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> snapshot_hash;
  std::optional<std::string> eval_run_id;
  std::optional<std::string> split;
  std::optional<std::string> label;
  std::optional<uint32_t> score;
  uint64_t created_at_ns = 0;
  StringMap attrs;

  bool operator==(const DatasetAssociation&) const = default;
};

// What one applied retention run did. Members in file order.
struct RetentionAuditRecord {
  uint64_t audit_id = 0;
  std::optional<uint64_t> tenant_id;
  uint64_t created_at_ns = 0;
  std::optional<std::string> source;
  std::optional<std::string> reason;
  std::optional<uint64_t> delete_before_ts;
  std::string query;  // JSON text of the retention query, emitted verbatim
  bool protect_annotations = false;
  bool protect_dataset_associations = false;
  bool protect_snapshots = false;
  bool protect_eval_links = false;
  bool protect_path_memory = false;
  bool compact_requested = false;
  bool compact_reclaim = false;
  uint64_t compacted_segment_count = 0;
  uint64_t reclaimed_segment_count = 0;
  uint64_t dropped_deleted_row_count = 0;
  uint64_t rewritten_live_row_count = 0;
  uint64_t candidate_trace_count = 0;
  uint64_t protected_trace_count = 0;
  uint64_t deletable_trace_count = 0;
  uint64_t requested_trace_count = 0;
  uint64_t deleted_trace_count = 0;
  uint64_t deleted_segment_row_count = 0;
  uint64_t skipped_live_trace_count = 0;
  std::vector<uint64_t> deletable_trace_ids;
  std::vector<uint64_t> deleted_trace_ids;
  std::vector<uint64_t> skipped_live_trace_ids;
  bool sample_truncated = false;  // the id lists are samples cut short

  bool operator==(const RetentionAuditRecord&) const = default;
};

// A scheduled retention query. Members in file order.
struct RetentionPolicy {
  uint64_t policy_id = 0;
  std::optional<uint64_t> tenant_id;
  std::string name;
  bool enabled = true;
  uint64_t created_at_ns = 0;
  uint64_t updated_at_ns = 0;
  std::optional<uint64_t> last_run_at_ns;
  std::optional<uint64_t> next_run_at_ns;
  uint64_t interval_ns = 0;
  std::optional<std::string> source;
  std::optional<std::string> reason;
  std::string query;  // JSON text of the retention query

  bool operator==(const RetentionPolicy&) const = default;
};

// Everything "metadata.dat" holds. Lists in insertion order; each counter is
// the id the next new record of its kind receives.
struct MetadataState {
  std::vector<TraceAnnotation> annotations;
  std::vector<DatasetAssociation> dataset_associations;
  std::vector<RetentionAuditRecord> retention_audits;
  std::vector<RetentionPolicy> retention_policies;
  uint64_t next_annotation_id = 1;
  uint64_t next_association_id = 1;
  uint64_t next_audit_id = 1;
  uint64_t next_policy_id = 1;

  bool operator==(const MetadataState&) const = default;
};

// ---- queries ----

// `attrs` in the filters are conditions: attribute name -> expected value
// text, tested with metadata_attrs_match.
struct TraceAnnotationFilter {
  std::optional<uint64_t> tenant_id;
  std::optional<uint64_t> trace_id;
  std::optional<uint64_t> span_id;
  std::optional<std::string> label;
  std::optional<std::string> source;
  StringMap attrs;
  bool include_deleted = false;
  std::optional<AnnotationTarget> target;  // absent: any
  std::optional<AnnotationStatus> status;  // absent: any
};

struct DatasetAssociationFilter {
  std::optional<uint64_t> tenant_id;
  std::optional<uint64_t> trace_id;
  std::optional<uint64_t> span_id;
  std::optional<std::string> dataset_id;
  std::optional<std::string> item_id;
  std::optional<std::string> eval_run_id;
  std::optional<std::string> split;
  std::optional<std::string> label;
  StringMap attrs;
};

struct RetentionAuditFilter {
  std::optional<uint64_t> tenant_id;
  std::optional<uint64_t> audit_id;
  std::optional<std::string> source;
  std::optional<uint64_t> created_after_ns;   // inclusive lower bound of created_at_ns
  std::optional<uint64_t> created_before_ns;  // inclusive upper bound of created_at_ns
};

struct RetentionPolicyFilter {
  std::optional<uint64_t> tenant_id;
  std::optional<uint64_t> policy_id;
  std::optional<std::string> name;
  std::optional<bool> enabled;
};

// One page of a listing: how many records matched, and the page's records.
template <typename Record>
struct MetadataPage {
  uint64_t total = 0;
  std::vector<Record> items;
};

// ---- inputs and changes ----

struct AnnotationInput {
  uint64_t trace_id = 0;
  std::optional<uint64_t> span_id;
  std::optional<std::string> external_trace_id;
  std::optional<std::string> external_span_id;
  std::string label;
  std::optional<uint32_t> score;
  std::optional<std::string> reason;
  std::optional<std::string> source;
  std::optional<std::string> reviewer;
  StringMap attrs;
  std::optional<AnnotationTarget> target;  // absent: span when span_id is set, else trace
  std::optional<AnnotationStatus> status;  // absent: active
};

// A member that a patch may leave alone (nullopt), clear (an empty inner
// optional) or set (a value).
template <typename T>
using PatchField = std::optional<std::optional<T>>;

struct AnnotationPatch {
  std::optional<std::string> label;
  PatchField<uint32_t> score;
  PatchField<std::string> reason;
  PatchField<std::string> source;
  std::optional<AnnotationStatus> status;
  PatchField<std::string> reviewer;
  std::optional<StringMap> attrs;
  bool replace_attrs = false;  // true: attrs becomes the whole map; false: merged in
};

struct DatasetAssociationInput {
  std::string dataset_id;
  std::string item_id;
  uint64_t trace_id = 0;
  std::optional<uint64_t> span_id;
  std::optional<std::string> external_trace_id;
  std::optional<std::string> external_span_id;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> snapshot_hash;
  std::optional<std::string> eval_run_id;
  std::optional<std::string> split;
  std::optional<std::string> label;
  std::optional<uint32_t> score;
  StringMap attrs;
};

struct RetentionPolicyInput {
  std::string name;
  bool enabled = true;
  std::optional<uint64_t> next_run_at_ns;
  uint64_t interval_ns = 0;
  std::optional<std::string> source;
  std::optional<std::string> reason;
  std::string query;
};

}  // namespace zr
