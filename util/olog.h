// Operational log: one key=value line per engine event on standard error.
// Levels DEBUG < INFO < WARN < ERROR; INFO is the minimum, so DEBUG events
// cost one comparison and write nothing. An application may raise the
// minimum with ZR_LOG_LEVEL (info, warn, error or off), read once per
// process. Nothing reads the log back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace zr::olog {

enum Level : uint8_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };
// Above every level: nothing is written.
inline constexpr uint8_t kOff = 4;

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

// The minimum level named by a ZR_LOG_LEVEL value: "info", "warn", "error"
// or "off" (above every level), in any letter case and with white space
// around it; anything else, or no value, keeps INFO.
uint8_t min_level_from(const char* value);
// The process's minimum level, read from ZR_LOG_LEVEL on first use.
uint8_t min_level();

void log(uint8_t level, std::string_view event, std::initializer_list<Field> fields = {});

}  // namespace zr::olog
