// Route handler: the session list, GET /v1/sessions. The page itself (query,
// filter, paging, JSON) is the console's; the handler pins one snapshot and
// lists the tenant's sessions from it.
#include <vector>

#include "api/api_handlers.h"
#include "console/sessions_page.h"
#include "engine/engine_access.h"
#include "api/handlers/console_sessions.h"
#include "api/handlers/trace_detail_routes.h"

namespace zr {

namespace {

RouteResponse sessions_page_route(EngineJsonApi& api, const RouteRequest& r) {
  EngineAccess& engine = api.engine();
  auto snapshot = engine.pin_snapshot();
  if (!snapshot.is_ok()) return snapshot_failure_response(snapshot.status());
  const Snapshot& snap = *snapshot.value();
  SessionLister list = [&](OptU64 tenant, const AttrMap& conditions) {
    return console_sessions_for_tenant_and_attrs(engine, snap, tenant, conditions);
  };
  Result<std::string> page = sessions_page_json(r.query, r.tenant, list);
  if (!page.is_ok()) return read_failure_response(page.status());
  return RouteResponse{200, std::move(page).value()};
}

}  // namespace

void add_session_handlers(HandlerTable& table) {
  table[static_cast<size_t>(RouteId::kSessionsPage)] = &sessions_page_route;
}

}  // namespace zr
