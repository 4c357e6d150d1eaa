// Dispatch of routed requests; see engine_json_api.h.
#include "api/engine_json_api.h"

#include <utility>

#include "json/json_write.h"
#include "util/bytes.h"

namespace zr {

std::string error_envelope(std::string_view message) {
  // Messages can quote what a client sent; bytes that are not UTF-8 would
  // make the body unreadable, so they are replaced first.
  std::string repaired;
  if (!utf8_valid(message)) {
    append_utf8_lossy(repaired, message);
    message = repaired;
  }
  std::string out = R"({"error":")";
  out.reserve(out.size() + message.size() + 2);
  size_t run = 0;
  for (size_t i = message.find('"'); i != std::string_view::npos; i = message.find('"', run)) {
    append_json_escaped(out, message.substr(run, i - run));
    out.push_back('\'');
    run = i + 1;
  }
  append_json_escaped(out, message.substr(run));
  out.append("\"}");
  return out;
}

RouteResponse error_response(uint16_t status, std::string_view message) {
  return RouteResponse{status, error_envelope(message)};
}

uint16_t http_status_for(StatusCode code) {
  switch (code) {
    case StatusCode::kOk: return 200;
    case StatusCode::kInvalidArgument: return 400;
    case StatusCode::kNotFound: return 404;
    case StatusCode::kAborted:
    case StatusCode::kDataLoss:
    case StatusCode::kInternal: return 500;
  }
  return 500;
}

RouteResponse error_response(const Status& status) {
  return error_response(http_status_for(status.code()), status.message());
}

RouteResponse not_found_response() { return RouteResponse{404, std::string(kNotFoundBody)}; }

EngineJsonApi::EngineJsonApi(std::shared_ptr<EngineAccess> engine)
    : EngineJsonApi(std::move(engine), builtin_handlers()) {}

EngineJsonApi::EngineJsonApi(std::shared_ptr<EngineAccess> engine, const HandlerTable& handlers)
    : engine_(std::move(engine)), handlers_(handlers) {}

RouteResponse EngineJsonApi::route_with_tenant(std::string_view method, std::string_view path, std::string_view body,
                                               std::optional<uint64_t> tenant) {
  const std::optional<RouteMatch> match = match_route(method, path);
  if (!match) return not_found_response();
  const Handler h = handler(match->id);
  if (h == nullptr) return not_found_response();  // a row without a handler in this build

  const RouteInfo& info = route_info(match->id);
  RouteRequest request;
  request.route = match->id;
  request.method = method;
  request.params = match->params;
  request.param_count = match->param_count;
  request.query = match->query;
  request.body = body;
  if (info.takes_tenant) request.tenant = tenant;

  // Every handler answers its own status: 400 for a bad request, 404 for
  // an unknown object, 500 with the error envelope for an internal failure.
  // The router never turns an answer into a success.
  return h(*this, request);
}

HandlerTable EngineJsonApi::builtin_handlers() {
  HandlerTable table{};
  table[static_cast<size_t>(RouteId::kHealth)] = &EngineJsonApi::health;
  return table;
}

RouteResponse EngineJsonApi::health(EngineJsonApi&, const RouteRequest&) {
  return RouteResponse{200, R"({"ok":true})"};
}

}  // namespace zr
