// Statuses of every route when the engine fails inside: a snapshot that
// cannot be pinned (the reader pin cannot be written) or a segment that no
// longer reads (damaged after the open). Each route answers 200 with its
// body, 400 for a bad request, 404 for an unknown object, or 500 with the
// error envelope; no answer carries an "error" member with status 200.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/file_util.h"
#include "api/api_handlers.h"
#include "json/json.h"
#include "segstore/segment_format.h"
#include "tests/cpp/engine/trace_detail_test_util.h"

namespace zr {
namespace {

using trace_detail_testing::event;

// One request and what it must answer on a healthy directory and under each
// injected failure. Routes served by intact read models or by metadata need
// no snapshot and no segment: they keep answering 200.
struct RouteCase {
  const char* method;
  const char* path;
  const char* body;
  uint16_t healthy;
  uint16_t pin_failed;
  uint16_t segment_unreadable;
};

const RouteCase kRoutes[] = {
    {"GET", "/v1/healthz", "", 200, 200, 200},
    {"GET", "/v1/metrics", "", 200, 200, 200},
    {"POST", "/v1/ingest", "not a batch", 400, 400, 400},
    {"POST", "/v1/traces", "{", 400, 400, 400},
    {"GET", "/v1/traces", "", 200, 500, 500},
    {"GET", "/v1/traces/1", "", 200, 500, 500},
    {"GET", "/v1/traces/77", "", 404, 500, 404},  // no candidates: no segment to read
    {"GET", "/v1/traces/1/steps", "", 200, 500, 500},
    {"GET", "/v1/traces/1/spans/1", "", 200, 500, 500},
    {"GET", "/v1/traces/1/spans/99", "", 404, 500, 404},
    {"GET", "/v1/sessions", "", 200, 500, 200},  // the session index answers
    {"GET", "/v1/sessions/40/turns", "", 200, 500, 500},
    {"GET", "/v1/loops", "", 200, 200, 200},  // the rollup answers
    {"GET", "/v1/loops/L1", "", 200, 500, 500},  // the loop's whole traces are read
    {"GET", "/v1/loops/nope", "", 404, 404, 404},
    {"GET", "/v1/tasks/T1/traces", "", 200, 500, 500},
    {"POST", "/v1/search", R"({"text":"rocket"})", 200, 500, 500},
    {"POST", "/v1/search", "{", 400, 400, 400},
    {"POST", "/v1/trace-search", R"({"text":"rocket"})", 200, 500, 500},
    {"POST", "/v1/trace-search", R"({"model":"m1"})", 200, 200, 200},
    {"POST", "/v1/trace-search", "[", 400, 400, 400},
    {"POST", "/v1/traces/diff", R"({"leftTraceId":"1","rightTraceId":"2"})", 200, 500, 500},
    {"POST", "/v1/traces/diff", R"({"leftTraceId":"1","rightTraceId":"77"})", 404, 500, 500},
    {"POST", "/v1/traces/diff", R"({"leftTraceId":"1"})", 400, 400, 400},
    {"POST", "/v1/trace-trajectories", R"({"text":"rocket"})", 200, 500, 500},
    {"POST", "/v1/trace-trajectories", "{", 400, 400, 400},
    {"POST", "/v1/trajectory-groups", R"({"text":"rocket"})", 200, 500, 500},
    {"POST", "/v1/trajectory-groups", "{", 400, 400, 400},
    {"POST", "/v1/trace-aggregate", R"({"groupBy":["model"],"text":"rocket"})", 200, 500, 500},
    {"POST", "/v1/trace-aggregate", R"({"groupBy":[]})", 400, 400, 400},
    {"POST", "/v1/storage-stats", "{}", 200, 500, 500},
    {"POST", "/v1/storage-stats", "{", 400, 400, 400},
    {"GET", "/v1/annotations", "", 200, 200, 200},
    {"GET", "/v1/dataset-links", "", 200, 200, 200},
    {"POST", "/v1/annotations", R"({"label":"x"})", 400, 400, 400},
    {"PATCH", "/v1/annotations/999", "{}", 404, 404, 404},
    {"GET", "/v1/nowhere", "", 404, 404, 404},
};

class RouteStatusTest : public trace_detail_testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::vector<WalRecord> records;
    for (uint64_t trace : {1u, 2u}) {
      for (uint64_t span : {1u, 2u}) {
        for (uint8_t type : {1, 2}) {
          WalRecord r = event(trace, span, static_cast<int64_t>(trace * 100 + span * 10 + type), type, type,
                              {"line " + std::to_string(span)});
          r.fields.session_id = 40;
          r.fields.model = "m1";
          r.fields.input_text = "rocket launch";
          r.fields.attrs["loop_id"] = "\"L1\"";
          r.fields.attrs["task_fingerprint"] = "\"T1\"";
          if (span == 2) r.fields.parent_span_id = 1;
          records.push_back(std::move(r));
        }
      }
    }
    ingest(std::move(records), true);
    api_ = make_engine_api(engine_);
  }

  // Every later snapshot pin fails: the reader pin directory is a file.
  void break_reader_pins() {
    const std::string readers = path_join(dir_.str(), ".zarnith.readers");
    std::filesystem::remove_all(readers);
    ASSERT_TRUE(write_file_atomic(readers, "not a directory").is_ok());
  }

  // Every byte of the only segment's data file is changed: no record of it
  // passes its checksum any more, through the key index or a full scan.
  void damage_segment() {
    const SegmentId id = engine_->current()->manifest()->segments.begin()->first;
    const std::string path = path_join(engine_->paths().segments, segfmt::data_file_name(id));
    Result<std::string> bytes = read_file(path);
    ASSERT_TRUE(bytes.is_ok());
    for (char& b : *bytes) b = static_cast<char>(b ^ 0x5A);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes->data(), bytes->size(), 0), static_cast<ssize_t>(bytes->size()));
    ::close(fd);
  }

  // Checks every route's status and that the body fits it.
  void check_routes(uint16_t RouteCase::*expected, const char* expected_text) {
    for (const RouteCase& c : kRoutes) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
      const RouteResponse r = api_->route_with_tenant(c.method, c.path, c.body, std::nullopt);
      EXPECT_EQ(r.status, c.*expected) << r.body;
      EXPECT_FALSE(r.aborted);
      if (std::string_view(c.path) == "/v1/metrics" && r.status == 200) continue;  // metrics text, not JSON
      Result<Json> body = Json::parse(r.body);
      ASSERT_TRUE(body.is_ok()) << r.body;
      if (r.status == 200) {
        EXPECT_TRUE(body->get("error") == nullptr) << "a failure answered as a success: " << r.body;
        continue;
      }
      // The error envelope: one member, "error", a message.
      ASSERT_TRUE(body->is_object()) << r.body;
      EXPECT_EQ(body->as_object()->size(), 1u) << r.body;
      const Json* message = body->get("error");
      ASSERT_TRUE(message != nullptr && message->as_string() != nullptr) << r.body;
      if (r.status == 500) {
        EXPECT_NE(message->as_string()->find(expected_text), std::string::npos) << r.body;
      }
    }
  }

  std::unique_ptr<EngineJsonApi> api_;
};

TEST_F(RouteStatusTest, HealthyDirectory) { check_routes(&RouteCase::healthy, ""); }

TEST_F(RouteStatusTest, SnapshotPinFails) {
  break_reader_pins();
  check_routes(&RouteCase::pin_failed, "reader pin failed");
}

TEST_F(RouteStatusTest, SegmentUnreadable) {
  damage_segment();
  check_routes(&RouteCase::segment_unreadable, "unreadable");
}

}  // namespace
}  // namespace zr
