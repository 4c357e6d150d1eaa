// Binding of the engine's handlers to the route table.
#include "api/api_handlers.h"

#include "engine/abort_error.h"

namespace zr {

// The table starts from the router's built-in rows (health), and each area's add function then
// fills its own rows in turn; if two add functions set the same row, the later one's handler
// stays.
HandlerTable engine_handler_table() {
  HandlerTable table = EngineJsonApi::builtin_handlers();
  add_ingest_handlers(table);
  add_embedding_handlers(table);
  add_trace_search_handlers(table);
  add_trace_detail_handlers(table);
  add_session_handlers(table);
  add_annotation_handlers(table);
  add_dataset_link_handlers(table);
  add_aggregate_handlers(table);
  add_metrics_handlers(table);
  add_loop_handlers(table);
  add_trajectory_handlers(table);
  return table;
}

std::unique_ptr<EngineJsonApi> make_engine_api(std::shared_ptr<EngineAccess> engine) {
  // Built once, on the first call, by a thread-safe static initialisation; each API then gets its
  // own copy through the constructor, so a later set_handler on one instance leaves the others
  // alone.
  static const HandlerTable table = engine_handler_table();
  return std::make_unique<EngineJsonApi>(std::move(engine), table);
}

RouteResponse failed_write_response(const Status& status) {
  // A lock abort sets `aborted`, so the host raises its aborted-call error with the message
  // instead of handing the 500 to the client.
  if (AbortError::is(status)) {
    RouteResponse r;
    r.status = 500;
    r.body = status.message();
    r.aborted = true;
    return r;
  }
  return error_response(500, status.message());
}

}  // namespace zr
