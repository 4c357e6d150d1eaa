// EngineJsonApi: the single request entry. It matches method and path
// against the route table, hands the row's handler the path parameters,
// the query string (where the row receives it), the body and the tenant,
// and returns the handler's HTTP-style status and response text unchanged.
// The routes themselves are the one table in routes.h; the router knows
// handlers only through a dispatch table indexed by the rows' RouteId, which
// the engine fills (engine_handler_table). A row whose handler is missing
// answers like any other miss.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "api/routes.h"

namespace zr {

class EngineAccess;

// One routed request. Views point into the caller's method, path and body
// and are valid for the duration of the handler call.
struct RouteRequest {
  RouteId route = RouteId::kCount;
  std::string_view method;
  std::array<std::string_view, kMaxPathParams> params{};  // raw, in path order
  size_t param_count = 0;
  std::string_view query;  // raw; empty unless the row receives the query
  std::string_view body;
  std::optional<uint64_t> tenant;  // never interpreted by the router
};

struct RouteResponse {
  uint16_t status = 200;
  std::string body;
  // The engine call was aborted (a process lock could not be taken): the
  // host raises its aborted-call error with `body` as the message.
  bool aborted = false;
  bool operator==(const RouteResponse&) const = default;
};

class EngineJsonApi;
using Handler = RouteResponse (*)(EngineJsonApi& api, const RouteRequest& request);
using HandlerTable = std::array<Handler, kRouteCount>;

inline constexpr std::string_view kNotFoundBody = R"({"error":"not found"})";

// {"error":"<message>"}: every double quote in the message becomes an
// apostrophe, backslashes and control characters are escaped as the JSON
// writer escapes them, and bytes that are not UTF-8 become U+FFFD, so the
// body is always JSON whose "error" reads as the message.
std::string error_envelope(std::string_view message);
RouteResponse error_response(uint16_t status, std::string_view message);
RouteResponse not_found_response();

// The status a failure answers with: 400 for a bad request, 404 for an
// unknown object, 500 for every other failure (aborted calls included; the
// host raises those before it looks at the status).
uint16_t http_status_for(StatusCode code);
// The error envelope around the message, with the status its kind maps to.
RouteResponse error_response(const Status& status);

class EngineJsonApi {
 public:
  // Answers only the built-in rows (health); everything else is a miss.
  explicit EngineJsonApi(std::shared_ptr<EngineAccess> engine);
  EngineJsonApi(std::shared_ptr<EngineAccess> engine, const HandlerTable& handlers);

  // Routes one request. Stateless and safe to call from several threads at
  // once, as long as the handler table is not changed meanwhile.
  RouteResponse route_with_tenant(std::string_view method, std::string_view path, std::string_view body,
                                  std::optional<uint64_t> tenant);

  // The engine as handlers see it (its narrow interfaces); null only in
  // router-level tests.
  EngineAccess& engine() const { return *engine_; }
  const std::shared_ptr<EngineAccess>& engine_ptr() const { return engine_; }

  Handler handler(RouteId id) const { return handlers_[static_cast<size_t>(id)]; }
  // Changes this instance's table; call before the instance is shared.
  void set_handler(RouteId id, Handler h) { handlers_[static_cast<size_t>(id)] = h; }

  // The handlers the router itself provides: the health rows.
  static HandlerTable builtin_handlers();
  // The built-in health answer: 200 {"ok":true}.
  static RouteResponse health(EngineJsonApi& api, const RouteRequest& request);

 private:
  std::shared_ptr<EngineAccess> engine_;
  HandlerTable handlers_;
};

}  // namespace zr
