// Loop summaries; see loop_bucket.h.
#include "engine/routes/loop_bucket.h"

#include "engine/ingest/json_write.h"

namespace zr {
namespace {

// The first span that carries the key fills the slot. Later spans never overwrite it, and the
// stored text is kept as it is.
void take_first(OptStr& slot, const AttrMap& attrs, const char* key) {
  if (slot) return;
  auto it = attrs.find(key);
  if (it != attrs.end()) slot = it->second;
}

}  // namespace

// A span counts as an error only when its status is present and nonzero, and a missing duration
// adds 0. trace_ids_ is a set, so traceCount counts each trace once.
void LoopBucket::add(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  trace_ids_.insert(span.trace_id);
  ++span_count_;
  if (f.status && *f.status != 0) ++error_count_;
  duration_ns_ += f.duration_ns.value_or(0);
  tokens_.add(f);
  take_first(project_id_, f.attrs, "project_id");
  take_first(task_fingerprint_, f.attrs, "task_fingerprint");
  take_first(validation_status_, f.attrs, "validation_status");
}

void LoopBucket::append_json(std::string& out) const {
  // Optional texts are written raw, neither quoted nor escaped, since attribute values are stored
  // as JSON text; an absent one becomes null.
  auto raw = [&out](const OptStr& text) { out.append(text ? std::string_view(*text) : std::string_view("null")); };
  out.append("{\"loopId\":\"");
  append_json_escaped(out, loop_id_);
  out.append("\",\"traceCount\":");
  out.append(std::to_string(trace_ids_.size()));
  out.append(",\"spanCount\":");
  out.append(std::to_string(span_count_));
  out.append(",\"errorCount\":");
  out.append(std::to_string(error_count_));
  // The duration sum is written as a quoted decimal by append_u128_decimal.
  out.append(",\"durationNs\":\"");
  append_u128_decimal(out, duration_ns_);
  out.push_back('"');
  tokens_.append_json_members(out);
  out.append(",\"projectId\":");
  raw(project_id_);
  out.append(",\"taskFingerprint\":");
  raw(task_fingerprint_);
  out.append(",\"validationStatus\":");
  raw(validation_status_);
  out.push_back('}');
}

}  // namespace zr
