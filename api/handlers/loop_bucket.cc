// Loop summaries; see loop_bucket.h.
#include "api/handlers/loop_bucket.h"

#include "json/json_writer.h"

namespace zr {
namespace {

// Keeps the first value seen and never overwrites it, so the order of add calls decides which span
// supplies project, task and validation values.
void take_first(OptStr& slot, const AttrMap& attrs, const char* key) {
  if (slot) return;
  auto it = attrs.find(key);
  if (it != attrs.end()) slot = it->second;
}

}  // namespace

void LoopBucket::add(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  trace_ids_.insert(span.trace_id);
  ++span_count_;
  // A span counts as an error only when its status is present and non-zero. A missing duration
  // adds 0.
  if (f.status && *f.status != 0) ++error_count_;
  duration_ns_ += f.duration_ns.value_or(0);
  tokens_.add(f);
  take_first(project_id_, f.attrs, "project_id");
  take_first(task_fingerprint_, f.attrs, "task_fingerprint");
  take_first(validation_status_, f.attrs, "validation_status");
}

void LoopBucket::write_json(JsonWriter& w) const {
  // Stored attribute values are compact JSON already.
  auto raw = [](const OptStr& text) { return text ? std::string_view(*text) : std::string_view("null"); };
  w.begin_object()
      .str("loopId", loop_id_)
      .u64("traceCount", trace_ids_.size())
      .u64("spanCount", span_count_)
      .u64("errorCount", error_count_);
  // The 128-bit duration sum is written as a string, not a JSON number.
  write_u128_string(w, "durationNs", duration_ns_);
  tokens_.write_json_members(w);
  w.raw("projectId", raw(project_id_))
      .raw("taskFingerprint", raw(task_fingerprint_))
      .raw("validationStatus", raw(validation_status_))
      .end_object();
}

}  // namespace zr
