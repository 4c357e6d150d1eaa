// Route handlers: trace detail routes.
#include "engine/api_handlers.h"

namespace zr {

void add_trace_detail_handlers(HandlerTable&) {}

}  // namespace zr
