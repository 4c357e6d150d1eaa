// Binds the annotation and dataset-link handlers, which see only
// MetadataAccess, to rows of the route table: each call gets the engine's
// metadata and the request's query or body, path id and tenant.
#pragma once

#include "engine/engine_access.h"
#include "api/handlers/annotation_routes.h"

namespace zr::metadata_routes {

template <RouteResponse (*Handler)(MetadataAccess&, std::string_view, OptTenant)>
RouteResponse with_query(EngineJsonApi& api, const RouteRequest& r) {
  MetadataAccess& m = api.engine().metadata_access();
  return Handler(m, r.query, r.tenant);
}

template <RouteResponse (*Handler)(MetadataAccess&, std::string_view, OptTenant)>
RouteResponse with_body(EngineJsonApi& api, const RouteRequest& r) {
  MetadataAccess& m = api.engine().metadata_access();
  return Handler(m, r.body, r.tenant);
}

template <RouteResponse (*Handler)(MetadataAccess&, std::string_view, std::string_view, OptTenant)>
RouteResponse with_id_and_body(EngineJsonApi& api, const RouteRequest& r) {
  MetadataAccess& m = api.engine().metadata_access();
  return Handler(m, r.params[0], r.body, r.tenant);
}

}  // namespace zr::metadata_routes
