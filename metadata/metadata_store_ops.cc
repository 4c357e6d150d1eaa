// MetadataStore record operations: filtered listings (index candidates, then
// an exact test of each candidate), additions and the annotation change.
#include <algorithm>

#include "util/saturating.h"
#include "metadata/metadata_store.h"

namespace zr {
namespace {

// An absent wanted value matches anything. A present one needs the record's value to be present
// and equal, so wanted "x" against a record without a value fails.
template <typename T>
bool opt_equals(const std::optional<T>& record_value, const std::optional<T>& wanted) {
  return !wanted || (record_value && *record_value == *wanted);
}

// Calls visit(index) for each record of `list` whose id is a candidate and
// that passes `pass`. A list with strictly ascending ids is probed per
// candidate, so the cost follows the candidates rather than the list.
template <typename Record, typename IdFn, typename PassFn, typename VisitFn>
void for_each_match(const std::vector<Record>& list, bool sorted, const PostingSet& candidates, IdFn id_of,
                    PassFn pass, VisitFn visit) {
  // Nothing can match an empty candidate set, so the list is not scanned at all.
  if (candidates.empty()) return;
  // Binary search is used only when ids are strictly ascending and candidates are fewer than
  // records. For example, 3 candidates over 10000 records cost 3 lower_bound probes. Otherwise
  // every record is scanned and tested for membership. Repeated ids clear the sorted flag, so the
  // scan finds every copy of them.
  if (sorted && candidates.size() < list.size()) {
    for (uint64_t id : candidates) {
      auto it = std::lower_bound(list.begin(), list.end(), id,
                                 [&](const Record& r, uint64_t want) { return id_of(r) < want; });
      // lower_bound gives the first record with id >= the candidate. Only an exact id match
      // counts; a candidate with no record is skipped.
      if (it != list.end() && id_of(*it) == id && pass(*it)) visit(static_cast<size_t>(it - list.begin()));
    }
  } else {
    for (size_t i = 0; i < list.size(); ++i) {
      if (candidates.contains(id_of(list[i])) && pass(list[i])) visit(i);
    }
  }
}

// Copies the records whose id is a candidate and that pass `pass`, sorted by id.
template <typename Record, typename IdFn, typename PassFn>
std::vector<Record> collect_matches(const std::vector<Record>& list, bool sorted, const PostingSet& candidates,
                                    IdFn id_of, PassFn pass) {
  std::vector<Record> out;
  for_each_match(list, sorted, candidates, id_of, pass, [&](size_t i) { out.push_back(list[i]); });
  // The probe path visits in the candidate set's order, not the list's, hence the sort. It is
  // stable so that records sharing an id keep their list order.
  std::stable_sort(out.begin(), out.end(), [&](const Record& a, const Record& b) { return id_of(a) < id_of(b); });
  return out;
}

// The page [cursor, cursor + limit) of the matches ordered newest first
// (created_at_ns descending, then id descending). Only the page's records
// are copied; the others are ordered by a small key without being moved.
template <typename Record, typename IdFn, typename PassFn>
MetadataPage<Record> newest_first_page(const std::vector<Record>& list, bool sorted, const PostingSet& candidates,
                                       IdFn id_of, PassFn pass, uint64_t cursor, uint64_t limit) {
  // Ordering works on these small keys, and each key's index points back into the list. Records
  // themselves are copied only for the page.
  struct Key {
    uint64_t created, id;
    size_t index;
  };
  std::vector<Key> keys;
  // The number of matches cannot exceed either the candidate count or the list size.
  keys.reserve(std::min(candidates.size(), list.size()));
  for_each_match(list, sorted, candidates, id_of, pass,
                 [&](size_t i) { keys.push_back(Key{list[i].created_at_ns, id_of(list[i]), i}); });
  MetadataPage<Record> page;
  page.total = keys.size();
  // When the cursor is at or past the end, the items are empty but total still gives the full
  // match count.
  if (cursor >= keys.size()) return page;
  const size_t first = static_cast<size_t>(cursor);
  // saturating_add keeps the end from wrapping. With cursor 5 and limit UINT64_MAX, the end
  // becomes keys.size().
  const size_t end = static_cast<size_t>(std::min<uint64_t>(keys.size(), saturating_add(cursor, limit)));
  auto newer = [](const Key& a, const Key& b) {
    if (a.created != b.created) return a.created > b.created;
    if (a.id != b.id) return a.id > b.id;
    // The index tiebreak makes this a strict total order. Pages taken with different cursors over
    // the same data therefore neither overlap nor skip records.
    return a.index < b.index;  // equal ids (a file written elsewhere): list order
  };
  // Only the range [first, end) gets sorted. For 10 matches, cursor 4 and limit 3, nth_element
  // places the four newest in positions 0-3 in any order, and partial_sort then orders positions
  // 4-6.
  if (first > 0) std::nth_element(keys.begin(), keys.begin() + first, keys.end(), newer);
  std::partial_sort(keys.begin() + first, keys.begin() + end, keys.end(), newer);
  page.items.reserve(end - first);
  for (size_t k = first; k < end; ++k) page.items.push_back(list[keys[k].index]);
  return page;
}

// This is the exact test applied to each index candidate. Deleted records are dropped before the
// status check, so a filter that asks for status deleted also needs include_deleted.
bool annotation_passes(const TraceAnnotation& r, const TraceAnnotationFilter& f) {
  if (f.tenant_id && r.tenant_id != f.tenant_id) return false;
  if (r.status == AnnotationStatus::deleted && !f.include_deleted) return false;
  if (f.target && r.target != *f.target) return false;
  if (f.trace_id && r.trace_id != *f.trace_id) return false;
  if (!opt_equals(r.span_id, f.span_id)) return false;
  if (f.label && r.label != *f.label) return false;
  if (!opt_equals(r.source, f.source)) return false;
  if (f.status && r.status != *f.status) return false;
  return metadata_attrs_match(r.attrs, f.attrs);
}

// Fields that are optional in the record (span, eval run, split, label) go through opt_equals. The
// others compare directly.
bool association_passes(const DatasetAssociation& r, const DatasetAssociationFilter& f) {
  if (f.tenant_id && r.tenant_id != f.tenant_id) return false;
  if (f.dataset_id && r.dataset_id != *f.dataset_id) return false;
  if (f.item_id && r.item_id != *f.item_id) return false;
  if (f.trace_id && r.trace_id != *f.trace_id) return false;
  if (!opt_equals(r.span_id, f.span_id)) return false;
  if (!opt_equals(r.eval_run_id, f.eval_run_id)) return false;
  if (!opt_equals(r.split, f.split)) return false;
  if (!opt_equals(r.label, f.label)) return false;
  return metadata_attrs_match(r.attrs, f.attrs);
}

// These are plain functions so they can be passed as the IdFn of the helpers above.
uint64_t annotation_id_of(const TraceAnnotation& r) { return r.annotation_id; }
uint64_t association_id_of(const DatasetAssociation& r) { return r.association_id; }
uint64_t audit_id_of(const RetentionAuditRecord& r) { return r.audit_id; }
uint64_t policy_id_of(const RetentionPolicy& r) { return r.policy_id; }

}  // namespace

// The order is: peek the id, save a copy that contains the record and after(id), and only then
// advance the counter and update the list and the index. A failed save returns its error before
// any of that, leaving the counter, list and index unchanged.
template <typename R>
Result<R> MetadataStore::add_record(R r, const RecordSlots<R>& slots) {
  const uint64_t id = peek_id(slots.counter_mu, slots.counter);
  r.*slots.id = id;
  RETURN_IF_ERROR(save_changed([&](MetadataState& s) {
    (s.*slots.saved_list).push_back(r);
    s.*slots.saved_next = after(id);
  }));
  set_counter(slots.counter_mu, slots.counter, after(id));
  {
    std::lock_guard lock(slots.list_mu);
    // The flag is cleared once a new id is not above the last one, for example when a counter at
    // UINT64_MAX gives the same id again. Kinds that keep no flag pass null.
    if (slots.ids_ascending && !slots.list.empty() && slots.list.back().*slots.id >= id) {
      *slots.ids_ascending = false;
    }
    slots.list.push_back(r);
  }
  {
    std::lock_guard lock(index_mu_);
    (index_.*slots.index_add)(r);
  }
  return r;
}

// ---- annotations ----

std::vector<TraceAnnotation> MetadataStore::annotations(const TraceAnnotationFilter& filter) const {
  // The candidates are copied out and index_mu_ is released before the list lock is taken, so two
  // leaf locks are never held together.
  PostingSet candidates;
  {
    std::lock_guard lock(index_mu_);
    candidates = index_.annotation_candidates(filter);
  }
  std::lock_guard lock(annotations_mu_);
  return collect_matches(annotations_, annotations_sorted_, candidates, annotation_id_of,
                         [&](const TraceAnnotation& r) { return annotation_passes(r, filter); });
}

MetadataPage<TraceAnnotation> MetadataStore::annotations_newest_first(const TraceAnnotationFilter& filter,
                                                                     uint64_t cursor, uint64_t limit) const {
  PostingSet candidates;
  {
    std::lock_guard lock(index_mu_);
    candidates = index_.annotation_candidates(filter);
  }
  std::lock_guard lock(annotations_mu_);
  return newest_first_page(annotations_, annotations_sorted_, candidates, annotation_id_of,
                           [&](const TraceAnnotation& r) { return annotation_passes(r, filter); }, cursor, limit);
}

Result<TraceAnnotation> MetadataStore::add_annotation(const AnnotationInput& in, std::optional<uint64_t> tenant_id) {
  TraceAnnotation r;
  r.tenant_id = tenant_id;
  // Without an explicit target, a record with a span_id targets the span and any other record
  // targets the trace.
  r.target = in.target ? *in.target : (in.span_id ? AnnotationTarget::span : AnnotationTarget::trace);
  r.trace_id = in.trace_id;
  r.span_id = in.span_id;
  r.external_trace_id = in.external_trace_id;
  r.external_span_id = in.external_span_id;
  r.label = in.label;
  r.score = in.score;
  r.reason = in.reason;
  r.source = in.source;
  r.created_at_ns = r.updated_at_ns = now();
  r.status = in.status ? *in.status : AnnotationStatus::active;
  r.reviewer = in.reviewer;
  r.attrs = in.attrs;
  return add_record(std::move(r), RecordSlots<TraceAnnotation>{
                                      &TraceAnnotation::annotation_id, next_annotation_mu_, next_annotation_id_,
                                      annotations_mu_, annotations_, &annotations_sorted_,
                                      &MetadataState::annotations, &MetadataState::next_annotation_id,
                                      &MetadataIndex::add_annotation});
}

Result<std::optional<TraceAnnotation>> MetadataStore::update_annotation(uint64_t annotation_id,
                                                                        std::optional<uint64_t> tenant_id,
                                                                        const AnnotationPatch& patch) {
  // The first record with this id (and tenant): the same one in memory and in
  // the saved copy, as writers are serialised.
  auto find = [&](std::vector<TraceAnnotation>& list) {
    return std::find_if(list.begin(), list.end(), [&](const TraceAnnotation& r) {
      return r.annotation_id == annotation_id && (!tenant_id || r.tenant_id == tenant_id);
    });
  };
  std::optional<TraceAnnotation> before, changed;
  bool ids_unique = false;
  {
    std::lock_guard lock(annotations_mu_);
    auto it = find(annotations_);
    // A missing id (or a tenant mismatch) returns success with nullopt, not an error.
    if (it == annotations_.end()) return std::optional<TraceAnnotation>();
    before = *it;
    // A strictly ascending list cannot repeat an id, so the flag tells whether the targeted index
    // update below is enough.
    ids_unique = annotations_sorted_;
  }
  {
    TraceAnnotation r = *before;
    if (patch.label) r.label = *patch.label;
    if (patch.score) r.score = *patch.score;
    if (patch.reason) r.reason = *patch.reason;
    if (patch.source) r.source = *patch.source;
    if (patch.status) r.status = *patch.status;
    if (patch.reviewer) r.reviewer = *patch.reviewer;
    // Merge versus replace: with attrs {a:1, b:2} and patch {b:3}, a merge gives {a:1, b:3} and
    // replace_attrs gives {b:3}.
    if (patch.attrs) {
      if (patch.replace_attrs) {
        r.attrs = *patch.attrs;
      } else {
        for (const auto& [k, v] : *patch.attrs) r.attrs.insert_or_assign(k, v);
      }
    }
    r.updated_at_ns = now();
    changed = std::move(r);
  }
  // If the save fails, the error returns here, before the list and the index are touched.
  RETURN_IF_ERROR(save_changed([&](MetadataState& s) { *find(s.annotations) = *changed; }));
  {
    std::lock_guard lock(annotations_mu_);
    *find(annotations_) = *changed;
  }
  // A change can move the record between postings: take its old postings out
  // and enter the new ones, which leaves the index as a rebuild would. With
  // repeated ids (a file written elsewhere) only a rebuild is right.
  if (ids_unique) {
    std::lock_guard lock(index_mu_);
    index_.remove_annotation(*before);
    index_.add_annotation(*changed);
  } else {
    rebuild_index();
  }
  return changed;
}

// ---- dataset links ----

std::vector<DatasetAssociation> MetadataStore::dataset_associations(const DatasetAssociationFilter& filter) const {
  PostingSet candidates;
  {
    std::lock_guard lock(index_mu_);
    candidates = index_.dataset_candidates(filter);
  }
  std::lock_guard lock(associations_mu_);
  return collect_matches(dataset_associations_, associations_sorted_, candidates, association_id_of,
                         [&](const DatasetAssociation& r) { return association_passes(r, filter); });
}

MetadataPage<DatasetAssociation> MetadataStore::dataset_associations_newest_first(
    const DatasetAssociationFilter& filter, uint64_t cursor, uint64_t limit) const {
  PostingSet candidates;
  {
    std::lock_guard lock(index_mu_);
    candidates = index_.dataset_candidates(filter);
  }
  std::lock_guard lock(associations_mu_);
  return newest_first_page(dataset_associations_, associations_sorted_, candidates, association_id_of,
                           [&](const DatasetAssociation& r) { return association_passes(r, filter); }, cursor,
                           limit);
}

// Dataset links carry only a creation time; there is no updated_at_ns to set.
Result<DatasetAssociation> MetadataStore::add_dataset_association(const DatasetAssociationInput& in,
                                                                  std::optional<uint64_t> tenant_id) {
  DatasetAssociation r;
  r.tenant_id = tenant_id;
  r.dataset_id = in.dataset_id;
  r.item_id = in.item_id;
  r.trace_id = in.trace_id;
  r.span_id = in.span_id;
  r.external_trace_id = in.external_trace_id;
  r.external_span_id = in.external_span_id;
  r.snapshot_id = in.snapshot_id;
  r.snapshot_hash = in.snapshot_hash;
  r.eval_run_id = in.eval_run_id;
  r.split = in.split;
  r.label = in.label;
  r.score = in.score;
  r.created_at_ns = now();
  r.attrs = in.attrs;
  return add_record(std::move(r), RecordSlots<DatasetAssociation>{
                                      &DatasetAssociation::association_id, next_association_mu_,
                                      next_association_id_, associations_mu_, dataset_associations_,
                                      &associations_sorted_, &MetadataState::dataset_associations,
                                      &MetadataState::next_association_id, &MetadataIndex::add_dataset});
}

// ---- retention ----

Result<RetentionPolicy> MetadataStore::add_retention_policy(const RetentionPolicyInput& in,
                                                            std::optional<uint64_t> tenant_id) {
  RetentionPolicy r;
  r.tenant_id = tenant_id;
  r.name = in.name;
  r.enabled = in.enabled;
  r.created_at_ns = r.updated_at_ns = now();
  r.next_run_at_ns = in.next_run_at_ns;
  r.interval_ns = in.interval_ns;
  r.source = in.source;
  r.reason = in.reason;
  r.query = in.query;
  // A null flag pointer means policies never record whether their ids ascend, so their listings
  // always scan.
  return add_record(std::move(r), RecordSlots<RetentionPolicy>{
                                      &RetentionPolicy::policy_id, next_policy_mu_, next_policy_id_, policies_mu_,
                                      retention_policies_, nullptr, &MetadataState::retention_policies,
                                      &MetadataState::next_policy_id, &MetadataIndex::add_policy});
}

Result<bool> MetadataStore::mark_retention_policy_ran(uint64_t policy_id, std::optional<uint64_t> tenant_id,
                                                      uint64_t run_at_ns) {
  auto find = [&](std::vector<RetentionPolicy>& list) {
    return std::find_if(list.begin(), list.end(), [&](const RetentionPolicy& r) {
      return r.policy_id == policy_id && (!tenant_id || r.tenant_id == tenant_id);
    });
  };
  RetentionPolicy changed;
  {
    std::lock_guard lock(policies_mu_);
    auto it = find(retention_policies_);
    // No matching policy gives success with false, not an error.
    if (it == retention_policies_.end()) return false;
    changed = *it;
  }
  changed.last_run_at_ns = run_at_ns;
  // The next run saturates rather than wraps. A run at 100 with an interval of UINT64_MAX - 50
  // gives UINT64_MAX.
  changed.next_run_at_ns = saturating_add(run_at_ns, changed.interval_ns);
  changed.updated_at_ns = now();
  // The saved copy is changed first; memory is updated only after the save succeeds.
  RETURN_IF_ERROR(save_changed([&](MetadataState& s) { *find(s.retention_policies) = changed; }));
  // Tenant, name and enabled flag are unchanged, so the index still holds.
  std::lock_guard lock(policies_mu_);
  *find(retention_policies_) = std::move(changed);
  return true;
}

Result<RetentionAuditRecord> MetadataStore::add_retention_audit(RetentionAuditRecord r,
                                                                std::optional<uint64_t> tenant_id) {
  // The caller's tenant and creation time are overwritten, and add_record assigns audit_id.
  r.tenant_id = tenant_id;
  r.created_at_ns = now();
  return add_record(std::move(r), RecordSlots<RetentionAuditRecord>{
                                      &RetentionAuditRecord::audit_id, next_audit_mu_, next_audit_id_, audits_mu_,
                                      retention_audits_, nullptr, &MetadataState::retention_audits,
                                      &MetadataState::next_audit_id, &MetadataIndex::add_audit});
}

std::vector<RetentionPolicy> MetadataStore::retention_policies(const RetentionPolicyFilter& f) const {
  PostingSet candidates;
  {
    std::lock_guard lock(index_mu_);
    candidates = index_.policy_candidates(f);
  }
  std::lock_guard lock(policies_mu_);
  // sorted is passed as false, so the list is always scanned in full and tested against the
  // candidates.
  return collect_matches(retention_policies_, false, candidates, policy_id_of, [&](const RetentionPolicy& r) {
    return (!f.tenant_id || r.tenant_id == f.tenant_id) && (!f.policy_id || r.policy_id == *f.policy_id) &&
           (!f.name || r.name == *f.name) && (!f.enabled || r.enabled == *f.enabled);
  });
}

std::vector<RetentionAuditRecord> MetadataStore::retention_audits(const RetentionAuditFilter& f) const {
  PostingSet candidates;
  {
    std::lock_guard lock(index_mu_);
    candidates = index_.audit_candidates(f);
  }
  std::lock_guard lock(audits_mu_);
  // Both creation bounds are inclusive: a record created exactly at created_after_ns or at
  // created_before_ns matches.
  return collect_matches(retention_audits_, false, candidates, audit_id_of, [&](const RetentionAuditRecord& r) {
    return (!f.tenant_id || r.tenant_id == f.tenant_id) && (!f.audit_id || r.audit_id == *f.audit_id) &&
           opt_equals(r.source, f.source) && (!f.created_after_ns || r.created_at_ns >= *f.created_after_ns) &&
           (!f.created_before_ns || r.created_at_ns <= *f.created_before_ns);
  });
}

}  // namespace zr
