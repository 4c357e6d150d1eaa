// Operational log line formatting and the single write to standard error.
#include "util/olog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace zr::olog {
namespace {

const char* level_name(uint8_t level) {
  switch (level) {
    // Any value other than DEBUG, INFO and WARN prints as ERROR.
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARN: return "WARN";
    default: return "ERROR";
  }
}

void append_padded(std::string& out, uint64_t v, int width) {
  char buf[24];
  // The value is zero-padded to `width` digits, and wider values are not cut. The 24-byte buffer
  // holds the 20 digits of any 64-bit value.
  int n = std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

void LogVal::write_kv(std::string_view key, std::string& line) const {
  line.append(key);
  line.push_back('=');
  if (auto* u = std::get_if<uint64_t>(&v)) {
    line.append(std::to_string(*u));
  } else if (auto* b = std::get_if<bool>(&v)) {
    line.append(*b ? "true" : "false");
  } else {
    // Strings are quoted, with quotes, backslashes, newlines and carriage returns escaped, so a
    // value can neither end its quoted field early nor split the line.
    line.push_back('"');
    for (char c : std::get<std::string_view>(v)) {
      switch (c) {
        case '"': line.append("\\\""); break;
        case '\\': line.append("\\\\"); break;
        case '\n': line.append("\\n"); break;
        case '\r': line.append("\\r"); break;
        default: line.push_back(c);
      }
    }
    line.push_back('"');
  }
}

void append_timestamp(std::string& line, uint64_t unix_ns) {
  uint64_t s = unix_ns / 1000000000ULL;
  uint64_t ms = (unix_ns % 1000000000ULL) / 1000000ULL;
  // Days are counted in a calendar that starts in March and splits into 400-year eras of 146097
  // days, which puts the leap day at the end of a year. Traced for unix_ns 0: z 719468, era 4, doe
  // 135080, yoe 369, y 1969, doy 306, mp 10, d 1, m 1; since m <= 2, the year is bumped by one.
  int64_t z = static_cast<int64_t>(s / 86400) + 719468;
  uint64_t sod = s % 86400;
  int64_t era = z / 146097;
  uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  uint64_t mp = (5 * doy + 2) / 153;
  uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the civil year is one more.
  if (m <= 2) ++y;
  append_padded(line, static_cast<uint64_t>(y), 4);
  line.push_back('-');
  append_padded(line, m, 2);
  line.push_back('-');
  append_padded(line, d, 2);
  line.push_back('T');
  append_padded(line, sod / 3600, 2);
  line.push_back(':');
  append_padded(line, (s % 3600) / 60, 2);
  line.push_back(':');
  append_padded(line, s % 60, 2);
  line.push_back('.');
  append_padded(line, ms, 3);
  line.push_back('Z');
}

std::string format_line(uint8_t level, std::string_view event, std::initializer_list<Field> fields,
                        uint64_t unix_ns) {
  std::string line;
  // The reserve lets a typical line grow without reallocating.
  line.reserve(128);
  line.append("ts=");
  append_timestamp(line, unix_ns);
  line.append(" level=");
  line.append(level_name(level));
  line.append(" event=\"");
  line.append(event);
  line.push_back('"');
  // The fields follow the fixed ts, level and event keys in the order the caller gave them.
  for (const auto& [key, val] : fields) {
    line.push_back(' ');
    val.write_kv(key, line);
  }
  line.push_back('\n');
  return line;
}

uint8_t min_level_from(const char* value) {
  if (value == nullptr) return INFO;
  std::string_view v(value);
  const auto first = v.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return INFO;
  // Leading and trailing whitespace is dropped and ASCII letters are lowercased, so " WARN\n"
  // selects WARN. Unknown names, "debug" among them, fall back to INFO.
  v = v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1);
  std::string name;
  for (char c : v) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (name == "warn") return WARN;
  if (name == "error") return ERROR;
  if (name == "off") return kOff;
  return INFO;
}

uint8_t min_level() {
  // The variable is read once, on first use; later changes to it have no effect.
  static const uint8_t level = min_level_from(std::getenv("ZR_LOG_LEVEL"));
  return level;
}

void log(uint8_t level, std::string_view event, std::initializer_list<Field> fields) {
  // Levels below INFO are always dropped, so DEBUG never prints.
  if (level < INFO || level < min_level()) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::string line = format_line(level, event, fields, ns < 0 ? 0 : static_cast<uint64_t>(ns));
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // The whole line is written to descriptor 2. After a partial write the rest follows, and EINTR
    // retries the same remainder.
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed log write never reaches the caller
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zr::olog
