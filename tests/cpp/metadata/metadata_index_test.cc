// Candidate sets of the metadata index for every filter member, and the exact
// attribute test that decides on values written differently.
#include <gtest/gtest.h>

#include <algorithm>

#include "metadata/metadata_index.h"

namespace zr {
namespace {

// Sorts the ids so comparisons do not depend on the set's iteration order.
std::vector<uint64_t> sorted(const PostingSet& s) {
  std::vector<uint64_t> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TraceAnnotation ann(uint64_t id, std::optional<uint64_t> tenant, uint64_t trace, std::optional<uint64_t> span,
                    std::string label, std::optional<std::string> source, AnnotationStatus status, StringMap attrs) {
  TraceAnnotation a;
  a.annotation_id = id;
  a.tenant_id = tenant;
  // The target follows from whether a span is given.
  a.target = span ? AnnotationTarget::span : AnnotationTarget::trace;
  a.trace_id = trace;
  a.span_id = span;
  a.label = std::move(label);
  a.source = std::move(source);
  a.status = status;
  a.attrs = std::move(attrs);
  return a;
}

class MetadataIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Annotation 2 is the only deleted one and the only one with a span; annotation 4 has no
    // tenant and stores mode without quotes.
    annotations_ = {
        ann(1, 1, 10, std::nullopt, "good", "alice", AnnotationStatus::active, {{"mode", "\"fast\""}}),
        ann(2, 1, 10, 100, "bad", std::nullopt, AnnotationStatus::deleted, {{"mode", "\"slow\""}, {"n", "5"}}),
        ann(3, 2, 11, std::nullopt, "good", "bob", AnnotationStatus::resolved, {}),
        ann(4, std::nullopt, 10, std::nullopt, "good", std::nullopt, AnnotationStatus::active, {{"mode", "fast"}}),
    };
    auto link = [](uint64_t id, std::optional<uint64_t> tenant, std::string ds, std::string item, uint64_t trace,
                   std::optional<std::string> run, std::optional<std::string> split) {
      DatasetAssociation d;
      d.association_id = id;
      d.tenant_id = tenant;
      d.dataset_id = std::move(ds);
      d.item_id = std::move(item);
      d.trace_id = trace;
      d.eval_run_id = std::move(run);
      d.split = std::move(split);
      return d;
    };
    // Association 1 alone gets span 100, 3 alone the label, and 2 alone an attribute, below.
    links_ = {link(1, 1, "ds-a", "i1", 10, "run1", "train"), link(2, 1, "ds-a", "i2", 11, std::nullopt, "test"),
              link(3, 2, "ds-b", "i1", 10, "run1", std::nullopt)};
    links_[0].span_id = 100;
    links_[2].label = "gold";
    links_[1].attrs = {{"phase", "\"eval\""}};
    // Audit 2 and policy 2 have no tenant; audit 2 also has no source.
    RetentionAuditRecord au1, au2;
    au1.audit_id = 1;
    au1.tenant_id = 1;
    au1.source = "cron";
    au2.audit_id = 2;
    audits_ = {au1, au2};
    RetentionPolicy p1, p2;
    p1.policy_id = 1;
    p1.tenant_id = 1;
    p1.name = "nightly";
    p1.enabled = true;
    p2.policy_id = 2;
    p2.name = "weekly";
    p2.enabled = false;
    policies_ = {p1, p2};
    index_ = MetadataIndex::build(annotations_, links_, audits_, policies_);
  }

  std::vector<TraceAnnotation> annotations_;
  std::vector<DatasetAssociation> links_;
  std::vector<RetentionAuditRecord> audits_;
  std::vector<RetentionPolicy> policies_;
  MetadataIndex index_;
};

TEST_F(MetadataIndexTest, AnnotationCandidates) {
  // Builds a filter by applying a setter lambda to a default one.
  auto f = [](auto&& set) {
    TraceAnnotationFilter filter;
    set(filter);
    return filter;
  };
  using F = TraceAnnotationFilter;
  struct Case {
    const char* what;
    TraceAnnotationFilter filter;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"nothing: live records", F{}, {1, 3, 4}},
      {"include deleted", f([](F& x) { x.include_deleted = true; }), {1, 2, 3, 4}},
      {"status deleted without include", f([](F& x) { x.status = AnnotationStatus::deleted; }), {2}},
      {"status with no records", f([](F& x) { x.status = AnnotationStatus::rejected; }), {}},
      {"tenant", f([](F& x) { x.tenant_id = 1; }), {1}},
      {"tenant with deleted", f([](F& x) { x.tenant_id = 1, x.include_deleted = true; }), {1, 2}},
      {"tenant owning nothing", f([](F& x) { x.tenant_id = 9, x.label = "good"; }), {}},
      {"trace", f([](F& x) { x.trace_id = 10; }), {1, 4}},
      {"span", f([](F& x) { x.span_id = 100, x.include_deleted = true; }), {2}},
      {"target span", f([](F& x) { x.target = AnnotationTarget::span; }), {}},
      {"target trace", f([](F& x) { x.target = AnnotationTarget::trace; }), {1, 3, 4}},
      {"label", f([](F& x) { x.label = "good"; }), {1, 3, 4}},
      {"label and trace", f([](F& x) { x.label = "good", x.trace_id = 11; }), {3}},
      {"source", f([](F& x) { x.source = "alice"; }), {1}},
      {"unknown source", f([](F& x) { x.source = "zed"; }), {}},
      {"attr pair, also written without quotes", f([](F& x) { x.attrs = {{"mode", "\"fast\""}}; }), {1, 4}},
      {"attr without quotes", f([](F& x) { x.attrs = {{"mode", "fast"}}; }), {1, 4}},
      {"attr with blanks", f([](F& x) { x.attrs = {{"mode", " slow "}}, x.include_deleted = true; }), {2}},
      {"attr value nobody has", f([](F& x) { x.attrs = {{"mode", "medium"}}; }), {}},
      {"two attrs", f([](F& x) { x.attrs = {{"mode", "\"slow\""}, {"n", "5"}}, x.include_deleted = true; }), {2}},
      {"attr key nobody has", f([](F& x) { x.attrs = {{"zzz", "1"}}; }), {}},
  };
  // Deleted records drop out unless include_deleted or status deleted is set. Each set member
  // narrows the result: tenant 9 owns nothing, so the matching label still yields none; quoted,
  // unquoted and blank-padded attribute values select the same records.
  for (const auto& c : cases) EXPECT_EQ(sorted(index_.annotation_candidates(c.filter)), c.ids) << c.what;
}

TEST_F(MetadataIndexTest, DatasetCandidates) {
  auto f = [](auto&& set) {
    DatasetAssociationFilter filter;
    set(filter);
    return filter;
  };
  using F = DatasetAssociationFilter;
  struct Case {
    const char* what;
    DatasetAssociationFilter filter;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"all", F{}, {1, 2, 3}},
      {"tenant", f([](F& x) { x.tenant_id = 1; }), {1, 2}},
      {"tenant owning nothing", f([](F& x) { x.tenant_id = 5; }), {}},
      {"dataset", f([](F& x) { x.dataset_id = "ds-a"; }), {1, 2}},
      {"item", f([](F& x) { x.item_id = "i1"; }), {1, 3}},
      {"dataset and item", f([](F& x) { x.dataset_id = "ds-b", x.item_id = "i1"; }), {3}},
      {"trace", f([](F& x) { x.trace_id = 11; }), {2}},
      {"span", f([](F& x) { x.span_id = 100; }), {1}},
      {"eval run", f([](F& x) { x.eval_run_id = "run1"; }), {1, 3}},
      {"split", f([](F& x) { x.split = "test"; }), {2}},
      {"label", f([](F& x) { x.label = "gold"; }), {3}},
      {"unknown label", f([](F& x) { x.label = "silver"; }), {}},
      {"attr", f([](F& x) { x.attrs = {{"phase", "eval"}}; }), {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(index_.dataset_candidates(c.filter)), c.ids) << c.what;
}

TEST_F(MetadataIndexTest, AuditAndPolicyCandidates) {
  using V = std::vector<uint64_t>;
  auto audits = [&](auto set) {
    RetentionAuditFilter f;
    set(f);
    return sorted(index_.audit_candidates(f));
  };
  auto policies = [&](auto set) {
    RetentionPolicyFilter f;
    set(f);
    return sorted(index_.policy_candidates(f));
  };
  EXPECT_EQ(audits([](auto&) {}), (V{1, 2}));
  // An id filter yields that id even when no such audit exists.
  EXPECT_EQ(audits([](auto& f) { f.audit_id = 77; }), (V{77}));  // the exact test drops it later
  EXPECT_EQ(audits([](auto& f) { f.tenant_id = 1; }), (V{1}));
  // Audit 2 has no source, so the id and source sets do not overlap.
  EXPECT_EQ(audits([](auto& f) { f.audit_id = 2, f.source = "cron"; }), (V{}));
  EXPECT_EQ(audits([](auto& f) { f.source = "manual"; }), (V{}));

  EXPECT_EQ(policies([](auto&) {}), (V{1, 2}));
  EXPECT_EQ(policies([](auto& f) { f.policy_id = 2; }), (V{2}));
  // Policy 2 has no tenant, so tenant 1 and id 2 do not overlap.
  EXPECT_EQ(policies([](auto& f) { f.tenant_id = 1, f.policy_id = 2; }), (V{}));
  EXPECT_EQ(policies([](auto& f) { f.name = "weekly"; }), (V{2}));
  EXPECT_EQ(policies([](auto& f) { f.enabled = true; }), (V{1}));
  EXPECT_EQ(policies([](auto& f) { f.name = "nightly", f.enabled = false; }), (V{}));
}

TEST_F(MetadataIndexTest, AddingRecordsExtendsTheIndexInPlace) {
  // add_annotation and add_policy enter the new record into each posting set it belongs to, next
  // to the built ones.
  index_.add_annotation(ann(5, 9, 12, 7, "new", "carol", AnnotationStatus::active, {{"k", "1"}}));
  TraceAnnotationFilter by_tenant;
  by_tenant.tenant_id = 9;
  EXPECT_EQ(sorted(index_.annotation_candidates(by_tenant)), (std::vector<uint64_t>{5}));
  TraceAnnotationFilter by_attr;
  by_attr.attrs = {{"k", "1"}};
  EXPECT_EQ(sorted(index_.annotation_candidates(by_attr)), (std::vector<uint64_t>{5}));
  RetentionPolicy p;
  p.policy_id = 3;
  p.name = "nightly";
  index_.add_policy(p);
  RetentionPolicyFilter by_name;
  by_name.name = "nightly";
  // Name sets hold several ids: nightly now maps to both 1 and 3.
  EXPECT_EQ(sorted(index_.policy_candidates(by_name)), (std::vector<uint64_t>{1, 3}));
}

// Taking a changed annotation out and entering it again leaves the index
// answering every filter as one built from the changed list.
TEST(MetadataIndexChanges, RemoveAndAddEqualsARebuild) {
  std::vector<TraceAnnotation> list;
  const char* labels[] = {"a", "b", "c"};
  const AnnotationStatus statuses[] = {AnnotationStatus::active, AnnotationStatus::resolved,
                                       AnnotationStatus::rejected, AnnotationStatus::deleted};
  for (uint64_t id = 1; id <= 60; ++id) {
    StringMap attrs;
    if (id % 2) attrs["mode"] = id % 4 == 1 ? "\"fast\"" : "slow";
    if (id % 5 == 0) attrs["n"] = std::to_string(id % 3);
    // Ids modulo small numbers vary every member: no tenant when id % 3 == 0, no span when id % 4
    // == 0, source only on odd ids.
    list.push_back(ann(id, id % 3 ? std::optional<uint64_t>(id % 3) : std::nullopt, id % 7,
                       id % 4 ? std::optional<uint64_t>(id) : std::nullopt, labels[id % 3],
                       id % 2 ? std::optional<std::string>("src") : std::nullopt, statuses[id % 4], attrs));
  }
  MetadataIndex index = MetadataIndex::build(list, {}, {}, {});
  // Change labels, sources, statuses and attributes of every third record,
  // some of them twice.
  for (uint64_t round = 0; round < 2; ++round) {
    // Round 0 changes indices 0, 3, 6, ..., and round 1 changes 1, 4, 7, ....
    for (size_t i = round; i < list.size(); i += 3) {
      // remove_annotation is given the record as it was indexed, so it is copied before the edits.
      TraceAnnotation before = list[i];
      TraceAnnotation& r = list[i];
      r.label = labels[(i + round + 1) % 3];
      // Toggles between absent and present, so source postings are both dropped and added.
      r.source = r.source ? std::nullopt : std::optional<std::string>("other");
      r.status = statuses[(i + round + 1) % 4];
      r.attrs.erase("mode");
      r.attrs["phase"] = std::to_string(i % 2);
      index.remove_annotation(before);
      index.add_annotation(r);
    }
  }
  // The reference index, built once from the final list.
  const MetadataIndex rebuilt = MetadataIndex::build(list, {}, {}, {});
  std::vector<TraceAnnotationFilter> filters;
  // Each single-member filter is tried both without and with deleted records.
  for (bool include_deleted : {false, true}) {
    TraceAnnotationFilter f;
    f.include_deleted = include_deleted;
    filters.push_back(f);
    // The comma pushes a copy of f, then sets one member on that copy.
    for (const char* label : labels) filters.push_back(f), filters.back().label = label;
    for (const char* source : {"src", "other"}) filters.push_back(f), filters.back().source = source;
    for (auto status : statuses) filters.push_back(f), filters.back().status = status;
    for (uint64_t tenant : {1, 2}) filters.push_back(f), filters.back().tenant_id = tenant;
    for (uint64_t trace : {0, 3}) filters.push_back(f), filters.back().trace_id = trace;
    for (uint64_t span : {5, 6}) filters.push_back(f), filters.back().span_id = span;
    for (auto target : {AnnotationTarget::trace, AnnotationTarget::span}) {
      filters.push_back(f), filters.back().target = target;
    }
    // Unquoted "fast" must also find the stored "\"fast\"" values.
    for (auto [k, v] : {std::pair{"mode", "fast"}, {"mode", "slow"}, {"phase", "1"}, {"phase", "0"}, {"n", "2"}}) {
      filters.push_back(f), filters.back().attrs[k] = v;
    }
  }
  for (size_t i = 0; i < filters.size(); ++i) {
    EXPECT_EQ(sorted(index.annotation_candidates(filters[i])), sorted(rebuilt.annotation_candidates(filters[i])))
        << "filter " << i;
  }
}

TEST(MetadataIndexHelpers, IntersectKeepsOnlySharedIds) {
  PostingSet a{1, 2, 3, 4}, b{2, 4, 9};
  // Intersection works in place on its first argument.
  intersect_candidates(a, b);
  EXPECT_EQ(sorted(a), (std::vector<uint64_t>{2, 4}));
  intersect_candidates(a, PostingSet{});
  EXPECT_TRUE(a.empty());
}

TEST(MetadataIndexHelpers, AttrsMatchToleratesQuotesAndWhiteSpace) {
  struct Case {
    StringMap attrs, conditions;
    bool match;
  } cases[] = {
      {{}, {}, true},
      {{{"a", "1"}}, {}, true},
      {{{"k", "  \"x\" "}}, {{"k", "x"}}, true},
      {{{"k", "x"}}, {{"k", "y"}}, false},
      {{{"k", "\"ok\""}}, {{"k", "ok"}}, true},
      {{{"k", "ok"}}, {{"k", "\"ok\""}}, true},
      {{{"k", "5"}}, {{"k", "\"5\""}}, true},
      {{{"k", "\"\""}}, {{"k", ""}}, true},
      {{{"k", "\""}}, {{"k", ""}}, false},
      {{{"k", "\xe3\x80\x80x\t"}}, {{"k", "x"}}, true},  // ideographic space trimmed
      {{{"k", "x y"}}, {{"k", "xy"}}, false},
      {{{"other", "x"}}, {{"k", "x"}}, false},
      {{{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "3"}}, false},
      {{{"a", "1"}, {"b", "\"2\""}}, {{"a", "1"}, {"b", "2"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_attrs_match(c.attrs, c.conditions), c.match)
        << (c.attrs.empty() ? "" : c.attrs.begin()->second);
  }
}

}  // namespace
}  // namespace zr
