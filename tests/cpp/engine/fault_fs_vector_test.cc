// The engine's vector files and segment stamps on the fault-injecting file
// system: an embedding whose append fails is answered 500 and never
// answers a search, while the span's earlier vector keeps answering; the
// modification-time stamp of a written segment goes through the seam, and a
// refused stamp costs nothing but a later re-check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "api/api_handlers.h"
#include "api/engine_json_api.h"
#include "engine/coordinator.h"
#include "engine_test_util.h"
#include "json/json.h"
#include "tests/cpp/util/fault_file_system.h"
#include "util/file_util.h"

namespace zr {
namespace {

using testing_util::FaultFileSystem;
using testing_util::FaultOp;
using testing_util::FaultRule;
using testing_util::open_with;
using testing_util::record;
using testing_util::TempDir;

std::string embeddings_body(const std::vector<std::pair<uint64_t, std::vector<float>>>& items) {
  std::string out = "[";
  for (const auto& [span, vector] : items) {
    if (out.size() > 1) out += ",";
    out += R"({"trace_id":"7","span_id":")" + std::to_string(span) + R"(","vector":[)";
    for (size_t i = 0; i < vector.size(); ++i) out += (i ? "," : "") + std::to_string(vector[i]);
    out += "]}";
  }
  return out + "]";
}

// The nearest span to `vector` and its score, as the search route answers.
std::optional<std::pair<uint64_t, double>> nearest(EngineJsonApi& api, const std::vector<float>& vector) {
  std::string body = R"({"vector":[)";
  for (size_t i = 0; i < vector.size(); ++i) body += (i ? "," : "") + std::to_string(vector[i]);
  body += R"(],"k":5})";
  const RouteResponse r = api.route_with_tenant("POST", "/v1/search", body, std::nullopt);
  EXPECT_EQ(r.status, 200) << r.body;
  Result<Json> json = Json::parse(r.body);
  EXPECT_TRUE(json.is_ok()) << r.body;
  if (!json.is_ok() || !json->as_array() || json->as_array()->empty()) return std::nullopt;
  const Json& first = (*json->as_array())[0];
  const Json* span = first.get_non_null("span_id");
  const Json* score = first.get_non_null("score");
  if (!span || !score || !span->number_text() || !score->number_text()) return std::nullopt;
  return std::make_pair(std::stoull(std::string(*span->number_text())), std::stod(std::string(*score->number_text())));
}

struct Store {
  TempDir dir;
  FaultFileSystem fs;
  std::shared_ptr<WriteCoordinator> engine = open_with(dir, fs);
  std::unique_ptr<EngineJsonApi> api = make_engine_api(engine);

  void crash_and_reopen() {
    fs.crash();
    api.reset();
    engine.reset();
    fs.reboot();
    engine = open_with(dir, fs);
    api = make_engine_api(engine);
  }
};

TEST(FaultFsVector, FailedAppendAnswers500AndTheSpanKeepsItsEarlierVector) {
  struct Case {
    const char* name;
    FaultRule fault;
  } cases[] = {
      {"no space for the vector", {FaultOp::kWrite, "vecindex/vectors", "", 0, 1, ENOSPC, false}},
      {"the node record append fails", {FaultOp::kWrite, "vecindex/nodes", "", 0, 1, EIO, false}},
      {"a write linking the appended node fails", {FaultOp::kWrite, "vecindex/nodes", "", 1, 1, EIO, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    ASSERT_TRUE(s.engine);
    ASSERT_TRUE(s.engine->ingest({record(7, 1, 10), record(7, 2, 11), record(7, 3, 12)}).is_ok());
    const std::string first = embeddings_body({{1, {0, 0}}, {2, {10, 10}}});
    ASSERT_EQ(s.api->route_with_tenant("POST", "/v1/embeddings", first, std::nullopt).status, 200);

    const int rule = s.fs.add_fault(c.fault);
    const std::string change = embeddings_body({{1, {20, 20}}, {3, {-30, -30}}});
    const RouteResponse failed = s.api->route_with_tenant("POST", "/v1/embeddings", change, std::nullopt);
    EXPECT_EQ(s.fs.hits(rule), 1);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body.rfind(R"({"error":"embedding 0: )", 0), 0u) << failed.body;
    if (c.fault.error == ENOSPC) {
      EXPECT_NE(failed.body.find("No space left on device"), std::string::npos) << failed.body;
    }

    // Neither vector of the failed request answers; span 1's first one does.
    auto at_origin = nearest(*s.api, {0, 0});
    ASSERT_TRUE(at_origin);
    EXPECT_EQ(at_origin->first, 1u);
    EXPECT_EQ(at_origin->second, 0.0);
    auto at_new = nearest(*s.api, {20, 20});
    ASSERT_TRUE(at_new);
    EXPECT_EQ(at_new->first, 2u);  // span 2 at (10, 10), not span 1 at (20, 20)
    EXPECT_NE(nearest(*s.api, {-30, -30})->second, 0.0);

    // A retry goes through, and what it acknowledged survives a crash.
    ASSERT_EQ(s.api->route_with_tenant("POST", "/v1/embeddings", change, std::nullopt).status, 200);
    s.crash_and_reopen();
    ASSERT_TRUE(s.engine);
    EXPECT_EQ(nearest(*s.api, {20, 20}), std::make_pair(uint64_t{1}, 0.0));
    EXPECT_EQ(nearest(*s.api, {-30, -30}), std::make_pair(uint64_t{3}, 0.0));
    EXPECT_EQ(nearest(*s.api, {9, 9})->first, 2u);
  }
}

int64_t mtime_ns(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST(FaultFsVector, SegmentStampGoesThroughTheSeamAndARefusedStampIsHarmless) {
  struct Case {
    const char* name;
    bool refuse;
  } cases[] = {{"stamp accepted", false}, {"stamp refused", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    ASSERT_TRUE(s.engine);
    std::vector<WalRecord> batch;
    for (uint64_t span = 1; span <= 20; ++span) batch.push_back(record(7, span, static_cast<int64_t>(span)));
    ASSERT_TRUE(s.engine->ingest(std::move(batch)).is_ok());
    const int rule = s.fs.add_fault({FaultOp::kSetTime, "segments/seg-", "", 0, c.refuse ? -1 : 0, EIO, false});
    const int64_t before = static_cast<int64_t>(unix_now_ns());
    ASSERT_TRUE(s.engine->flush_memtable().is_ok());
    // The data file and its index are each stamped once, through the seam.
    if (c.refuse) EXPECT_EQ(s.fs.hits(rule), 2);
    const std::string data = s.dir.file("segments/seg-1.dat");
    ASSERT_TRUE(file_exists(data));
    // An accepted stamp lies well before the write; a refused one leaves
    // the time of the write itself.
    if (c.refuse) {
      EXPECT_GE(mtime_ns(data), before - 1'000'000'000);
    } else {
      EXPECT_LT(mtime_ns(data), before - 1'000'000'000);
    }
    s.crash_and_reopen();
    ASSERT_TRUE(s.engine);
    auto snap = s.engine->pin_snapshot();
    ASSERT_TRUE(snap.is_ok());
    auto spans = s.engine->spans().read_spans_query(**snap, SpanQuery{});
    ASSERT_TRUE(spans.is_ok()) << spans.message();
    EXPECT_EQ(spans->size(), 20u);
  }
}

}  // namespace
}  // namespace zr
