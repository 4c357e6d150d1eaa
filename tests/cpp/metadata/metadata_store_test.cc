// The live metadata lists: defaults of new records, patches, filtered
// listings, retention records, reloading what another store or process wrote,
// and keeping a change whose save failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "util/file_util.h"
#include "metadata/metadata_file.h"
#include "metadata/metadata_store.h"
#include "process_lock/process_lock.h"
#include "tests/cpp/process_lock/test_util.h"

namespace zr {
namespace {

using V = std::vector<uint64_t>;
using testing::fork_child;
using testing::Pipe;
using testing::ScratchDir;
using testing::wait_child;

// Collects ids in the order the listing returned them, so each expectation checks ordering as well
// as membership.
std::vector<uint64_t> ids_of(const std::vector<TraceAnnotation>& v) {
  std::vector<uint64_t> out;
  for (const auto& a : v) out.push_back(a.annotation_id);
  return out;
}

// Builds the smallest annotation input, with only trace and label set. Every other member keeps
// its default, so each test sets only what it checks.
AnnotationInput input(uint64_t trace, std::string label) {
  AnnotationInput in;
  in.trace_id = trace;
  in.label = std::move(label);
  return in;
}

// Each test gets a fresh scratch directory and metadata path. ticks_ starts at 1000 and is shared
// by every store the fixture opens, so readings stay strictly increasing even across several
// stores in one test.
class MetadataStoreTest : public ::testing::Test {
 protected:
  // A clock that ticks by one on every reading.
  MetadataStore::Clock clock() {
    // The lambda captures this, so a store using this clock must not outlive the fixture.
    return [this] { return ++ticks_; };
  }
  // Each call opens a separate store on the same file. Tests use this to compare what a reopened
  // store loads against the live one.
  std::unique_ptr<MetadataStore> open() { return std::make_unique<MetadataStore>(path_, clock()); }
  // Reads the file directly, without any store, so assertions see exactly what the last successful
  // save wrote; nullopt when the file is missing or cannot be loaded.
  std::optional<MetadataState> on_disk() const { return metadata_file::load(path_); }

  ScratchDir dir_;
  std::string path_ = dir_.path() + "/metadata.dat";
  std::atomic<uint64_t> ticks_{1000};
};

// Opening with no file at all, and then with a file of plain text, must both give an empty state
// rather than an error.
TEST_F(MetadataStoreTest, MissingOrDamagedFileOpensFresh) {
  EXPECT_EQ(open()->snapshot(), MetadataState{});
  std::ofstream(path_) << "not a metadata file at all";
  auto store = open();
  EXPECT_EQ(store->snapshot(), MetadataState{});
  EXPECT_TRUE(store->annotations({}).empty());
  // The damaged file is replaced by the first save.
  ASSERT_TRUE(store->add_annotation(input(1, "x"), std::nullopt).is_ok());
  // The file loads again only because the save overwrote the text.
  ASSERT_TRUE(on_disk().has_value());
  EXPECT_EQ(on_disk()->annotations.size(), 1u);
}

TEST_F(MetadataStoreTest, NewAnnotationsTakeDefaultsAndAreSaved) {
  auto store = open();
  // Each case gives the optional span, target and status, and the target and status expected once
  // defaults apply. With a span and no target, the target becomes span; with no span, it becomes
  // trace. Explicit values win even when a span is given, and status defaults to active.
  struct Case {
    std::optional<uint64_t> span;
    std::optional<AnnotationTarget> target;
    std::optional<AnnotationStatus> status;
    AnnotationTarget want_target;
    AnnotationStatus want_status;
  } cases[] = {
      {5, std::nullopt, std::nullopt, AnnotationTarget::span, AnnotationStatus::active},
      {std::nullopt, std::nullopt, std::nullopt, AnnotationTarget::trace, AnnotationStatus::active},
      {5, AnnotationTarget::trace, AnnotationStatus::resolved, AnnotationTarget::trace, AnnotationStatus::resolved},
  };
  // A fresh store numbers records from 1 and adds one per record.
  uint64_t want_id = 1;
  for (const auto& c : cases) {
    AnnotationInput in = input(9, "label");
    in.span_id = c.span;
    in.target = c.target;
    in.status = c.status;
    // The value keeps its quotes; the record must store attrs exactly as given.
    in.attrs = {{"k", "\"v\""}};
    // The tenant is passed apart from the input and must land on the record.
    TraceAnnotation r = store->add_annotation(in, 4).value();
    EXPECT_EQ(r.annotation_id, want_id++);
    EXPECT_EQ(r.target, c.want_target);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.tenant_id, 4u);
    // A new record's creation and update times come from the same clock reading.
    EXPECT_EQ(r.created_at_ns, r.updated_at_ns);
    EXPECT_EQ(r.attrs, in.attrs);
  }
  const MetadataState s = store->snapshot();
  // next_annotation_id is the id the next add will take: three adds from 1 leave 4.
  EXPECT_EQ(s.next_annotation_id, 4u);
  // The file equals the snapshot, so every add was saved and not only held in memory.
  EXPECT_EQ(on_disk(), s);
  EXPECT_EQ(open()->snapshot(), s);  // a reopened store sees the same
}

TEST_F(MetadataStoreTest, PatchesSetClearOrKeepEachMember) {
  auto store = open();
  AnnotationInput in = input(1, "first");
  in.score = 3;
  in.reason = "r";
  in.source = "s";
  in.reviewer = "v";
  in.attrs = {{"a", "1"}, {"b", "1"}};
  // The original gives every optional member a value, so the patch below can show clearing,
  // replacing and keeping side by side.
  const TraceAnnotation orig = store->add_annotation(in, std::nullopt).value();

  // An empty patch changes nothing but the update time.
  auto same = store->update_annotation(orig.annotation_id, std::nullopt, {}).value();
  ASSERT_TRUE(same.has_value());
  // Even an empty patch takes a new clock reading, so updated_at grows while every other member
  // stays equal to the original.
  EXPECT_GT(same->updated_at_ns, orig.updated_at_ns);
  TraceAnnotation expect = orig;
  expect.updated_at_ns = same->updated_at_ns;
  EXPECT_EQ(*same, expect);

  // Score and reason are set with an inner optional: an empty inner value clears the member and a
  // filled one replaces it. Members the patch leaves unset, here source and reviewer, keep their
  // values.
  AnnotationPatch p;
  p.label = "second";
  p.score = std::optional<uint32_t>();  // clear
  p.reason = std::optional<std::string>("new reason");
  p.status = AnnotationStatus::rejected;
  auto changed = store->update_annotation(orig.annotation_id, std::nullopt, p).value();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->label, "second");
  EXPECT_EQ(changed->score, std::nullopt);
  EXPECT_EQ(changed->reason, "new reason");
  EXPECT_EQ(changed->source, "s");      // kept
  EXPECT_EQ(changed->reviewer, "v");    // kept
  EXPECT_EQ(changed->status, AnnotationStatus::rejected);
  // Updates never move the creation time.
  EXPECT_EQ(changed->created_at_ns, orig.created_at_ns);
  // The patched record was saved and is still first in the file.
  EXPECT_EQ(on_disk()->annotations[0], *changed);
}

// Merge writes the patch keys over the existing ones and adds new keys. Replace makes attrs
// exactly the patch. An empty merge therefore keeps both keys, while an empty replace clears them
// all.
TEST_F(MetadataStoreTest, AttributePatchesMergeOrReplace) {
  struct Case {
    bool replace;
    StringMap patch;
    StringMap want;
  } cases[] = {
      {false, {{"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
      {true, {{"b", "2"}}, {{"b", "2"}}},
      {false, {}, {{"a", "1"}, {"b", "1"}}},
      {true, {}, {}},
      {false, {{"c", "3"}}, {{"a", "1"}, {"b", "1"}, {"c", "3"}}},
  };
  for (const auto& c : cases) {
    // A store without a path keeps its state in memory only, so each case starts from id 1 with
    // attrs a and b.
    MetadataStore store(std::nullopt);
    AnnotationInput in = input(1, "x");
    in.attrs = {{"a", "1"}, {"b", "1"}};
    const uint64_t id = store.add_annotation(in, std::nullopt)->annotation_id;
    AnnotationPatch p;
    p.attrs = c.patch;
    p.replace_attrs = c.replace;
    EXPECT_EQ(store.update_annotation(id, std::nullopt, p).value()->attrs, c.want);
  }
}

// An update matches only when both the id and the tenant match. An untenanted record matches only
// a nullopt tenant, and a tenanted record only its own tenant.
TEST_F(MetadataStoreTest, UpdatesAreScopedByIdAndTenant) {
  auto store = open();
  const uint64_t mine = store->add_annotation(input(1, "mine"), 1)->annotation_id;
  const uint64_t untenanted = store->add_annotation(input(1, "none"), std::nullopt)->annotation_id;
  AnnotationPatch p;
  p.label = "changed";
  // Each miss returns ok holding no record, not an error.
  EXPECT_FALSE(store->update_annotation(mine, 2, p)->has_value());
  EXPECT_FALSE(store->update_annotation(untenanted, 1, p)->has_value());
  EXPECT_FALSE(store->update_annotation(99, std::nullopt, p)->has_value());
  // The misses saved nothing, so the first record on disk still has its old label.
  EXPECT_EQ(on_disk()->annotations[0].label, "mine");
  EXPECT_EQ(store->update_annotation(mine, 1, p).value()->label, "changed");
  // With the matching tenant, or no tenant for the untenanted record, the same patch applies.
  EXPECT_EQ(store->update_annotation(untenanted, std::nullopt, p).value()->label, "changed");
}

TEST_F(MetadataStoreTest, SoftDeletedAnnotationsAreHiddenButKept) {
  auto store = open();
  const uint64_t a = store->add_annotation(input(1, "keep"), std::nullopt)->annotation_id;
  const uint64_t b = store->add_annotation(input(1, "drop"), std::nullopt)->annotation_id;
  AnnotationPatch del;
  del.status = AnnotationStatus::deleted;
  ASSERT_TRUE(store->update_annotation(b, std::nullopt, del)->has_value());

  // A default filter leaves deleted records out.
  EXPECT_EQ(ids_of(store->annotations({})), (V{a}));
  TraceAnnotationFilter all;
  all.include_deleted = true;
  EXPECT_EQ(ids_of(store->annotations(all)), (V{a, b}));
  TraceAnnotationFilter only_deleted;
  only_deleted.status = AnnotationStatus::deleted;
  EXPECT_TRUE(store->annotations(only_deleted).empty());  // deleted stays hidden without include_deleted
  only_deleted.include_deleted = true;
  EXPECT_EQ(ids_of(store->annotations(only_deleted)), (V{b}));
  // A soft delete changes only the status. The record stays in the file at its original position.
  ASSERT_EQ(on_disk()->annotations.size(), 2u);
  EXPECT_EQ(on_disk()->annotations[1].status, AnnotationStatus::deleted);
}

TEST_F(MetadataStoreTest, ListingsApplyEveryFilterMemberExactly) {
  auto store = open();
  // Adds one record with the given members and returns its new id. The trailing comments below
  // give the id each call returns.
  auto add = [&](uint64_t trace, std::optional<uint64_t> span, std::string label, std::optional<std::string> source,
                 StringMap attrs, std::optional<uint64_t> tenant) {
    AnnotationInput in = input(trace, std::move(label));
    in.span_id = span;
    in.source = std::move(source);
    in.attrs = std::move(attrs);
    return store->add_annotation(in, tenant)->annotation_id;
  };
  add(10, std::nullopt, "good", "alice", {{"mode", "\"fast\""}}, 1);       // 1
  add(10, 100, "good", std::nullopt, {{"mode", "fast"}}, 1);               // 2
  add(11, std::nullopt, "Good", "alice", {{"mode", "\"slow\""}}, 1);       // 3
  add(10, std::nullopt, "good", "alice", {}, std::nullopt);                // 4
  using F = TraceAnnotationFilter;
  // Builds a filter by applying one setter lambda to a default filter.
  auto f = [](auto&& set) {
    F x;
    set(x);
    return x;
  };
  // Expectations are in id order. The capitalised "Good" (id 3) never matches "good". Only record
  // 2 has a span and no explicit target, so the span target finds only it. The source case sets
  // trace 10 as well, which drops record 3. A filter value of "\"fast\"" matches both the quoted
  // and the unquoted stored value.
  struct Case {
    const char* what;
    F filter;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"all, by id", F{}, {1, 2, 3, 4}},
      {"tenant", f([](F& x) { x.tenant_id = 1; }), {1, 2, 3}},
      {"label is byte-exact", f([](F& x) { x.label = "good"; }), {1, 2, 4}},
      {"span", f([](F& x) { x.span_id = 100; }), {2}},
      {"target span", f([](F& x) { x.target = AnnotationTarget::span; }), {2}},
      {"source", f([](F& x) { x.source = "alice", x.trace_id = 10; }), {1, 4}},
      {"attr quoted or not", f([](F& x) { x.attrs = {{"mode", "\"fast\""}}; }), {1, 2}},
      {"attr other value", f([](F& x) { x.attrs = {{"mode", "medium"}}; }), {}},
      {"status", f([](F& x) { x.status = AnnotationStatus::active; }), {1, 2, 3, 4}},
  };
  // The case name is printed on failure to show which filter member failed.
  for (const auto& c : cases) EXPECT_EQ(ids_of(store->annotations(c.filter)), c.ids) << c.what;

  // After a label change the index finds the record under the new label only.
  AnnotationPatch p;
  p.label = "renamed";
  ASSERT_TRUE(store->update_annotation(1, std::nullopt, p).is_ok());
  EXPECT_EQ(ids_of(store->annotations(f([](F& x) { x.label = "renamed"; }))), (V{1}));
  // Record 1 must leave the old label's list, so a relabel moves the index entry instead of adding
  // a second one.
  EXPECT_EQ(ids_of(store->annotations(f([](F& x) { x.label = "good"; }))), (V{2, 4}));
}

// The file is written directly with ids out of order and 2 twice. Listings come back sorted by id,
// and both copies of 2 are kept.
TEST_F(MetadataStoreTest, ListingsAreSortedEvenWhenTheFileIsNot) {
  MetadataState s;
  for (uint64_t id : {5, 2, 9, 2}) {
    TraceAnnotation a;
    a.annotation_id = id;
    // Only id 9 is on trace 1; the others share trace 7.
    a.trace_id = id == 9 ? 1 : 7;
    a.label = "l";
    s.annotations.push_back(a);
  }
  // The saved counter is above every stored id, so the next add takes 10.
  s.next_annotation_id = 10;
  ASSERT_TRUE(metadata_file::save(path_, s).is_ok());
  auto store = open();
  EXPECT_EQ(ids_of(store->annotations({})), (V{2, 2, 5, 9}));
  TraceAnnotationFilter by_trace;
  by_trace.trace_id = 1;
  EXPECT_EQ(ids_of(store->annotations(by_trace)), (V{9}));
  EXPECT_EQ(store->add_annotation(input(1, "n"), std::nullopt)->annotation_id, 10u);
  // The new record on trace 1 follows 9, so per-trace listings stay in id order after adds.
  EXPECT_EQ(ids_of(store->annotations(by_trace)), (V{9, 10}));
}

TEST_F(MetadataStoreTest, DatasetLinksAreStoredAsGivenAndFiltered) {
  auto store = open();
  DatasetAssociationInput in;
  in.dataset_id = "ds";
  in.item_id = "i1";
  in.trace_id = 10;
  in.eval_run_id = "run";
  in.split = "train";
  in.score = 7;
  // The input sets dataset, item, trace, run, split and score, all stored as given.
  const DatasetAssociation first = store->add_dataset_association(in, 3).value();
  const DatasetAssociation twin = store->add_dataset_association(in, 3).value();  // no duplicate check
  // The third link differs by item, has no split, gains a label and has no tenant.
  in.item_id = "i2";
  in.split.reset();
  in.label = "gold";
  const DatasetAssociation other = store->add_dataset_association(in, std::nullopt).value();
  EXPECT_EQ(first.association_id, 1u);
  EXPECT_EQ(twin.association_id, 2u);
  EXPECT_EQ(first.tenant_id, 3u);
  EXPECT_EQ(first.score, 7u);
  // The creation time comes from the fixture clock, which starts above 1000 and so is never zero.
  EXPECT_GT(first.created_at_ns, 0u);

  // Builds a filter with one setter, lists the links and returns their ids in listing order.
  auto ids = [&](auto set) {
    DatasetAssociationFilter f;
    set(f);
    std::vector<uint64_t> out;
    for (const auto& d : store->dataset_associations(f)) out.push_back(d.association_id);
    return out;
  };
  EXPECT_EQ(ids([](auto&) {}), (V{1, 2, 3}));
  EXPECT_EQ(ids([](auto& f) { f.tenant_id = 3; }), (V{1, 2}));
  EXPECT_EQ(ids([](auto& f) { f.item_id = "i2"; }), (V{3}));
  EXPECT_EQ(ids([](auto& f) { f.split = "train"; }), (V{1, 2}));
  EXPECT_EQ(ids([](auto& f) { f.label = "gold"; }), (V{3}));
  EXPECT_EQ(ids([](auto& f) { f.dataset_id = "ds"; f.eval_run_id = "run"; }), (V{1, 2, 3}));
  // No link here was given a span, so filtering on a span matches none.
  EXPECT_EQ(ids([](auto& f) { f.span_id = 1; }), (V{}));
  // counts() counts distinct dataset ids (only "ds") apart from the links themselves (three).
  EXPECT_EQ(store->counts().datasets, 1u);
  EXPECT_EQ(store->counts().dataset_associations, 3u);
  // The last link on disk equals the record add returned.
  EXPECT_EQ(on_disk()->dataset_associations.back(), other);
}

TEST_F(MetadataStoreTest, RetentionPoliciesAndAudits) {
  auto store = open();
  RetentionPolicyInput pin;
  pin.name = "nightly";
  // One hour in nanoseconds.
  pin.interval_ns = 3'600'000'000'000;
  pin.query = "{\"olderThanNs\":1000}";
  pin.next_run_at_ns = 50;
  const RetentionPolicy p1 = store->add_retention_policy(pin, 1).value();
  pin.name = "huge";
  // The largest interval checks that next-run arithmetic saturates instead of wrapping. This
  // policy is also disabled and untenanted.
  pin.interval_ns = UINT64_MAX;
  pin.enabled = false;
  const RetentionPolicy p2 = store->add_retention_policy(pin, std::nullopt).value();
  EXPECT_EQ(p1.policy_id, 1u);
  EXPECT_EQ(p2.policy_id, 2u);
  // A new policy has never run, and its next run is the time it was given.
  EXPECT_EQ(p1.last_run_at_ns, std::nullopt);
  EXPECT_EQ(p1.next_run_at_ns, 50u);
  EXPECT_EQ(p1.created_at_ns, p1.updated_at_ns);

  EXPECT_FALSE(store->mark_retention_policy_ran(1, 2, 100).value());  // other tenant
  // An unknown id gives ok-false rather than an error.
  EXPECT_FALSE(store->mark_retention_policy_ran(7, std::nullopt, 100).value());
  // Marking a run sets last_run to the given time and next_run to that time plus the interval.
  ASSERT_TRUE(store->mark_retention_policy_ran(1, 1, 100).value());
  ASSERT_TRUE(store->mark_retention_policy_ran(2, std::nullopt, 100).value());
  auto policies = store->retention_policies({});
  ASSERT_EQ(policies.size(), 2u);
  EXPECT_EQ(policies[0].last_run_at_ns, 100u);
  // 100 + 3'600'000'000'000 = 3'600'000'000'100.
  EXPECT_EQ(policies[0].next_run_at_ns, 100u + 3'600'000'000'000u);
  EXPECT_GT(policies[0].updated_at_ns, p1.updated_at_ns);
  EXPECT_EQ(policies[1].next_run_at_ns, UINT64_MAX);  // saturates
  // Both marked runs were saved exactly as listed.
  EXPECT_EQ(on_disk()->retention_policies, policies);

  // Same pattern as the link helper: apply one setter to a policy filter and return ids in listing
  // order.
  auto policy_ids = [&](auto set) {
    RetentionPolicyFilter f;
    set(f);
    std::vector<uint64_t> out;
    for (const auto& p : store->retention_policies(f)) out.push_back(p.policy_id);
    return out;
  };
  EXPECT_EQ(policy_ids([](auto& f) { f.tenant_id = 1; }), (V{1}));
  EXPECT_EQ(policy_ids([](auto& f) { f.policy_id = 9; }), (V{}));
  EXPECT_EQ(policy_ids([](auto& f) { f.name = "huge"; }), (V{2}));
  // Only policy 1 is enabled, since policy 2 was added with enabled set to false.
  EXPECT_EQ(policy_ids([](auto& f) { f.enabled = true; }), (V{1}));

  // The store assigns the audit id and creation time itself and ignores these two input values.
  RetentionAuditRecord fields;
  fields.audit_id = 99;        // replaced
  fields.created_at_ns = 1;    // replaced
  fields.source = "cron";
  fields.deleted_trace_ids = {4, 5};
  const RetentionAuditRecord a1 = store->add_retention_audit(fields, 1).value();
  // The second audit differs from the first only by having no source.
  fields.source.reset();
  const RetentionAuditRecord a2 = store->add_retention_audit(fields, 1).value();
  EXPECT_EQ(a1.audit_id, 1u);
  EXPECT_EQ(a2.audit_id, 2u);
  EXPECT_EQ(a1.tenant_id, 1u);
  // Each audit takes its own clock reading, so the second is strictly later.
  EXPECT_LT(a1.created_at_ns, a2.created_at_ns);
  auto audit_ids = [&](auto set) {
    RetentionAuditFilter f;
    set(f);
    std::vector<uint64_t> out;
    for (const auto& a : store->retention_audits(f)) out.push_back(a.audit_id);
    return out;
  };
  EXPECT_EQ(audit_ids([](auto&) {}), (V{1, 2}));
  EXPECT_EQ(audit_ids([&](auto& f) { f.source = "cron"; }), (V{1}));
  EXPECT_EQ(audit_ids([&](auto& f) { f.audit_id = 2; }), (V{2}));
  EXPECT_EQ(audit_ids([&](auto& f) { f.audit_id = 3; }), (V{}));
  EXPECT_EQ(audit_ids([&](auto& f) { f.tenant_id = 2; }), (V{}));
  // Both time bounds are inclusive. after = a2's time keeps a2, before = a1's time keeps a1, and
  // the two bounds together keep both.
  EXPECT_EQ(audit_ids([&](auto& f) { f.created_after_ns = a2.created_at_ns; }), (V{2}));
  EXPECT_EQ(audit_ids([&](auto& f) { f.created_before_ns = a1.created_at_ns; }), (V{1}));
  EXPECT_EQ(audit_ids([&](auto& f) {
              f.created_after_ns = a1.created_at_ns;
              f.created_before_ns = a2.created_at_ns;
            }),
            (V{1, 2}));
  EXPECT_EQ(on_disk()->retention_audits.size(), 2u);
}

// A counter loaded at UINT64_MAX hands out UINT64_MAX again and stays there instead of wrapping to
// 0, so two records then share that id.
TEST_F(MetadataStoreTest, CountersStayAtTheLargestIdOnceThere) {
  MetadataState s;
  s.next_annotation_id = UINT64_MAX;
  ASSERT_TRUE(metadata_file::save(path_, s).is_ok());
  auto store = open();
  EXPECT_EQ(store->add_annotation(input(1, "a"), std::nullopt)->annotation_id, UINT64_MAX);
  EXPECT_EQ(store->add_annotation(input(1, "b"), std::nullopt)->annotation_id, UINT64_MAX);
  EXPECT_EQ(store->snapshot().next_annotation_id, UINT64_MAX);
}

TEST_F(MetadataStoreTest, RefreshAdoptsWhatAnotherWriterSaved) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a->add_annotation(input(1, "from a"), std::nullopt).is_ok());
  EXPECT_FALSE(a->refresh_from_disk());  // its own save: nothing new
  // b loaded the file before a's save, so its refresh finds new content and takes a's counter.
  ASSERT_TRUE(b->refresh_from_disk());
  // b's add continues from a's saved counter instead of reusing id 1.
  EXPECT_EQ(b->add_annotation(input(1, "from b"), std::nullopt)->annotation_id, 2u);
  ASSERT_TRUE(a->refresh_from_disk());
  EXPECT_EQ(ids_of(a->annotations({})), (V{1, 2}));
  TraceAnnotationFilter by_label;
  by_label.label = "from b";
  EXPECT_EQ(ids_of(a->annotations(by_label)), (V{2}));  // index rebuilt

  // A damaged file leaves memory as it is.
  std::ofstream(path_, std::ios::trunc) << "garbage";
  EXPECT_FALSE(a->refresh_from_disk());
  EXPECT_EQ(a->snapshot().annotations.size(), 2u);
  // A missing file also leaves memory untouched and reports no change.
  std::filesystem::remove(path_);
  EXPECT_FALSE(a->refresh_from_disk());
  EXPECT_EQ(a->snapshot().annotations.size(), 2u);
}

// A change whose save fails is reported and leaves nothing behind: memory,
// the id counter and the file stay as they were, and the next change that
// saves takes the id the failed one would have had.
TEST_F(MetadataStoreTest, ChangeWithFailedSaveIsReportedAndLeavesTheStoreAsItWas) {
  auto store = open();
  ASSERT_TRUE(store->add_annotation(input(1, "saved"), std::nullopt).is_ok());
  // A retention policy is saved too, so `before` covers more than one list.
  ASSERT_TRUE(store->add_retention_policy(RetentionPolicyInput{}, std::nullopt).is_ok());
  const MetadataState before = store->snapshot();
  // A directory where the save writes its temporary file makes every save fail until it is
  // removed.
  const std::string blocker = dir_.path() + "/metadata.tmp";
  std::filesystem::create_directory(blocker);

  AnnotationPatch relabel;
  relabel.label = "relabelled";
  DatasetAssociationInput link;
  link.dataset_id = "d";
  // Every kind of change is tried once, and each must report failure.
  EXPECT_FALSE(store->add_annotation(input(1, "unsaved"), std::nullopt).is_ok());
  EXPECT_FALSE(store->update_annotation(1, std::nullopt, relabel).is_ok());
  EXPECT_FALSE(store->add_dataset_association(link, std::nullopt).is_ok());
  EXPECT_FALSE(store->add_retention_policy(RetentionPolicyInput{}, std::nullopt).is_ok());
  EXPECT_FALSE(store->mark_retention_policy_ran(1, std::nullopt, 100).is_ok());
  EXPECT_FALSE(store->add_retention_audit(RetentionAuditRecord{}, std::nullopt).is_ok());
  // Memory, and with it the id counters, equals the state before the failed changes.
  EXPECT_EQ(store->snapshot(), before);
  EXPECT_EQ(on_disk(), before);
  TraceAnnotationFilter by_label;
  by_label.label = "relabelled";
  EXPECT_TRUE(store->annotations(by_label).empty());  // the index is untouched too
  // The file did not change, so a refresh finds nothing new.
  EXPECT_FALSE(store->refresh_from_disk());

  std::filesystem::remove(blocker);
  auto third = store->add_annotation(input(1, "third"), std::nullopt);
  ASSERT_TRUE(third.is_ok());
  // The failed add used no id, so this one takes 2.
  EXPECT_EQ(third->annotation_id, 2u);
  auto disk = on_disk();
  ASSERT_TRUE(disk.has_value());
  ASSERT_EQ(disk->annotations.size(), 2u);
  EXPECT_EQ(disk->annotations[1].label, "third");
  // One success after the failures moves the saved counter from 2 to 3.
  EXPECT_EQ(disk->next_annotation_id, 3u);
}

// The newest-first page equals the same slice of all matches sorted by
// creation time and id, for pages anywhere in the list, with creation times
// shared by many records and deleted records among them.
TEST_F(MetadataStoreTest, NewestFirstPagesAreSlicesOfTheFullOrder) {
  // The clock returns t, so the loop sets each record's creation time directly.
  uint64_t t = 0;
  MetadataStore store(std::nullopt, [&] { return t; });
  for (uint64_t i = 0; i < 300; ++i) {
    // 7919 leaves remainder 1 when divided by 37, so t equals i % 37. Times climb from 0 to 36 and
    // start again, so each time is shared by 8 or 9 records.
    t = (i * 7919) % 37;  // times repeat and go back and forth
    // The trace cycles through 0 to 3, and the label is "b" when i is a multiple of 3 and "a"
    // otherwise.
    ASSERT_TRUE(store.add_annotation(input(i % 4, i % 3 ? "a" : "b"), std::nullopt).is_ok());
    // Record i gets id i + 1, so this deletes ids 1, 11, 21 and so on right after adding them.
    if (i % 10 == 0) {
      AnnotationPatch del;
      del.status = AnnotationStatus::deleted;
      ASSERT_TRUE(store.update_annotation(i + 1, std::nullopt, del).is_ok());
    }
  }
  TraceAnnotationFilter by_label;
  by_label.label = "a";
  TraceAnnotationFilter with_deleted;
  with_deleted.include_deleted = true;
  for (const TraceAnnotationFilter& f : {TraceAnnotationFilter{}, by_label, with_deleted}) {
    std::vector<TraceAnnotation> all = store.annotations(f);
    // The reference order puts the newer creation time first, and the larger id first among equal
    // times.
    std::stable_sort(all.begin(), all.end(), [](const TraceAnnotation& a, const TraceAnnotation& b) {
      return a.created_at_ns != b.created_at_ns ? a.created_at_ns > b.created_at_ns
                                                : a.annotation_id > b.annotation_id;
    });
    // Cursor 1000 and limit 500 run past the end and must give short or empty pages, while total
    // still counts every match.
    for (uint64_t cursor : {0, 1, 49, 100, 199, 260, 270, 1000}) {
      for (uint64_t limit : {1, 7, 50, 500}) {
        auto page = store.annotations_newest_first(f, cursor, limit);
        EXPECT_EQ(page.total, all.size());
        std::vector<TraceAnnotation> want;
        for (uint64_t k = cursor; k < all.size() && k < cursor + limit; ++k) want.push_back(all[k]);
        ASSERT_EQ(page.items, want) << cursor << " " << limit;
      }
    }
    // A limit of UINT64_MAX must return every match after the first five, even though cursor plus
    // limit exceeds the uint64 range.
    auto last = store.annotations_newest_first(f, 5, UINT64_MAX);
    EXPECT_EQ(last.items.size(), all.size() - 5);
  }
}

// With no path, persist succeeds, refresh never reports a change, and no file appears at the
// fixture path.
TEST_F(MetadataStoreTest, WithoutAPathEverythingStaysInMemory) {
  MetadataStore store(std::nullopt);
  EXPECT_EQ(store.add_annotation(input(1, "x"), std::nullopt)->annotation_id, 1u);
  EXPECT_TRUE(store.persist().is_ok());
  EXPECT_FALSE(store.refresh_from_disk());
  EXPECT_EQ(store.annotations({}).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// Two processes each add an annotation to one directory under the "write"
// process lock, reloading first: they get consecutive ids and the file ends
// up with both records.
TEST_F(MetadataStoreTest, TwoProcessesAddConsecutiveIds) {
  // The seed record takes id 1, so the two writers must get 2 and 3.
  ASSERT_TRUE(open()->add_annotation(input(1, "seed"), std::nullopt).is_ok());
  // Each side opens its own lock manager and store, and opens the store before taking the lock.
  // Without the refresh it would keep a state missing the other side's record and reuse its id. It
  // returns the new id, or 100 if the lock fails.
  auto add_under_lock = [&](const std::string& label) -> int {
    ProcessLockManager locks(dir_.path());
    MetadataStore store(path_);
    auto guard = locks.acquire("write");
    if (!guard.is_ok()) return 100;
    store.refresh_from_disk();
    const uint64_t id = store.add_annotation(input(2, label), std::nullopt)->annotation_id;
    return static_cast<int>(id);
  };
  Pipe start;
  // The child waits for the pipe signal so both sides start together. It returns 101 if the wait
  // fails, and its exit status carries its id.
  pid_t child = fork_child([&] { return start.wait() ? add_under_lock("child") : 101; });
  start.send();
  const int parent_id = add_under_lock("parent");
  const int child_id = wait_child(child);
  // Which side wins is not fixed; only the pair 2 and 3 is.
  EXPECT_EQ(std::min(parent_id, child_id), 2);
  EXPECT_EQ(std::max(parent_id, child_id), 3);

  auto disk = on_disk();
  ASSERT_TRUE(disk.has_value());
  ASSERT_EQ(disk->annotations.size(), 3u);
  EXPECT_EQ(disk->next_annotation_id, 4u);
  for (const auto& a : disk->annotations) {
    // Each record on disk carries the id its writer reported, and the seed keeps 1.
    const int want = a.label == "child" ? child_id : a.label == "parent" ? parent_id : 1;
    EXPECT_EQ(a.annotation_id, static_cast<uint64_t>(want)) << a.label;
  }
  // A freshly opened store lists all three in id order.
  EXPECT_EQ(ids_of(open()->annotations({})), (V{1, 2, 3}));
}

}  // namespace
}  // namespace zr
