// In-memory inverted index over the four metadata lists. The list operations
// ask it for a candidate id set (a superset of the answer) and then test each
// candidate exactly, so a filtered listing touches only records that can
// match. Never stored: built whole from the lists, extended in place when a
// record is added; a changed annotation is taken out with its old members and
// entered again with its new ones. Not synchronised; its owner keeps it under
// one lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "metadata/metadata_records.h"

namespace zr {

using PostingSet = std::unordered_set<uint64_t>;

// Keeps in `set` only the ids that are also in `other`.
void intersect_candidates(PostingSet& set, const PostingSet& other);

// True when every condition (key -> expected text) holds for `attrs`: the key
// is present and its value equals the expected text byte for byte, or does so
// once both are trimmed of white space and stripped of one pair of enclosing
// double quotes.
bool metadata_attrs_match(const StringMap& attrs, const StringMap& conditions);

// The form in which metadata_attrs_match compares attribute texts: Unicode
// white space trimmed from both ends, then one pair of enclosing double quotes
// removed.
std::string_view metadata_attr_comparable(std::string_view text);

class MetadataIndex {
 public:
  static MetadataIndex build(const std::vector<TraceAnnotation>& annotations,
                             const std::vector<DatasetAssociation>& dataset_associations,
                             const std::vector<RetentionAuditRecord>& retention_audits,
                             const std::vector<RetentionPolicy>& retention_policies);

  void add_annotation(const TraceAnnotation& r);
  // Takes out every posting add_annotation(r) entered. Only sound when no
  // other annotation has r's id (the index does not count duplicates).
  void remove_annotation(const TraceAnnotation& r);
  void add_dataset(const DatasetAssociation& r);
  void add_audit(const RetentionAuditRecord& r);
  void add_policy(const RetentionPolicy& r);

  PostingSet annotation_candidates(const TraceAnnotationFilter& filter) const;
  PostingSet dataset_candidates(const DatasetAssociationFilter& filter) const;
  PostingSet audit_candidates(const RetentionAuditFilter& filter) const;
  PostingSet policy_candidates(const RetentionPolicyFilter& filter) const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename K>
  using PostingMap = std::unordered_map<K, PostingSet>;
  using StringPostings = std::unordered_map<std::string, PostingSet, StringHash, std::equal_to<>>;

  // Attribute postings by key, then by the value's comparable form (trimmed,
  // one pair of enclosing quotes removed). Two texts satisfy
  // metadata_attrs_match exactly when their comparable forms are equal, so a
  // condition's posting set holds every record that can match it, however
  // its value was written.
  struct AttrPostings {
    std::unordered_map<std::string, StringPostings, StringHash, std::equal_to<>> by_pair;
    void add(const StringMap& attrs, uint64_t id);
    void remove(const StringMap& attrs, uint64_t id);
    // Adds to `sets` the set each condition narrows to; false when one
    // condition can match nothing.
    bool narrow(const StringMap& conditions, std::vector<const PostingSet*>& sets) const;
  };

  // Records without a tenant are never looked up by tenant, so only present
  // tenants are keyed.
  struct AnnotationPostings {
    PostingSet all, live;
    PostingMap<uint64_t> by_tenant, by_trace, by_span;
    PostingMap<uint8_t> by_target, by_status;
    StringPostings by_label, by_source;
    AttrPostings attrs;
  } ann_;

  struct DatasetPostings {
    PostingSet all;
    PostingMap<uint64_t> by_tenant, by_trace, by_span;
    StringPostings by_dataset, by_item, by_eval_run, by_split, by_label;
    AttrPostings attrs;
  } ds_;

  struct AuditPostings {
    PostingSet all;
    PostingMap<uint64_t> by_tenant;
    StringPostings by_source;
  } audit_;

  struct PolicyPostings {
    PostingSet all;
    PostingMap<uint64_t> by_tenant;
    StringPostings by_name;
    PostingMap<bool> by_enabled;
  } policy_;
};

}  // namespace zr
