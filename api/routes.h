// The route table as data: one row per (method, path pattern) with its
// RouteId and what the router does for it (query passed or not, tenant
// forwarded), and the matcher from (method, path) to a row and its raw path
// parameters. Exact routes are compared byte for byte; segment routes are
// matched on the path split at '/' with empty segments dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zr {

// One id per handler slot; the rows that lead to each id (paths, aliases,
// flags) are listed once, in the route table (routes.cc).
enum class RouteId : uint8_t {
  kIngestWire,
  kIngestOtlp,
  kSearch,
  kEmbeddings,
  kTraceSearch,
  kTraceDiff,
  kTraceTrajectories,
  kTrajectoryGroups,
  kTraceAggregate,
  kStorageStats,
  kCreateAnnotation,
  kCreateDatasetLink,
  kCreateDatasetAssociation,
  kRetentionPlan,
  kRetentionApply,
  kRetentionAuditsBody,
  kCreateRetentionPolicy,
  kRunDueRetentionPolicies,
  kHealth,
  kMetrics,
  kTraces,
  kSessionsPage,
  kLoopsPage,
  kAnnotations,
  kDatasetAssociations,
  kRetentionAuditsQuery,
  kRetentionPoliciesQuery,
  kTrace,
  kSteps,
  kSpanDetail,
  kTurns,
  kLoopDetail,
  kTaskTraces,
  kUpdateAnnotationStatus,
  kPatchAnnotation,
  kDeleteAnnotation,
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
