// Route handler: GET /v1/metrics, the engine's counters as metrics text.
// It never fails: it answers 200; the router forwards no tenant.
#include "api/api_handlers.h"
#include "engine/engine_access.h"

namespace zr {
namespace {

RouteResponse metrics_route(EngineJsonApi& api, const RouteRequest&) {
  return RouteResponse{200, api.engine().metrics()};
}

}  // namespace

void add_metrics_handlers(HandlerTable& table) {
  table[static_cast<size_t>(RouteId::kMetrics)] = &metrics_route;
}

}  // namespace zr
