// The route table rows and the matcher; see routes.h. Matching allocates
// nothing: the path is split into views on the caller's text.
#include "engine/http/routes.h"

#include <iterator>

namespace zr {

namespace {

// One row of the exact table; both fields are compared byte for byte with the method and with the
// path after its query is removed, so a trailing slash or a different letter case misses the row.
struct ExactRoute {
  std::string_view method;
  std::string_view path;
  RouteId id;
};

// Where two or three spellings are listed, each is accepted exactly as written.
constexpr ExactRoute kExactRoutes[] = {
    {"POST", "/v1/ingest", RouteId::kIngestWire},
    {"POST", "/v1/traces", RouteId::kIngestOtlp},
    {"POST", "/v1/search", RouteId::kSearch},
    {"POST", "/v1/embeddings", RouteId::kEmbeddings},
    {"POST", "/v1/trace-search", RouteId::kTraceSearch},
    {"POST", "/v1/traces/diff", RouteId::kTraceDiff},
    {"POST", "/v1/trace-trajectories", RouteId::kTraceTrajectories},
    {"POST", "/v1/trajectory-groups", RouteId::kTrajectoryGroups},
    {"POST", "/v1/trace-aggregate", RouteId::kTraceAggregate},
    {"POST", "/v1/storage-stats", RouteId::kStorageStats},
    {"POST", "/v1/annotations", RouteId::kCreateAnnotation},
    {"POST", "/v1/dataset-links", RouteId::kCreateDatasetLink},
    {"POST", "/v1/dataset-associations", RouteId::kCreateDatasetAssociation},
    {"POST", "/v1/retention-plan", RouteId::kRetentionPlan},
    {"POST", "/v1/retention/plan", RouteId::kRetentionPlan},
    {"POST", "/v1/retention/apply", RouteId::kRetentionApply},
    {"POST", "/v1/retention-audits", RouteId::kRetentionAuditsBody},
    {"POST", "/v1/retention/audits", RouteId::kRetentionAuditsBody},
    {"POST", "/v1/retention-policies", RouteId::kCreateRetentionPolicy},
    {"POST", "/v1/retention/policies", RouteId::kCreateRetentionPolicy},
    {"POST", "/v1/retention/run-due", RouteId::kRunDueRetentionPolicies},
    {"POST", "/v1/retention-policies/run-due", RouteId::kRunDueRetentionPolicies},
    {"POST", "/v1/retention/policies/run-due", RouteId::kRunDueRetentionPolicies},
    {"GET", "/v1/healthz", RouteId::kHealth},
    {"GET", "/v1/readyz", RouteId::kHealth},
    {"GET", "/v1/metrics", RouteId::kMetrics},
    {"GET", "/v1/traces", RouteId::kTraces},
    {"GET", "/v1/sessions", RouteId::kSessionsPage},
    {"GET", "/v1/loops", RouteId::kLoopsPage},
    {"GET", "/v1/annotations", RouteId::kAnnotations},
    {"GET", "/v1/dataset-links", RouteId::kDatasetAssociations},
    {"GET", "/v1/dataset-associations", RouteId::kDatasetAssociations},
    {"GET", "/v1/retention-audits", RouteId::kRetentionAuditsQuery},
    {"GET", "/v1/retention/audits", RouteId::kRetentionAuditsQuery},
    {"GET", "/v1/retention-policies", RouteId::kRetentionPoliciesQuery},
    {"GET", "/v1/retention/policies", RouteId::kRetentionPoliciesQuery},
};

// The longest segment pattern, v1/traces/{}/spans/{}, has five segments; splitting a path stops as
// soon as a sixth non-empty segment appears.
constexpr size_t kMaxSegments = 5;
constexpr std::string_view kParam = "{}";  // a path parameter in a pattern

// count is how many leading slots of segments are used; the rest stay empty views and are never
// read, because a row only matches a path with exactly count segments.
struct SegmentRoute {
  std::string_view method;
  std::array<std::string_view, kMaxSegments> segments;
  size_t count;
  RouteId id;
};

// Rows are tried in order and the first match wins; rows that share a method and count differ in
// some literal segment, so at most one of them can match a given path.
constexpr SegmentRoute kSegmentRoutes[] = {
    {"GET", {"v1", "traces", kParam}, 3, RouteId::kTrace},
    {"GET", {"v1", "traces", kParam, "steps"}, 4, RouteId::kSteps},
    {"GET", {"v1", "traces", kParam, "spans", kParam}, 5, RouteId::kSpanDetail},
    {"GET", {"v1", "sessions", kParam, "turns"}, 4, RouteId::kTurns},
    {"GET", {"v1", "loops", kParam}, 3, RouteId::kLoopDetail},
    {"GET", {"v1", "tasks", kParam, "traces"}, 4, RouteId::kTaskTraces},
    {"POST", {"v1", "annotations", kParam, "status"}, 4, RouteId::kUpdateAnnotationStatus},
    {"PATCH", {"v1", "annotations", kParam}, 3, RouteId::kPatchAnnotation},
    {"DELETE", {"v1", "annotations", kParam}, 3, RouteId::kDeleteAnnotation},
};

// Indexed by RouteId.
constexpr RouteInfo kRouteInfo[] = {
    {"ingest_wire", false, true},
    {"ingest_otlp", false, true},
    {"search_json", false, true},
    {"embeddings_json", false, true},
    {"trace_search_json", false, true},
    {"trace_diff_json", false, true},
    {"trace_trajectories_json", false, true},
    {"trajectory_groups_json", false, true},
    {"trace_aggregate_json", false, true},
    {"storage_stats_json", false, true},
    {"create_annotation_json", false, true},
    {"create_dataset_association_json", false, true},
    {"create_dataset_association_json", false, true},
    {"retention_plan_json", false, true},
    {"retention_plan_json", false, true},
    {"retention_audits_body_json", false, true},
    {"create_retention_policy_json", false, true},
    {"run_due_retention_policies_json", false, true},
    {"health", false, false},
    {"metrics", false, false},
    {"traces_json", false, true},
    {"sessions_page_json", true, true},
    {"loops_page_json", true, true},
    {"annotations_json", true, true},
    {"dataset_associations_json", true, true},
    {"retention_audits_query_json", true, true},
    {"retention_policies_query_json", true, true},
    {"trace_json", false, true},
    {"steps_json", false, true},
    {"span_detail_json", false, true},
    {"turns_json", false, true},
    {"loop_detail_json", true, true},
    {"task_traces_json", true, true},
    {"update_annotation_json", false, true},
    {"update_annotation_json", false, true},
    {"delete_annotation_json", false, true},
};
// The assert checks only the count: route_info indexes this array by RouteId value, so each row
// must sit at the position of its enum value.
static_assert(std::size(kRouteInfo) == kRouteCount, "one RouteInfo per RouteId");

// The query survives only for rows with pass_query set: GET /v1/sessions?limit=5 keeps "limit=5",
// while GET /v1/traces?limit=5 matches with an empty query.
RouteMatch make_match(RouteId id, std::string_view query) {
  RouteMatch m;
  m.id = id;
  if (route_info(id).pass_query) m.query = query;
  return m;
}

}  // namespace

// id must be below kRouteCount; RouteId::kCount, the default id of a RouteMatch, has no row.
const RouteInfo& route_info(RouteId id) { return kRouteInfo[static_cast<size_t>(id)]; }

std::optional<RouteMatch> match_route(std::string_view method, std::string_view path) {
  // Only the first '?' splits: "/v1/annotations?a=1?b" gives the path "/v1/annotations" and the
  // query "a=1?b"; a path without '?' has an empty query.
  const size_t q = path.find('?');
  const std::string_view route_path = q == std::string_view::npos ? path : path.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : path.substr(q + 1);

  // The exact table holds only POST and GET rows, so other methods go straight to segment
  // matching. Exact rows are tried first: POST /v1/traces/diff is kTraceDiff, while GET
  // /v1/traces/diff falls through and matches kTrace with the parameter "diff".
  if (method == "POST" || method == "GET") {
    for (const ExactRoute& r : kExactRoutes) {
      if (r.method == method && r.path == route_path) return make_match(r.id, query);
    }
  }

  // Split at '/', dropping empty segments (leading, doubled and trailing
  // slashes). More segments than any pattern has cannot match.
  std::array<std::string_view, kMaxSegments> segs{};
  size_t count = 0;
  size_t pos = 0;
  // Example: "/v1//traces/abc/" yields v1, traces and abc with count 3; pos jumps past each slash
  // and the loop ends once pos reaches or passes the path's size.
  while (pos < route_path.size()) {
    size_t next = route_path.find('/', pos);
    if (next == std::string_view::npos) next = route_path.size();
    if (next > pos) {
      // The check comes before the store, so a sixth segment never writes past the end of segs.
      if (count == kMaxSegments) return std::nullopt;
      segs[count++] = route_path.substr(pos, next - pos);
    }
    pos = next + 1;
  }

  for (const SegmentRoute& r : kSegmentRoutes) {
    if (r.method != method || r.count != count) continue;
    // The match is built before the literals are checked; parameters captured by a row that then
    // fails are dropped along with m, and no row has more placeholders than kMaxPathParams.
    RouteMatch m = make_match(r.id, query);
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) {
      if (r.segments[i] == kParam) {
        // Parameters are raw views into the caller's path, in path order, valid only while that
        // text lives; a captured segment is never empty, since empty segments were dropped.
        m.params[m.param_count++] = segs[i];
      } else {
        // Literal segments compare case-sensitively, so /v1/Traces/x matches no row.
        ok = r.segments[i] == segs[i];
      }
    }
    if (ok) return m;
  }
  return std::nullopt;
}

}  // namespace zr
