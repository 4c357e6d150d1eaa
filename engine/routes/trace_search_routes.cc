// Route handlers: trace search routes.
#include "engine/api_handlers.h"

namespace zr {

void add_trace_search_handlers(HandlerTable&) {}

}  // namespace zr
