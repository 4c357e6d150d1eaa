// The annotation and dataset-link record templates; see metadata_json.h.
#include "engine/routes/metadata_json.h"

#include "engine/ingest/json_write.h"
#include "engine/routes/span_json.h"

namespace zr {

namespace {

// Ids and timestamps are quoted decimals, so values above 2^53 are not rounded by JSON readers
// that hold numbers as doubles.
void append_quoted_u64(std::string& out, uint64_t v) {
  out.push_back('"');
  out += std::to_string(v);
  out.push_back('"');
}

// A score is a bare number, unlike the ids, or null when absent.
void append_opt_score(std::string& out, const std::optional<uint32_t>& score) {
  out += score ? std::to_string(*score) : "null";
}

}  // namespace

// Writes members in a fixed order. Target and status go between quotes as their name() gives them.
// The label is always present and escaped, and the optional texts go through json_opt_str as null
// or a quoted string.
void append_json_annotation(std::string& out, const TraceAnnotation& r) {
  out += R"({"annotationId":)";
  append_quoted_u64(out, r.annotation_id);
  out += R"(,"tenantId":)";
  out += json_opt_u64_string(r.tenant_id);
  out += R"(,"target":")";
  out += r.target.name();
  out += R"(","traceId":)";
  append_quoted_u64(out, r.trace_id);
  out += R"(,"spanId":)";
  out += json_opt_u64_string(r.span_id);
  out += R"(,"externalTraceId":)";
  out += json_opt_str(r.external_trace_id);
  out += R"(,"externalSpanId":)";
  out += json_opt_str(r.external_span_id);
  out += R"(,"label":")";
  append_json_escaped(out, r.label);
  out += R"(","score":)";
  append_opt_score(out, r.score);
  out += R"(,"reason":)";
  out += json_opt_str(r.reason);
  out += R"(,"source":)";
  out += json_opt_str(r.source);
  out += R"(,"status":")";
  out += r.status.name();
  out += R"(","reviewer":)";
  out += json_opt_str(r.reviewer);
  out += R"(,"createdAtNs":)";
  append_quoted_u64(out, r.created_at_ns);
  out += R"(,"updatedAtNs":)";
  append_quoted_u64(out, r.updated_at_ns);
  out += R"(,"attrs":)";
  // attrs uses the span attribute writer, so the values go in as their stored JSON text.
  append_json_attrs(out, r.attrs);
  out.push_back('}');
}

// Follows the annotation's rules. Dataset and item ids are required strings, escaped, while
// snapshot, eval run, split and label are null when absent.
void append_json_dataset_association(std::string& out, const DatasetAssociation& r) {
  out += R"({"associationId":)";
  append_quoted_u64(out, r.association_id);
  out += R"(,"tenantId":)";
  out += json_opt_u64_string(r.tenant_id);
  out += R"(,"datasetId":")";
  append_json_escaped(out, r.dataset_id);
  out += R"(","itemId":")";
  append_json_escaped(out, r.item_id);
  out += R"(","traceId":)";
  append_quoted_u64(out, r.trace_id);
  out += R"(,"spanId":)";
  out += json_opt_u64_string(r.span_id);
  out += R"(,"externalTraceId":)";
  out += json_opt_str(r.external_trace_id);
  out += R"(,"externalSpanId":)";
  out += json_opt_str(r.external_span_id);
  out += R"(,"snapshotId":)";
  out += json_opt_str(r.snapshot_id);
  out += R"(,"snapshotHash":)";
  out += json_opt_str(r.snapshot_hash);
  out += R"(,"evalRunId":)";
  out += json_opt_str(r.eval_run_id);
  out += R"(,"split":)";
  out += json_opt_str(r.split);
  out += R"(,"label":)";
  out += json_opt_str(r.label);
  out += R"(,"score":)";
  append_opt_score(out, r.score);
  out += R"(,"createdAtNs":)";
  append_quoted_u64(out, r.created_at_ns);
  out += R"(,"attrs":)";
  append_json_attrs(out, r.attrs);
  out.push_back('}');
}

// Builds a fresh string; the append form lets callers write many records into one buffer.
std::string json_annotation(const TraceAnnotation& r) {
  std::string out;
  append_json_annotation(out, r);
  return out;
}

// Same as json_annotation, for a dataset association.
std::string json_dataset_association(const DatasetAssociation& r) {
  std::string out;
  append_json_dataset_association(out, r);
  return out;
}

}  // namespace zr
