// Annotation route handlers: listing with filters and paging, creating,
// changing and soft-deleting annotations; and their rows of the route table.
#include "api/handlers/annotation_routes.h"

#include <initializer_list>

#include "api/api_handlers.h"
#include "util/text_util.h"
#include "api/handlers/metadata_json.h"
#include "api/handlers/metadata_route_binding.h"
#include "api/handlers/metadata_request.h"

namespace zr {

namespace {

// The first key present in the body, whatever its value (null included).
const Json* first_present(const Json& body, std::initializer_list<std::string_view> keys) {
  // Unlike get_first_non_null, this stops at a null value, so an explicit null can reach the
  // caller as "clear this field".
  for (std::string_view k : keys) {
    if (const Json* v = body.get(k)) return v;
  }
  return nullptr;
}

// A patch field read by plain lookup: null clears, a string sets, anything
// else leaves the field unchanged.
PatchField<std::string> text_patch(const Json* value) {
  // Three outcomes: key absent leaves the field, null gives an engaged but empty value that clears
  // it, and a string sets it; a number or object is ignored as if absent.
  if (value == nullptr) return std::nullopt;
  if (value->is_null()) return std::optional<std::string>();
  if (const std::string* s = value->as_string()) return std::optional<std::string>(*s);
  return std::nullopt;
}

// The path id and body of a change or delete; the error is the 400 message.
// An empty body (after trimming) reads as an empty object.
struct ChangeRequest {
  // The annotation id parsed from the path parameter.
  uint64_t id = 0;
  Json body;
};
// A blank body becomes an empty object, so a change or delete can be sent without a body; a bad
// path id or unparsable JSON gives the 400 message.
Result<ChangeRequest> change_request(std::string_view annotation_id, std::string_view body) {
  auto id = parse_annotation_path_id(annotation_id);
  if (!id) return Result<ChangeRequest>::error("invalid annotation_id");
  if (trim_white_space(body).empty()) return ChangeRequest{*id, Json::object()};
  auto parsed = Json::parse(body);
  if (!parsed.is_ok()) return parsed.status();
  return ChangeRequest{*id, std::move(parsed).value()};
}

// A failed write goes through failed_write_response, so a lock abort reaches the host as aborted;
// an empty optional means no such annotation and answers 404.
RouteResponse answer_changed(const Result<std::optional<TraceAnnotation>>& changed) {
  if (!changed.is_ok()) return failed_write_response(changed.status());
  if (!changed.value()) return error_response(404, "annotation not found");
  return RouteResponse{200, json_annotation(*changed.value())};
}

}  // namespace

RouteResponse annotations_json(MetadataAccess& m, std::string_view query, OptTenant tenant) {
  TraceAnnotationFilter filter;
  filter.tenant_id = tenant;
  CursorLimit page;
  // Cursor, limit and attribute pairs are taken first by the shared helper; unknown keys are
  // ignored, and a key given twice keeps its last value.
  for (const auto& [key, value] : query_pairs(query)) {
    if (apply_shared_list_pair(key, value, page, filter.attrs)) continue;
    if (key == "trace_id" || key == "traceId") {
      filter.trace_id = parse_id_or_hash(value);
    } else if (key == "span_id" || key == "spanId") {
      filter.span_id = parse_id_or_hash(value);
    } else if (key == "label") {
      filter.label = value;
    } else if (key == "source") {
      filter.source = value;
    } else if (key == "status") {
      filter.status = AnnotationStatus::parse(value);
    } else if (key == "target" || key == "target_type" || key == "targetType") {
      filter.target = AnnotationTarget::parse(value);
    } else if (key == "include_deleted" || key == "includeDeleted") {
      filter.include_deleted = query_bool(value);
    }
  }
  // Results come newest first, paged by the cursor and limit read above.
  return RouteResponse{200, metadata_page_json(m.annotations_newest_first(filter, page.cursor, page.limit), page,
                                               write_json_annotation)};
}

RouteResponse create_annotation_json(MetadataAccess& m, std::string_view body_text, OptTenant tenant) {
  auto parsed = Json::parse(body_text);
  if (!parsed.is_ok()) return error_response(400, parsed.message());
  const Json& body = parsed.value();

  // get_first_non_null skips nulls, so a null trace_id counts as missing and answers 400.
  auto trace = json_id_with_external(body.get_first_non_null({"trace_id", "traceId"}));
  if (!trace) return error_response(400, "missing trace_id");
  auto span = json_id_with_external(body.get_first_non_null({"span_id", "spanId"}));

  AnnotationInput in;
  // "label" wins over "name"; surrounding white space is trimmed, so a label of only spaces
  // answers 400.
  in.label = std::string(trim_white_space(json_text(body.get_first_non_null({"label", "name"})).value_or("")));
  if (in.label.empty()) return error_response(400, "missing label");

  // A present target must be a string the parser accepts; any other value answers 400 instead of
  // being ignored.
  if (const Json* t = body.get_first_non_null({"target", "target_type", "targetType"})) {
    const std::string* word = t->as_string();
    in.target = word ? AnnotationTarget::parse(*word) : std::nullopt;
    if (!in.target) return error_response(400, "invalid target");
  }
  // Read by plain lookup, so any present status, null included, must be a string the parser
  // accepts or the request answers 400.
  if (const Json* s = body.get("status")) {
    const std::string* word = s->as_string();
    in.status = word ? AnnotationStatus::parse(*word) : std::nullopt;
    if (!in.status) return error_response(400, "invalid status");
  }

  in.attrs = collect_metadata_attr_map(body);
  in.trace_id = trace->id;
  // An explicit external trace id wins over the one that came with the trace id.
  in.external_trace_id = json_text(body.get_first_non_null({"external_trace_id", "externalTraceId"}))
                             .value_or(std::move(trace->external));
  if (span) {
    in.span_id = span->id;
    in.external_span_id = json_text(body.get_first_non_null({"external_span_id", "externalSpanId"}))
                              .value_or(std::move(span->external));
  } else {
    // With no span id, an external span id is taken only from its own field.
    in.external_span_id = json_text(body.get_first_non_null({"external_span_id", "externalSpanId"}));
  }
  in.score = json_score(body.get_first_non_null({"score", "eval_score", "evalScore"}));
  in.reason = json_text(body.get_first_non_null({"reason", "comment", "note"}));
  in.source = json_text(body.get_first_non_null({"source", "created_by", "createdBy"}));
  in.reviewer = json_text(body.get_first_non_null({"reviewer", "reviewed_by", "reviewedBy"}));

  auto stored = m.add_annotation(in, tenant);
  // A store failure goes through failed_write_response, so a lock abort is marked aborted.
  if (!stored.is_ok()) return failed_write_response(stored.status());
  return RouteResponse{200, json_annotation(stored.value())};
}

RouteResponse update_annotation_json(MetadataAccess& m, std::string_view annotation_id, std::string_view body_text,
                                     OptTenant tenant) {
  auto request = change_request(annotation_id, body_text);
  if (!request.is_ok()) return error_response(400, request.message());
  const Json& body = request->body;

  AnnotationPatch patch;
  // Absent or null label leaves it unchanged; a label that is blank after trimming answers 400
  // instead of clearing it.
  if (auto label = json_text(body.get_first_non_null({"label", "name"}))) {
    const std::string_view trimmed = trim_white_space(*label);
    if (trimmed.empty()) return error_response(400, "empty label");
    patch.label = std::string(trimmed);
  }
  // null clears the score, a value json_score reads sets it, and any other value leaves the score
  // unchanged.
  if (const Json* score = first_present(body, {"score", "eval_score", "evalScore"})) {
    if (score->is_null()) {
      patch.score = std::optional<uint32_t>();
    } else if (auto n = json_score(score)) {
      patch.score = std::optional<uint32_t>(*n);
    }
  }
  patch.reason = text_patch(first_present(body, {"reason", "comment", "note"}));
  // "updated_by" is looked up before "created_by", so it wins when both are sent.
  patch.source = text_patch(first_present(body, {"source", "updated_by", "updatedBy", "created_by", "createdBy"}));
  if (const Json* s = body.get("status")) {
    const std::string* word = s->as_string();
    patch.status = word ? AnnotationStatus::parse(*word) : std::nullopt;
    if (!patch.status) return error_response(400, "invalid status");
  }
  patch.reviewer = text_patch(first_present(body, {"reviewer", "reviewed_by", "reviewedBy"}));

  StringMap attrs = collect_metadata_attr_map(body);
  patch.replace_attrs = json_bool_alias(body, {"replaceAttrs", "replace_attrs"}).value_or(false);
  // Collected attributes are sent as the new map; an empty "attrs" member or replaceAttrs alone
  // sends an empty map, so the store still sees that attributes were given.
  if (!attrs.empty()) {
    patch.attrs = std::move(attrs);
  } else if (body.get("attrs") != nullptr || patch.replace_attrs) {
    patch.attrs = StringMap{};
  }
  return answer_changed(m.update_annotation(request->id, tenant, patch));
}

RouteResponse delete_annotation_json(MetadataAccess& m, std::string_view annotation_id, std::string_view body_text,
                                     OptTenant tenant) {
  auto request = change_request(annotation_id, body_text);
  if (!request.is_ok()) return error_response(400, request.message());
  const Json& body = request->body;

  AnnotationPatch patch;
  // A delete only sets the status to deleted; the annotation stays stored, and the reviewer may
  // come from "source".
  patch.status = AnnotationStatus::deleted;
  patch.reviewer = json_text(body.get_first_non_null({"reviewer", "reviewed_by", "reviewedBy", "source"}));
  patch.reason = json_text(body.get_first_non_null({"reason", "comment", "note"}));
  return answer_changed(m.update_annotation(request->id, tenant, patch));
}

void add_annotation_handlers(HandlerTable& table) {
  using namespace metadata_routes;
  table[static_cast<size_t>(RouteId::kAnnotations)] = &with_query<annotations_json>;
  table[static_cast<size_t>(RouteId::kCreateAnnotation)] = &with_body<create_annotation_json>;
  // The status route and the patch route share one handler, so both accept the full set of patch
  // fields.
  table[static_cast<size_t>(RouteId::kUpdateAnnotationStatus)] = &with_id_and_body<update_annotation_json>;
  table[static_cast<size_t>(RouteId::kPatchAnnotation)] = &with_id_and_body<update_annotation_json>;
  table[static_cast<size_t>(RouteId::kDeleteAnnotation)] = &with_id_and_body<delete_annotation_json>;
}

}  // namespace zr
