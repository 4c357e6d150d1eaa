// Route handlers: session routes.
#include "engine/api_handlers.h"

namespace zr {

void add_session_handlers(HandlerTable&) {}

}  // namespace zr
