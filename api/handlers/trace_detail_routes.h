// The trace detail routes as plain operations on the engine: the trace with
// its span tree, the flat step list, one span, and a session's turns. Path
// parameters arrive raw and become ids by the id rule; every read is scoped
// to the request tenant and pins its own snapshot.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.h"
#include "core/span_fields.h"
#include "api/engine_json_api.h"

namespace zr {

class EngineAccess;

// GET /v1/traces/{traceId}: 400 "bad trace id", 404 "trace not found".
RouteResponse trace_json(EngineAccess& engine, std::string_view trace_id, OptU64 tenant);
// GET /v1/traces/{traceId}/steps: same answers as trace_json.
RouteResponse steps_json(EngineAccess& engine, std::string_view trace_id, OptU64 tenant);
// GET /v1/traces/{traceId}/spans/{spanId}: 400 "bad id", 404 "span not found".
RouteResponse span_detail_json(EngineAccess& engine, std::string_view trace_id, std::string_view span_id,
                               OptU64 tenant);
// GET /v1/sessions/{sessionId}/turns: 400 "bad session id"; otherwise 200,
// an empty list for an unknown session.
RouteResponse turns_json(EngineAccess& engine, std::string_view session_id, OptU64 tenant);

// A read that failed: status 500 with the error envelope. A read that could
// not pin a snapshot, or that needs a segment that cannot be read, has no
// answer to give (an empty one would present lost rows as absent).
RouteResponse read_failure_response(const Status& status);
RouteResponse snapshot_failure_response(const Status& status);

}  // namespace zr
