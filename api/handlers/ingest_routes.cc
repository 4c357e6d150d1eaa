// The two ingest routes: a wire batch (POST /v1/ingest) and an OTLP/JSON
// trace export (POST /v1/traces). Both stamp the request's tenant on every
// event and answer only once the batch is durable.
#include <string>

#include "api/api_handlers.h"
#include "engine/engine_access.h"
#include "json/json_writer.h"
#include "ingest/otlp.h"
#include "ingest/wire_batch.h"

namespace zr {
namespace {

RouteResponse ingest_wire_route(EngineJsonApi& api, const RouteRequest& request) {
  auto records = wire_wal_records_for_tenant(request.body, request.tenant);
  if (!records.is_ok()) return error_response(400, records.message());
  size_t count = records->size();
  auto ingested = api.engine().writes().ingest(std::move(records).value());
  if (!ingested.is_ok()) return failed_write_response(ingested.status());
  std::string out;
  JsonWriter(out).begin_object().u64("ingested", count).end_object();
  return RouteResponse{200, std::move(out)};
}

RouteResponse ingest_otlp_route(EngineJsonApi& api, const RouteRequest& request) {
  auto records = otlp_wal_records_for_tenant(request.body, request.tenant);
  if (!records.is_ok()) return error_response(400, records.message());
  auto ingested = api.engine().writes().ingest(std::move(records).value());
  if (!ingested.is_ok()) return failed_write_response(ingested.status());
  return RouteResponse{200, std::string(kOtlpAcceptedBody)};
}

}  // namespace

void add_ingest_handlers(HandlerTable& table) {
  table[static_cast<size_t>(RouteId::kIngestWire)] = &ingest_wire_route;
  table[static_cast<size_t>(RouteId::kIngestOtlp)] = &ingest_otlp_route;
}

}  // namespace zr
