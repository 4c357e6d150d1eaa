// The route table rows and the matcher; see routes.h. Matching allocates
// nothing: the path is split into views on the caller's text.
#include "api/routes.h"

#include <array>

namespace zr {

namespace {

// The route table: every (method, path) the API answers. A pattern without
// "{}" is an exact route (GET and POST only), compared byte for byte with the
// whole route path; a pattern with "{}" is matched segment by segment, each
// "{}" taking one raw path segment. Where two or three spellings are listed,
// each is accepted exactly as written. Exact rows are tried before segment
// rows, each kind in table order.
constexpr bool Q = true;   // the handler receives the query string
constexpr bool T = true;   // the tenant is forwarded
constexpr RouteRow kRoutes[] = {
    {"POST", "/v1/ingest", RouteId::kIngestWire, {"ingest_wire", !Q, T}},
    {"POST", "/v1/traces", RouteId::kIngestOtlp, {"ingest_otlp", !Q, T}},
    {"POST", "/v1/search", RouteId::kSearch, {"search_json", !Q, T}},
    {"POST", "/v1/embeddings", RouteId::kEmbeddings, {"embeddings_json", !Q, T}},
    {"POST", "/v1/trace-search", RouteId::kTraceSearch, {"trace_search_json", !Q, T}},
    {"POST", "/v1/traces/diff", RouteId::kTraceDiff, {"trace_diff_json", !Q, T}},
    {"POST", "/v1/trace-trajectories", RouteId::kTraceTrajectories, {"trace_trajectories_json", !Q, T}},
    {"POST", "/v1/trajectory-groups", RouteId::kTrajectoryGroups, {"trajectory_groups_json", !Q, T}},
    {"POST", "/v1/trace-aggregate", RouteId::kTraceAggregate, {"trace_aggregate_json", !Q, T}},
    {"POST", "/v1/storage-stats", RouteId::kStorageStats, {"storage_stats_json", !Q, T}},
    {"POST", "/v1/annotations", RouteId::kCreateAnnotation, {"create_annotation_json", !Q, T}},
    {"POST", "/v1/dataset-links", RouteId::kCreateDatasetLink, {"create_dataset_association_json", !Q, T}},
    {"POST", "/v1/dataset-associations", RouteId::kCreateDatasetAssociation,
     {"create_dataset_association_json", !Q, T}},
    {"POST", "/v1/retention-plan", RouteId::kRetentionPlan, {"retention_plan_json", !Q, T}},
    {"POST", "/v1/retention/plan", RouteId::kRetentionPlan, {"retention_plan_json", !Q, T}},
    {"POST", "/v1/retention/apply", RouteId::kRetentionApply, {"retention_plan_json", !Q, T}},
    {"POST", "/v1/retention-audits", RouteId::kRetentionAuditsBody, {"retention_audits_body_json", !Q, T}},
    {"POST", "/v1/retention/audits", RouteId::kRetentionAuditsBody, {"retention_audits_body_json", !Q, T}},
    {"POST", "/v1/retention-policies", RouteId::kCreateRetentionPolicy, {"create_retention_policy_json", !Q, T}},
    {"POST", "/v1/retention/policies", RouteId::kCreateRetentionPolicy, {"create_retention_policy_json", !Q, T}},
    {"POST", "/v1/retention/run-due", RouteId::kRunDueRetentionPolicies, {"run_due_retention_policies_json", !Q, T}},
    {"POST", "/v1/retention-policies/run-due", RouteId::kRunDueRetentionPolicies,
     {"run_due_retention_policies_json", !Q, T}},
    {"POST", "/v1/retention/policies/run-due", RouteId::kRunDueRetentionPolicies,
     {"run_due_retention_policies_json", !Q, T}},
    {"GET", "/v1/healthz", RouteId::kHealth, {"health", !Q, !T}},
    {"GET", "/v1/readyz", RouteId::kHealth, {"health", !Q, !T}},
    {"GET", "/v1/metrics", RouteId::kMetrics, {"metrics", !Q, !T}},
    {"GET", "/v1/traces", RouteId::kTraces, {"traces_json", !Q, T}},
    {"GET", "/v1/sessions", RouteId::kSessionsPage, {"sessions_page_json", Q, T}},
    {"GET", "/v1/loops", RouteId::kLoopsPage, {"loops_page_json", Q, T}},
    {"GET", "/v1/annotations", RouteId::kAnnotations, {"annotations_json", Q, T}},
    {"GET", "/v1/dataset-links", RouteId::kDatasetAssociations, {"dataset_associations_json", Q, T}},
    {"GET", "/v1/dataset-associations", RouteId::kDatasetAssociations, {"dataset_associations_json", Q, T}},
    {"GET", "/v1/retention-audits", RouteId::kRetentionAuditsQuery, {"retention_audits_query_json", Q, T}},
    {"GET", "/v1/retention/audits", RouteId::kRetentionAuditsQuery, {"retention_audits_query_json", Q, T}},
    {"GET", "/v1/retention-policies", RouteId::kRetentionPoliciesQuery, {"retention_policies_query_json", Q, T}},
    {"GET", "/v1/retention/policies", RouteId::kRetentionPoliciesQuery, {"retention_policies_query_json", Q, T}},
    {"GET", "/v1/traces/{}", RouteId::kTrace, {"trace_json", !Q, T}},
    {"GET", "/v1/traces/{}/steps", RouteId::kSteps, {"steps_json", !Q, T}},
    {"GET", "/v1/traces/{}/spans/{}", RouteId::kSpanDetail, {"span_detail_json", !Q, T}},
    {"GET", "/v1/sessions/{}/turns", RouteId::kTurns, {"turns_json", !Q, T}},
    {"GET", "/v1/loops/{}", RouteId::kLoopDetail, {"loop_detail_json", Q, T}},
    {"GET", "/v1/tasks/{}/traces", RouteId::kTaskTraces, {"task_traces_json", Q, T}},
    {"POST", "/v1/annotations/{}/status", RouteId::kUpdateAnnotationStatus, {"update_annotation_json", !Q, T}},
    {"PATCH", "/v1/annotations/{}", RouteId::kPatchAnnotation, {"update_annotation_json", !Q, T}},
    {"DELETE", "/v1/annotations/{}", RouteId::kDeleteAnnotation, {"delete_annotation_json", !Q, T}},
};

constexpr size_t kMaxSegments = 5;
constexpr std::string_view kParam = "{}";  // a path parameter in a pattern

constexpr bool is_segment_pattern(std::string_view pattern) { return pattern.find(kParam) != std::string_view::npos; }

// The flags of each RouteId: those of its first row (aliases repeat them).
const std::array<RouteInfo, kRouteCount>& info_by_id() {
  static const std::array<RouteInfo, kRouteCount> infos = [] {
    std::array<RouteInfo, kRouteCount> out{};
    std::array<bool, kRouteCount> seen{};
    for (const RouteRow& row : kRoutes) {
      const size_t i = static_cast<size_t>(row.id);
      if (!seen[i]) out[i] = row.info;
      seen[i] = true;
    }
    return out;
  }();
  return infos;
}

RouteMatch make_match(RouteId id, std::string_view query) {
  RouteMatch m;
  m.id = id;
  if (route_info(id).pass_query) m.query = query;
  return m;
}

// Matches a segment pattern against the path's segments, filling `m`'s
// parameters; false on any difference in count or literal segment.
bool match_segments(std::string_view pattern, const std::array<std::string_view, kMaxSegments>& segs, size_t count,
                    RouteMatch& m) {
  size_t i = 0;
  for (size_t pos = 1; pos <= pattern.size();) {  // patterns start with '/'
    size_t next = pattern.find('/', pos);
    if (next == std::string_view::npos) next = pattern.size();
    const std::string_view part = pattern.substr(pos, next - pos);
    if (i == count) return false;
    if (part == kParam) {
      m.params[m.param_count++] = segs[i];
    } else if (part != segs[i]) {
      return false;
    }
    ++i;
    pos = next + 1;
  }
  return i == count;
}

}  // namespace

const RouteInfo& route_info(RouteId id) { return info_by_id()[static_cast<size_t>(id)]; }

std::span<const RouteRow> route_table() { return kRoutes; }

std::optional<RouteMatch> match_route(std::string_view method, std::string_view path) {
  const size_t q = path.find('?');
  const std::string_view route_path = q == std::string_view::npos ? path : path.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : path.substr(q + 1);

  if (method == "POST" || method == "GET") {
    for (const RouteRow& r : kRoutes) {
      if (r.method == method && r.pattern == route_path && !is_segment_pattern(r.pattern)) {
        return make_match(r.id, query);
      }
    }
  }

  // Split at '/', dropping empty segments (leading, doubled and trailing
  // slashes). More segments than any pattern has cannot match.
  std::array<std::string_view, kMaxSegments> segs{};
  size_t count = 0;
  size_t pos = 0;
  while (pos < route_path.size()) {
    size_t next = route_path.find('/', pos);
    if (next == std::string_view::npos) next = route_path.size();
    if (next > pos) {
      if (count == kMaxSegments) return std::nullopt;
      segs[count++] = route_path.substr(pos, next - pos);
    }
    pos = next + 1;
  }

  for (const RouteRow& r : kRoutes) {
    if (r.method != method || !is_segment_pattern(r.pattern)) continue;
    RouteMatch m = make_match(r.id, query);
    if (match_segments(r.pattern, segs, count, m)) return m;
  }
  return std::nullopt;
}

}  // namespace zr
