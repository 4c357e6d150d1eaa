// Operational log: one key=value line per engine event on standard error.
// Levels DEBUG < INFO < WARN < ERROR; INFO is the minimum, so DEBUG events
// cost one comparison and write nothing. Nothing reads the log back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace zr::olog {

enum Level : uint8_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// One field value: unsigned integers, booleans or text.
struct LogVal {
  std::variant<uint64_t, bool, std::string_view> v;
  LogVal(unsigned long x) : v(uint64_t(x)) {}       // NOLINT
  LogVal(unsigned long long x) : v(uint64_t(x)) {}  // NOLINT
  LogVal(unsigned int x) : v(uint64_t(x)) {}        // NOLINT
  LogVal(int x) : v(uint64_t(x < 0 ? 0 : x)) {}     // NOLINT: literals
  LogVal(bool x) : v(x) {}                     // NOLINT
  LogVal(std::string_view x) : v(x) {}         // NOLINT
  LogVal(const std::string& x) : v(std::string_view(x)) {}  // NOLINT
  LogVal(const char* x) : v(std::string_view(x)) {}        // NOLINT

  // Appends key=value to `line`.
  void write_kv(std::string_view key, std::string& line) const;
};

using Field = std::pair<std::string_view, LogVal>;

// Builds the line "ts=... level=... event=\"...\" k=v ...\n"; exposed for tests.
std::string format_line(uint8_t level, std::string_view event, std::initializer_list<Field> fields,
                        uint64_t unix_ns);
// Appends the UTC timestamp "YYYY-MM-DDTHH:MM:SS.mmmZ" for `unix_ns`.
void append_timestamp(std::string& line, uint64_t unix_ns);

void log(uint8_t level, std::string_view event, std::initializer_list<Field> fields = {});

}  // namespace zr::olog
