// zarnith_db._native: exposes NativeZarnithDB, the host-visible handle on one
// opened engine. Argument checking, the closed flag, tenant parsing and the
// mapping of failures to Python exceptions live here; nothing else does.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "util/file_util.h"
#include "core/ids.h"
#include "engine/abort_error.h"
#include "engine/coordinator.h"
#include "api/api_handlers.h"
#include "api/engine_json_api.h"

namespace py = pybind11;

namespace {

// Raised when an engine call is aborted because a process lock could not be
// taken during ingest, flush or recovery.
py::object g_aborted_error;

[[noreturn]] void raise_aborted(const std::string& message) {
  PyErr_SetString(g_aborted_error.ptr(), message.c_str());
  throw py::error_already_set();
}

// A flush that could not take its process lock is an aborted call; any other
// failure (a segment or manifest that could not be written) is a runtime
// error naming the flush, so that it is not mistaken for lock contention.
void raise_if_flush_failed(const zr::Status& st) {
  if (st.is_ok()) return;
  if (zr::AbortError::is(st)) raise_aborted(st.message());
  throw std::runtime_error("Zarnith flush failed: " + st.message());
}

class NativeZarnithDb {
 public:
  explicit NativeZarnithDb(const std::string& data_dir) {
    std::shared_ptr<zr::WriteCoordinator> engine;
    std::string error;
    bool create_failed = false;
    bool aborted = false;
    {
      py::gil_scoped_release release;
      zr::Status made = zr::create_dirs(data_dir);
      if (!made.is_ok()) {
        create_failed = true;
        error = made.message();
      } else {
        auto opened = zr::WriteCoordinator::open_durable_inner(data_dir);
        if (!opened.is_ok()) {
          error = opened.message();
        } else {
          engine = std::move(opened).value();
          zr::Status recovered = engine->recover();
          if (!recovered.is_ok()) {
            aborted = true;
            error = recovered.message();
          }
        }
      }
    }
    if (create_failed) throw std::runtime_error("create data dir failed: " + error);
    if (aborted) raise_aborted(error);
    if (!engine) {
      throw std::runtime_error("open Zarnith data dir failed for data_dir=" + data_dir + ": " + error +
                               ". If startup or writes are slow, check db.lock_metrics() or "
                               "ZarnithRuntime.health()['lock']; lock timeouts include the owner process.");
    }
    inner_ = engine;
    api_ = zr::make_engine_api(std::move(engine));
  }

  ~NativeZarnithDb() {
    if (!closed_ && inner_) {
      (void)inner_->flush_memtable();  // destruction cannot report a failure
      closed_ = true;
    }
  }

  void ensure_open() const {
    if (closed_) throw std::runtime_error("ZarnithDB is closed");
  }

  // The body is a view of the argument's UTF-8 form, which the argument keeps
  // alive for the whole call: a large ingest body is not copied.
  std::string route_json(const std::string& method, const std::string& path, std::string_view body,
                         std::optional<py::str> tenant_arg) {
    Borrow borrow(*this);
    ensure_open();
    std::optional<uint64_t> tenant;
    if (tenant_arg) {
      std::string trimmed = py::str(tenant_arg->attr("strip")());
      if (!trimmed.empty()) {
        tenant = zr::parse_u64_decimal(trimmed);
        if (!tenant) throw py::value_error("bad tenant_id: " + std::string(*tenant_arg));
      }
    }
    std::shared_ptr<zr::WriteCoordinator> keep = inner_;  // engine outlives the call
    zr::RouteResponse response;
    {
      py::gil_scoped_release release;
      response = api_->route_with_tenant(method, path, body, tenant);
    }
    if (response.aborted) raise_aborted(response.body);
    if (response.status >= 200 && response.status <= 299) return std::move(response.body);
    throw std::runtime_error("Zarnith request failed: status=" + std::to_string(response.status) +
                             " body=" + response.body);
  }

  void flush() {
    Borrow borrow(*this);
    ensure_open();
    std::shared_ptr<zr::WriteCoordinator> keep = inner_;
    zr::Status st;
    {
      py::gil_scoped_release release;
      st = keep->flush_memtable();
    }
    raise_if_flush_failed(st);
  }

  void close() {
    if (borrows_.load() > 0) throw std::runtime_error("Already borrowed");
    if (closed_) return;
    std::shared_ptr<zr::WriteCoordinator> keep = inner_;
    zr::Status st;
    {
      py::gil_scoped_release release;
      st = keep->flush_memtable();
    }
    closed_ = true;
    raise_if_flush_failed(st);
  }

  std::string lock_metrics_json() {
    Borrow borrow(*this);
    ensure_open();
    return inner_->process_lock_metrics_json();
  }

 private:
  // Marks a method call in progress so that close() can refuse to run
  // concurrently with it.
  struct Borrow {
    explicit Borrow(NativeZarnithDb& db) : db_(db) { db_.borrows_.fetch_add(1); }
    ~Borrow() { db_.borrows_.fetch_sub(1); }
    NativeZarnithDb& db_;
  };

  std::shared_ptr<zr::WriteCoordinator> inner_;
  std::unique_ptr<zr::EngineJsonApi> api_;
  std::atomic<bool> closed_{false};
  std::atomic<int> borrows_{0};
};

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "zarnith-db native engine";
  g_aborted_error = py::reinterpret_steal<py::object>(
      PyErr_NewException("zarnith_db._native.AbortedCallError", PyExc_RuntimeError, nullptr));
  m.attr("AbortedCallError") = g_aborted_error;

  py::options options;
  options.disable_function_signatures();
  py::class_<NativeZarnithDb>(m, "NativeZarnithDB", "NativeZarnithDB(data_dir)\n--\n\n")
      .def(py::init<const std::string&>(), py::arg("data_dir"))
      .def("route_json", &NativeZarnithDb::route_json, py::arg("method"), py::arg("path"), py::arg("body") = "",
           py::arg("tenant_id") = py::none(),
           "route_json($self, method, path, body=\"\", tenant_id=None)\n--\n\n")
      .def("flush", &NativeZarnithDb::flush, "flush($self)\n--\n\n")
      .def("lock_metrics_json", &NativeZarnithDb::lock_metrics_json, "lock_metrics_json($self)\n--\n\n")
      .def("close", &NativeZarnithDb::close, "close($self)\n--\n\n")
      .def("ensure_open", &NativeZarnithDb::ensure_open, "ensure_open($self)\n--\n\n");
}
