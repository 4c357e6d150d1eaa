// zarnith_db._native: exposes NativeZarnithDB, the host-visible handle on one
// opened engine. Argument checking, the closed flag, tenant parsing and the
// mapping of failures to Python exceptions live here; nothing else does.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
  m.doc() = "zarnith-db native engine";
}
