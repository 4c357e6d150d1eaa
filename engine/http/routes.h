// The route table as data: one RouteId per row, what the router does for
// each row (query passed or not, tenant forwarded), and the matcher from
// (method, path) to a row and its raw path parameters. Exact routes are
// compared byte for byte; segment routes are matched on the path split at
// '/' with empty segments dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zr {

enum class RouteId : uint8_t {
  // Exact routes.
  kIngestWire,               // POST /v1/ingest
  kIngestOtlp,               // POST /v1/traces
  kSearch,                   // POST /v1/search                       search_json
  kEmbeddings,               // POST /v1/embeddings                   embeddings_json
  kTraceSearch,              // POST /v1/trace-search                 trace_search_json
  kTraceDiff,                // POST /v1/traces/diff                  trace_diff_json
  kTraceTrajectories,        // POST /v1/trace-trajectories           trace_trajectories_json
  kTrajectoryGroups,         // POST /v1/trajectory-groups            trajectory_groups_json
  kTraceAggregate,           // POST /v1/trace-aggregate              trace_aggregate_json
  kStorageStats,             // POST /v1/storage-stats                storage_stats_json
  kCreateAnnotation,         // POST /v1/annotations                  create_annotation_json
  kCreateDatasetLink,        // POST /v1/dataset-links                create_dataset_association_json
  kCreateDatasetAssociation, // POST /v1/dataset-associations         create_dataset_association_json
  kRetentionPlan,            // POST retention plan                   retention_plan_json, apply = false
  kRetentionApply,           // POST /v1/retention/apply              retention_plan_json, apply = true
  kRetentionAuditsBody,      // POST retention audits                 retention_audits_body_json
  kCreateRetentionPolicy,    // POST retention policies               create_retention_policy_json
  kRunDueRetentionPolicies,  // POST run-due                          run_due_retention_policies_json
  kHealth,                   // GET /v1/healthz, /v1/readyz           built in: 200 {"ok":true}
  kMetrics,                  // GET /v1/metrics                       WriteCoordinator::metrics
  kTraces,                   // GET /v1/traces                        traces_json
  kSessionsPage,             // GET /v1/sessions                      sessions_page_json
  kLoopsPage,                // GET /v1/loops                         loops_page_json
  kAnnotations,              // GET /v1/annotations                   annotations_json
  kDatasetAssociations,      // GET dataset links / associations      dataset_associations_json
  kRetentionAuditsQuery,     // GET retention audits                  retention_audits_query_json
  kRetentionPoliciesQuery,   // GET retention policies                retention_policies_query_json
  // Segment routes ({x} is a raw path parameter).
  kTrace,                    // GET v1/traces/{traceId}               trace_json
  kSteps,                    // GET v1/traces/{traceId}/steps         steps_json
  kSpanDetail,               // GET v1/traces/{traceId}/spans/{spanId} span_detail_json
  kTurns,                    // GET v1/sessions/{sessionId}/turns     turns_json
  kLoopDetail,               // GET v1/loops/{loopId}                 loop_detail_json
  kTaskTraces,               // GET v1/tasks/{taskId}/traces          task_traces_json
  kUpdateAnnotationStatus,   // POST v1/annotations/{id}/status       update_annotation_json
  kPatchAnnotation,          // PATCH v1/annotations/{id}             update_annotation_json
  kDeleteAnnotation,         // DELETE v1/annotations/{id}            delete_annotation_json
  kCount
};

inline constexpr size_t kRouteCount = static_cast<size_t>(RouteId::kCount);
inline constexpr size_t kMaxPathParams = 2;

// What the router does for one row.
struct RouteInfo {
  std::string_view name;     // the handler operation the row binds to
  bool pass_query = false;   // the handler receives the query string
  bool takes_tenant = true;  // the tenant is forwarded (not for health and metrics)
};

// One row of the route table: method, path pattern ("{}" stands for one raw
// path segment), the row's RouteId (which keys the handler table) and flags.
struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  RouteId id;
  RouteInfo info;
};

// The route table, the one list of every route the API answers, in
// matching order. Used by the matcher and by whatever lists the routes.
std::span<const RouteRow> route_table();

const RouteInfo& route_info(RouteId id);

// A matched row with its path parameters (views into the matched path, in
// path order, neither decoded nor trimmed) and the raw query string (empty
// when the row does not receive it).
struct RouteMatch {
  RouteId id = RouteId::kCount;
  std::array<std::string_view, kMaxPathParams> params{};
  size_t param_count = 0;
  std::string_view query;
};

// Matches `method` (case-sensitive) and `path` (query after the first '?')
// against the route table; nullopt when no row matches.
std::optional<RouteMatch> match_route(std::string_view method, std::string_view path);

}  // namespace zr
