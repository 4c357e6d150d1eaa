// The engine's route handlers, bound to the router's table, and the one call
// that builds a request API over an engine.
#pragma once

#include <memory>

#include "util/result.h"
#include "api/engine_json_api.h"

namespace zr {

class EngineAccess;

// Every route handler the engine implements; rows it does not implement stay
// empty and answer 404 like any miss.
HandlerTable engine_handler_table();

std::unique_ptr<EngineJsonApi> make_engine_api(std::shared_ptr<EngineAccess> engine);

// The answer to a write the engine could not carry out: an aborted call when
// a process lock could not be taken, otherwise status 500 with the error
// envelope (the write was not acknowledged).
RouteResponse failed_write_response(const Status& status);

// Handlers by area, each filling its rows of the table.
void add_ingest_handlers(HandlerTable& table);
void add_embedding_handlers(HandlerTable& table);  // span embeddings
void add_trace_search_handlers(HandlerTable& table);  // listing, search, trace-search
void add_trace_detail_handlers(HandlerTable& table);  // trace, steps, span detail, turns
void add_session_handlers(HandlerTable& table);       // session list
void add_annotation_handlers(HandlerTable& table);    // annotations: list, create, change, delete
void add_dataset_link_handlers(HandlerTable& table);  // dataset links: list, create
void add_aggregate_handlers(HandlerTable& table);     // trace aggregate, storage statistics
void add_metrics_handlers(HandlerTable& table);       // metrics text
void add_loop_handlers(HandlerTable& table);          // loops, loop detail, task traces
void add_trajectory_handlers(HandlerTable& table);    // trajectories, trajectory groups, trace diff

}  // namespace zr
