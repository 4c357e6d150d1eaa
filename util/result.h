// Status and Result<T>: how every fallible operation in the engine reports
// failure. An error carries a human-readable message and a kind (StatusCode)
// that callers branch on; the message is for people and is never parsed.
// Helpers RETURN_IF_ERROR / ASSIGN_OR_RETURN keep call sites flat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zr {

// What kind of failure a Status reports. The route API turns the kind into
// its HTTP-style status (see http_status_for in the router).
enum class StatusCode : uint8_t {
  kOk = 0,
  kInvalidArgument,  // the caller's input is malformed or incomplete
  kNotFound,         // the named object does not exist
  kAborted,          // a process lock could not be taken; nothing changed
  kDataLoss,         // stored bytes are damaged or unreadable
  kInternal,         // any other failure (I/O, broken invariant)
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status ok() { return Status(); }
  // An internal failure; name the kind with the two-argument form when the
  // caller needs to tell it apart.
  static Status error(std::string message) { return error(StatusCode::kInternal, std::move(message)); }
  static Status error(StatusCode code, std::string message) {
    Status s;
    s.message_ = std::move(message);
    s.code_ = code == StatusCode::kOk ? StatusCode::kInternal : code;
    return s;
  }

  bool is_ok() const { return code_ == StatusCode::kOk; }
  explicit operator bool() const { return is_ok(); }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  StatusCode code_ = StatusCode::kOk;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {}  // must be an error status

  static Result error(std::string message) { return Result(Status::error(std::move(message))); }
  static Result error(StatusCode code, std::string message) { return Result(Status::error(code, std::move(message))); }

  bool is_ok() const { return v_.index() == 0; }
  explicit operator bool() const { return is_ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }

  Status status() const { return is_ok() ? Status::ok() : std::get<1>(v_); }
  StatusCode code() const { return is_ok() ? StatusCode::kOk : std::get<1>(v_).code(); }
  const std::string& message() const {
    static const std::string empty;
    return is_ok() ? empty : std::get<1>(v_).message();
  }

 private:
  std::variant<T, Status> v_;
};

}  // namespace zr

#define ZR_CONCAT_INNER(a, b) a##b
#define ZR_CONCAT(a, b) ZR_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                \
  do {                                       \
    ::zr::Status zr_status_ = (expr);        \
    if (!zr_status_.is_ok()) return zr_status_; \
  } while (0)

#define ZR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.is_ok()) return tmp.status();         \
  lhs = std::move(tmp).value()

#define ASSIGN_OR_RETURN(lhs, expr) ZR_ASSIGN_OR_RETURN_IMPL(ZR_CONCAT(zr_result_, __LINE__), lhs, expr)
