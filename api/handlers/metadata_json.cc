// The annotation and dataset-link record templates; see metadata_json.h.
#include "api/handlers/metadata_json.h"

#include "api/handlers/span_json.h"

namespace zr {

namespace {

// Widens the 32-bit score for the opt_u64 writer; an absent score stays absent.
OptU64 opt_score(const std::optional<uint32_t>& score) { return score ? OptU64(*score) : std::nullopt; }

}  // namespace

// Target and status are written via their name() texts. Attrs are always the last member.
void write_json_annotation(JsonWriter& w, const TraceAnnotation& r) {
  w.begin_object()
      .id("annotationId", r.annotation_id)
      .opt_id("tenantId", r.tenant_id)
      .plain_str("target", r.target.name())
      .id("traceId", r.trace_id)
      .opt_id("spanId", r.span_id)
      .opt_str("externalTraceId", r.external_trace_id)
      .opt_str("externalSpanId", r.external_span_id)
      .str("label", r.label)
      .opt_u64("score", opt_score(r.score))
      .opt_str("reason", r.reason)
      .opt_str("source", r.source)
      .plain_str("status", r.status.name())
      .opt_str("reviewer", r.reviewer)
      .id("createdAtNs", r.created_at_ns)
      .id("updatedAtNs", r.updated_at_ns);
  write_json_attrs(w, "attrs", r.attrs);
  w.end_object();
}

// Only createdAtNs is written, with no update time, since a link is never changed after it is
// made.
void write_json_dataset_association(JsonWriter& w, const DatasetAssociation& r) {
  w.begin_object()
      .id("associationId", r.association_id)
      .opt_id("tenantId", r.tenant_id)
      .str("datasetId", r.dataset_id)
      .str("itemId", r.item_id)
      .id("traceId", r.trace_id)
      .opt_id("spanId", r.span_id)
      .opt_str("externalTraceId", r.external_trace_id)
      .opt_str("externalSpanId", r.external_span_id)
      .opt_str("snapshotId", r.snapshot_id)
      .opt_str("snapshotHash", r.snapshot_hash)
      .opt_str("evalRunId", r.eval_run_id)
      .opt_str("split", r.split)
      .opt_str("label", r.label)
      .opt_u64("score", opt_score(r.score))
      .id("createdAtNs", r.created_at_ns);
  write_json_attrs(w, "attrs", r.attrs);
  w.end_object();
}

// Single-record string forms for responses that return one record, such as the create handler's
// reply.
std::string json_annotation(const TraceAnnotation& r) {
  std::string out;
  JsonWriter w(out);
  write_json_annotation(w, r);
  return out;
}

std::string json_dataset_association(const DatasetAssociation& r) {
  std::string out;
  JsonWriter w(out);
  write_json_dataset_association(w, r);
  return out;
}

}  // namespace zr
