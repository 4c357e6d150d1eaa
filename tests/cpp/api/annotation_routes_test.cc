// The annotation and dataset-link handlers over an in-memory store: paging
// limits and cursors at their edges, newest-first order with ties on the
// creation time, and writes the engine could not carry out.
#include <gtest/gtest.h>

#include "api/api_handlers.h"
#include "engine/coordinator.h"
#include "metadata/metadata_store.h"
#include "api/handlers/annotation_routes.h"

namespace zr {
namespace {

// MetadataAccess over a store without a file, with a clock the test sets.
class StoreAccess final : public MetadataAccess {
 public:
  // The store keeps nothing on disk and reads its time from `now` on each call, so setting `now`
  // before a create fixes that record's creation time.
  StoreAccess() : store_(std::nullopt, [this] { return now; }) {}

  // Reads go straight to the store and never check `abort_writes`, so listings keep working while
  // writes are being aborted.
  MetadataPage<TraceAnnotation> annotations_newest_first(const TraceAnnotationFilter& f, uint64_t cursor,
                                                         uint64_t limit) override {
    return store_.annotations_newest_first(f, cursor, limit);
  }
  Result<TraceAnnotation> add_annotation(const AnnotationInput& in, std::optional<uint64_t> tenant) override {
    // Each write override checks `abort_writes` before the store is touched, so an aborted call
    // leaves the store unchanged.
    if (abort_writes) return AbortError::make("write", "held elsewhere");
    return store_.add_annotation(in, tenant);
  }
  Result<std::optional<TraceAnnotation>> update_annotation(uint64_t id, std::optional<uint64_t> tenant,
                                                           const AnnotationPatch& patch) override {
    if (abort_writes) return AbortError::make("write", "held elsewhere");
    return store_.update_annotation(id, tenant, patch);
  }
  MetadataPage<DatasetAssociation> dataset_associations_newest_first(const DatasetAssociationFilter& f,
                                                                     uint64_t cursor, uint64_t limit) override {
    return store_.dataset_associations_newest_first(f, cursor, limit);
  }
  Result<DatasetAssociation> add_dataset_association(const DatasetAssociationInput& in,
                                                     std::optional<uint64_t> tenant) override {
    if (abort_writes) return AbortError::make("write", "held elsewhere");
    return store_.add_dataset_association(in, tenant);
  }

  // Starts at 1000, so the first test's 600 creates get the distinct times 1001 to 1600.
  uint64_t now = 1000;
  bool abort_writes = false;

 private:
  MetadataStore store_;
};

// Keeps the body from the last `],"count"`, which closes the items array, so each case compares
// only the paging members and not the items.
std::string page_tail(const std::string& body) { return body.substr(body.rfind("],\"count\"")); }

TEST(AnnotationRoutes, PagingLimitsAndCursorsAtTheirEdges) {
  StoreAccess m;
  // 600 records give room for the default limit of 50, the cap of 500 and cursors past the end.
  for (int i = 0; i < 600; ++i) {
    ++m.now;
    ASSERT_EQ(create_annotation_json(m, R"({"trace_id":1,"label":"x"})", std::nullopt).status, 200);
  }
  // Default limit 50; 900 is cut to 500; cursor 500 leaves 100 with no next cursor; limit 0 is
  // raised to 1, and offset 599 reaches the last record; `%2B3` reads as +3, so cursor 2 plus 3
  // rows gives next cursor 5; cursor 2^64-1 yields an empty page without wrapping; 2^64 does not
  // parse and acts like an empty query.
  struct Case {
    const char* query;
    const char* tail;
  } cases[] = {
      {"", R"(],"count":600,"total":600,"pageCount":50,"nextCursor":50,"metadataIndex":"sidecar"})"},
      {"limit=900", R"(],"count":600,"total":600,"pageCount":500,"nextCursor":500,"metadataIndex":"sidecar"})"},
      {"limit=500&cursor=500", R"(],"count":600,"total":600,"pageCount":100,"nextCursor":null,"metadataIndex":"sidecar"})"},
      {"limit=0&offset=599", R"(],"count":600,"total":600,"pageCount":1,"nextCursor":null,"metadataIndex":"sidecar"})"},
      {"limit=%2B3&cursor=%2B2", R"(],"count":600,"total":600,"pageCount":3,"nextCursor":5,"metadataIndex":"sidecar"})"},
      {"cursor=18446744073709551615&limit=500",
       R"(],"count":600,"total":600,"pageCount":0,"nextCursor":null,"metadataIndex":"sidecar"})"},
      {"cursor=18446744073709551616", R"(],"count":600,"total":600,"pageCount":50,"nextCursor":50,"metadataIndex":"sidecar"})"},
  };
  for (const Case& c : cases) {
    RouteResponse r = annotations_json(m, c.query, std::nullopt);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(page_tail(r.body), c.tail) << c.query;
  }
  // Newest first: the page after cursor 2 starts with the 598th record.
  EXPECT_EQ(annotations_json(m, "limit=1&cursor=2", std::nullopt).body.find(R"({"items":[{"annotationId":"598",)"), 0u);
}

TEST(AnnotationRoutes, NewestFirstWithTiesOnCreationTimeBrokenByHigherId) {
  StoreAccess m;
  // Ids 1 to 5 get the times 50, 70, 70, 60, 70. Newest first with ties to the higher id gives 5,
  // 3, 2 (time 70), then 4 (60), then 1 (50): "53241".
  for (uint64_t t : {50, 70, 70, 60, 70}) {  // ids 1..5
    m.now = t;
    ASSERT_EQ(create_annotation_json(m, R"({"trace_id":1,"label":"x"})", std::nullopt).status, 200);
    ASSERT_EQ(create_dataset_association_json(m, R"({"dataset":"d","item_id":"i","trace_id":1})", std::nullopt)
                  .status,
              200);
  }
  // Collects the one character after each id key, which is the whole id, because every id here is
  // a single digit.
  auto order = [](const std::string& body, const std::string& key) {
    std::string out;
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
      out.push_back(body[at + key.size()]);
    }
    return out;
  };
  EXPECT_EQ(order(annotations_json(m, "", std::nullopt).body, "\"annotationId\":\""), "53241");
  EXPECT_EQ(order(dataset_associations_json(m, "", std::nullopt).body, "\"associationId\":\""), "53241");
  // A change does not move a record: the order is by creation time.
  m.now = 99;
  // At time 99 this change is newer than every creation, so ordering by change time would move id
  // 1 to the front.
  ASSERT_EQ(update_annotation_json(m, "1", R"({"label":"y"})", std::nullopt).status, 200);
  EXPECT_EQ(order(annotations_json(m, "", std::nullopt).body, "\"annotationId\":\""), "53241");
}

TEST(AnnotationRoutes, WritesTheEngineCouldNotCarryOutAreAbortedCalls) {
  StoreAccess m;
  // Created before writes abort, so the update and delete below name an existing id 1.
  ASSERT_EQ(create_annotation_json(m, R"({"trace_id":1,"label":"x"})", std::nullopt).status, 200);
  m.abort_writes = true;
  for (RouteResponse r : {create_annotation_json(m, R"({"trace_id":1,"label":"x"})", std::nullopt),
                          update_annotation_json(m, "1", "{}", std::nullopt),
                          delete_annotation_json(m, "1", "", std::nullopt),
                          create_dataset_association_json(m, R"({"dataset":"d","item_id":"i","trace_id":1})",
                                                          std::nullopt)}) {
    EXPECT_TRUE(r.aborted);
    // The body joins a fixed prefix with the detail "held elsewhere" given to `AbortError::make`.
    EXPECT_EQ(r.body, "Zarnith write process lock failed: held elsewhere");
  }
  // Bad input is still answered before the engine is asked.
  EXPECT_EQ(create_annotation_json(m, "{}", std::nullopt).body, R"({"error":"missing trace_id"})");
  // "x" is refused as an id instead of being hashed, so annotation ids must be numeric.
  EXPECT_EQ(update_annotation_json(m, "x", "{}", std::nullopt).body, R"({"error":"invalid annotation_id"})");
}

}  // namespace
}  // namespace zr
