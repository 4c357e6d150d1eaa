// Operational log line format.
#include <gtest/gtest.h>

#include "util/olog.h"

namespace zr::olog {
namespace {

TEST(Olog, Timestamps) {
  struct Case {
    uint64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400ULL * 1000000000ULL + 6000000, "2000-02-29T00:00:00.006Z"},
      {1735689599ULL * 1000000000ULL + 999999999, "2024-12-31T23:59:59.999Z"},
      {1735787045ULL * 1000000000ULL + 6000000, "2025-01-02T03:04:05.006Z"},
  };
  for (const auto& c : cases) {
    std::string s;
    append_timestamp(s, c.ns);
    EXPECT_EQ(s, c.text);
  }
}

TEST(Olog, LineFormat) {
  // The trailing 0 is the time in nanoseconds, giving the epoch timestamp seen in each expected
  // line.
  std::string line = format_line(INFO, "open_durable_done", {{"total_us", uint64_t{1520}}, {"flag", true}}, 0);
  EXPECT_EQ(line, "ts=1970-01-01T00:00:00.000Z level=INFO event=\"open_durable_done\" total_us=1520 flag=true\n");
  EXPECT_EQ(format_line(WARN, "e", {}, 0), "ts=1970-01-01T00:00:00.000Z level=WARN event=\"e\"\n");
  // Quotes, backslashes, newlines and carriage returns are escaped inside quoted values, and the
  // tab passes through unchanged.
  EXPECT_EQ(format_line(ERROR, "e", {{"path", "a\"b\\c\n\rd\t"}}, 0),
            "ts=1970-01-01T00:00:00.000Z level=ERROR event=\"e\" path=\"a\\\"b\\\\c\\n\\rd\t\"\n");
}

TEST(Olog, DebugWritesNothing) {
  testing::internal::CaptureStderr();
  log(DEBUG, "ingest", {{"n", uint64_t{1}}});
  log(INFO, "shown", {});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("ingest"), std::string::npos);
  EXPECT_NE(err.find("level=INFO event=\"shown\"\n"), std::string::npos);
}

TEST(Olog, LevelNamesFromEnvironmentValue) {
  // Names are matched after trimming whitespace and ignoring case. Anything unrecognised,
  // including "debug" and "warning", falls back to INFO.
  const std::pair<const char*, uint8_t> cases[] = {
      {"info", INFO}, {"warn", WARN}, {"error", ERROR}, {"off", kOff}, {" WARN\n", WARN}, {"Off", kOff},
      {"", INFO},     {"debug", INFO}, {"warning", INFO}, {"2", INFO},   {"of f", INFO},
  };
  for (const auto& [value, level] : cases) EXPECT_EQ(min_level_from(value), level) << value;
  EXPECT_EQ(min_level_from(nullptr), INFO);
}

}  // namespace
}  // namespace zr::olog
