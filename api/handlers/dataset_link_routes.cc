// Dataset-link route handlers: listing with filters and paging, and creating
// links; and their rows of the route table. Links are never changed or
// removed once made.
#include <initializer_list>

#include "api/api_handlers.h"
#include "util/text_util.h"
#include "api/handlers/annotation_routes.h"
#include "api/handlers/metadata_json.h"
#include "api/handlers/metadata_route_binding.h"
#include "api/handlers/metadata_request.h"

namespace zr {

namespace {

// A required text member: a string's text trimmed, anything else empty.
std::string required_text(const Json& body, std::initializer_list<std::string_view> keys) {
  // An empty result is how callers detect a missing member, so whitespace-only text such as "  "
  // trims to "" and is rejected just like an absent key.
  return std::string(trim_white_space(json_text(body.get_first_non_null(keys)).value_or("")));
}

}  // namespace

// Builds one filter from all query pairs. The tenant is always taken from the request, never from
// the query. If a key repeats, the later pair overwrites the earlier one, and keys not listed here
// are ignored.
RouteResponse dataset_associations_json(MetadataAccess& m, std::string_view query, OptTenant tenant) {
  DatasetAssociationFilter filter;
  filter.tenant_id = tenant;
  CursorLimit page;
  for (const auto& [key, value] : query_pairs(query)) {
    // When the shared helper reports that it took the pair (paging or an attribute condition),
    // that pair never reaches the dataset-specific checks below.
    if (apply_shared_list_pair(key, value, page, filter.attrs)) continue;
    if (key == "dataset" || key == "datasetId" || key == "dataset_id") {
      filter.dataset_id = value;
    } else if (key == "item_id" || key == "itemId" || key == "dataset_item_id" || key == "datasetItemId") {
      filter.item_id = value;
    } else if (key == "trace_id" || key == "traceId") {
      // Trace and span filters are numeric ids, so their text goes through parse_id_or_hash.
      // Dataset, item, eval-run, split and label filters stay plain text.
      filter.trace_id = parse_id_or_hash(value);
    } else if (key == "span_id" || key == "spanId") {
      filter.span_id = parse_id_or_hash(value);
    } else if (key == "eval_run_id" || key == "evalRunId") {
      filter.eval_run_id = value;
    } else if (key == "split") {
      filter.split = value;
    } else if (key == "label") {
      filter.label = value;
    }
  }
  // The store returns the page newest first. The same cursor and limit are passed to the page
  // writer so it can report paging, and each record is written by write_json_dataset_association.
  return RouteResponse{200,
                       metadata_page_json(m.dataset_associations_newest_first(filter, page.cursor, page.limit), page,
                                          write_json_dataset_association)};
}

// Required members are checked in a fixed order: dataset_id, then item_id, then trace_id. The
// first one missing decides the 400 message. All other members are optional.
RouteResponse create_dataset_association_json(MetadataAccess& m, std::string_view body_text, OptTenant tenant) {
  auto parsed = Json::parse(body_text);
  if (!parsed.is_ok()) return error_response(400, parsed.message());
  const Json& body = parsed.value();

  DatasetAssociationInput in;
  in.dataset_id = required_text(body, {"dataset_id", "datasetId", "dataset"});
  if (in.dataset_id.empty()) return error_response(400, "missing dataset_id");
  in.item_id = required_text(body, {"item_id", "itemId", "dataset_item_id", "datasetItemId"});
  if (in.item_id.empty()) return error_response(400, "missing item_id");
  // Only the trace is required; a span that is absent or unparseable leaves span_id unset.
  auto trace = json_id_with_external(body.get_first_non_null({"trace_id", "traceId"}));
  if (!trace) return error_response(400, "missing trace_id");
  auto span = json_id_with_external(body.get_first_non_null({"span_id", "spanId"}));

  in.attrs = collect_metadata_attr_map(body);
  in.trace_id = trace->id;
  // An explicit external_trace_id takes precedence over the external text derived from the trace
  // value. For example, {"trace_id":"abc","external_trace_id":"x"} stores "x".
  in.external_trace_id = json_text(body.get_first_non_null({"external_trace_id", "externalTraceId"}))
                             .value_or(std::move(trace->external));
  in.external_span_id = json_text(body.get_first_non_null({"external_span_id", "externalSpanId"}));
  if (span) {
    in.span_id = span->id;
    // The span's external text is only a fallback. An explicit external_span_id is kept even when
    // no span id was given.
    if (!in.external_span_id) in.external_span_id = std::move(span->external);
  }
  in.snapshot_id = json_text(body.get_first_non_null({"snapshot_id", "snapshotId"}));
  in.snapshot_hash = json_text(body.get_first_non_null({"snapshot_hash", "snapshotHash"}));
  in.eval_run_id = json_text(body.get_first_non_null({"eval_run_id", "evalRunId"}));
  in.split = json_text(body.get_non_null("split"));
  in.label = json_text(body.get_non_null("label"));
  // The score may arrive under any of three names; the first non-null one is used.
  in.score = json_score(body.get_first_non_null({"score", "eval_score", "evalScore"}));

  // A write failure is mapped by failed_write_response. On success, the record is echoed back
  // exactly as the store returned it.
  auto stored = m.add_dataset_association(in, tenant);
  if (!stored.is_ok()) return failed_write_response(stored.status());
  return RouteResponse{200, json_dataset_association(stored.value())};
}

void add_dataset_link_handlers(HandlerTable& table) {
  using namespace metadata_routes;
  // with_query and with_body adapt the request to these handlers. Two route ids share the same
  // create handler, so both create paths behave identically.
  table[static_cast<size_t>(RouteId::kDatasetAssociations)] = &with_query<dataset_associations_json>;
  table[static_cast<size_t>(RouteId::kCreateDatasetLink)] = &with_body<create_dataset_association_json>;
  table[static_cast<size_t>(RouteId::kCreateDatasetAssociation)] = &with_body<create_dataset_association_json>;
}

}  // namespace zr
