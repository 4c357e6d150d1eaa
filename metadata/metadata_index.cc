// Posting maps of the metadata index, candidate computation and the exact
// attribute test. A candidate set is the intersection of the posting sets the
// filter names; it is computed by walking the smallest of them.
#include "metadata/metadata_index.h"

#include <algorithm>

namespace zr {
namespace {

// Overload for the flat `all` and `live` sets; inserting an id that is already present leaves the
// set unchanged.
void insert_posting(PostingSet& set, uint64_t id) { set.insert(id); }

template <typename Map, typename Key>
void insert_posting(Map& map, const Key& key, uint64_t id) {
  // The lookup comes first so that an existing set is reused; a string key is found through the
  // map's transparent hash and compares as a string_view without being copied.
  auto it = map.find(key);
  // A std::string key is built only when the key is new, and the set starts empty.
  if (it == map.end()) it = map.emplace(typename Map::key_type(key), PostingSet()).first;
  it->second.insert(id);
}

// Erasing an id that is not in the set does nothing, so remove_annotation can clear `live`
// whatever the record's status.
void erase_posting(PostingSet& set, uint64_t id) { set.erase(id); }

// Takes `id` out of the set of `key`, dropping a set left empty so that the
// map looks as if the id had never been entered.
template <typename Map, typename Key>
void erase_posting(Map& map, const Key& key, uint64_t id) {
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second.erase(id);
  // With empty sets dropped, a missing key and "no records" mean the same thing, so narrow_by can
  // return false on a missing key.
  if (it->second.empty()) map.erase(it);
}

// Pushes the posting set of `key`; false when the map has none (no record
// can match).
template <typename Map, typename Key>
bool narrow_by(const Map& map, const Key& key, std::vector<const PostingSet*>& sets) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  sets.push_back(&it->second);
  return true;
}

// An empty `sets` yields an empty result, not every id. None of the candidate functions below ever
// pass an empty list, because each one pushes a base set first.
PostingSet intersect_all(const std::vector<const PostingSet*>& sets) {
  PostingSet out;
  if (sets.empty()) return out;
  // Walking the smallest set keeps the cost at its size times the number of sets. For example,
  // with sizes 1000, 3 and 50, only 3 ids are checked, each against the other two sets. On a tie,
  // the first smallest set is chosen.
  const PostingSet* smallest = *std::min_element(
      sets.begin(), sets.end(), [](const PostingSet* a, const PostingSet* b) { return a->size() < b->size(); });
  out.reserve(smallest->size());
  for (uint64_t id : *smallest) {
    bool everywhere = true;
    for (const PostingSet* s : sets) {
      // Comparing pointers skips the set being walked, which holds every id by definition.
      if (s != smallest && !s->contains(id)) {
        everywhere = false;
        break;
      }
    }
    if (everywhere) out.insert(id);
  }
  return out;
}

// Decodes the code point starting at s[i] (len set to its byte length);
// malformed bytes count as one non-space unit.
char32_t code_point_at(std::string_view s, size_t i, size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length: below 0x80 one byte, 0xC0..0xDF two, 0xE0..0xEF
  // three, 0xF0 and above four. A continuation byte (0x80..0xBF) gives 0.
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // A stray continuation byte, or a sequence cut off by the end of the text, decodes as U+FFFD,
  // which is not white space, so trimming stops there.
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  // Each later byte adds its low six bits. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

bool is_white_space(char32_t c) {
  // These are the code points with the Unicode White_Space property: tab through carriage return,
  // space, NEL, no-break space, ogham space, U+2000..U+200A, the line and paragraph separators,
  // narrow no-break space, medium mathematical space and ideographic space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends.
std::string_view trim_white_space(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_white_space(code_point_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // Trimming stops unless the decoded code point ends exactly at the end of the text. For
    // example, "a" C2 A0 backs up to index 1, decodes no-break space U+00A0 with length 2, 1 + 2 =
    // 3 matches the size, and the result is "a".
    if (!is_white_space(code_point_at(s, start, len)) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view unquote(std::string_view s) {
  // Only one enclosing pair is removed. A lone `"` is left as it is, and `""` becomes empty.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

void intersect_candidates(PostingSet& set, const PostingSet& other) {
  // Runs in place in one pass over `set`; ids that are only in `other` are never added.
  std::erase_if(set, [&](uint64_t id) { return !other.contains(id); });
}

// Trimming comes before unquoting, so spaces inside the quotes remain. For example, ` " a " `
// becomes ` a `.
std::string_view metadata_attr_comparable(std::string_view text) { return unquote(trim_white_space(text)); }

bool metadata_attrs_match(const StringMap& attrs, const StringMap& conditions) {
  // An empty condition map matches every record.
  for (const auto& [key, expected] : conditions) {
    auto it = attrs.find(key);
    if (it == attrs.end()) return false;
    // The byte-equal check avoids working out the comparable forms in the common case.
    if (it->second == expected) continue;
    if (metadata_attr_comparable(it->second) != metadata_attr_comparable(expected)) return false;
  }
  return true;
}

// ---- building ----

void MetadataIndex::AttrPostings::add(const StringMap& attrs, uint64_t id) {
  for (const auto& [key, value] : attrs) {
    auto it = by_pair.find(key);
    // The per-key map is created on first use.
    if (it == by_pair.end()) it = by_pair.emplace(key, StringPostings()).first;
    // Values are keyed by their comparable form, so `"x"` and ` x ` fall in the same set.
    insert_posting(it->second, metadata_attr_comparable(value), id);
  }
}

void MetadataIndex::AttrPostings::remove(const StringMap& attrs, uint64_t id) {
  for (const auto& [key, value] : attrs) {
    auto it = by_pair.find(key);
    if (it == by_pair.end()) continue;
    erase_posting(it->second, metadata_attr_comparable(value), id);
    // Dropping an emptied key map keeps narrow's missing-key test exact.
    if (it->second.empty()) by_pair.erase(it);
  }
}

bool MetadataIndex::AttrPostings::narrow(const StringMap& conditions, std::vector<const PostingSet*>& sets) const {
  for (const auto& [key, expected] : conditions) {
    auto pair = by_pair.find(key);
    // A missing key or value ends the lookup at once. An empty condition map pushes nothing and
    // returns true.
    if (pair == by_pair.end() || !narrow_by(pair->second, metadata_attr_comparable(expected), sets)) return false;
  }
  return true;
}

MetadataIndex MetadataIndex::build(const std::vector<TraceAnnotation>& annotations,
                                   const std::vector<DatasetAssociation>& dataset_associations,
                                   const std::vector<RetentionAuditRecord>& retention_audits,
                                   const std::vector<RetentionPolicy>& retention_policies) {
  MetadataIndex index;
  // Each record's id is used as given; a repeated id merges into one posting.
  for (const auto& r : annotations) index.add_annotation(r);
  for (const auto& r : dataset_associations) index.add_dataset(r);
  for (const auto& r : retention_audits) index.add_audit(r);
  for (const auto& r : retention_policies) index.add_policy(r);
  return index;
}

void MetadataIndex::add_annotation(const TraceAnnotation& r) {
  const uint64_t id = r.annotation_id;
  insert_posting(ann_.all, id);
  // `live` holds every annotation whose status is not deleted; `all` holds every annotation.
  if (r.status != AnnotationStatus::deleted) insert_posting(ann_.live, id);
  // An optional member is keyed only when it is present, so a filter on a tenant never finds
  // tenantless records.
  if (r.tenant_id) insert_posting(ann_.by_tenant, *r.tenant_id, id);
  insert_posting(ann_.by_target, r.target.byte(), id);
  insert_posting(ann_.by_trace, r.trace_id, id);
  if (r.span_id) insert_posting(ann_.by_span, *r.span_id, id);
  insert_posting(ann_.by_label, r.label, id);
  if (r.source) insert_posting(ann_.by_source, *r.source, id);
  insert_posting(ann_.by_status, r.status.byte(), id);
  ann_.attrs.add(r.attrs, id);
}

void MetadataIndex::remove_annotation(const TraceAnnotation& r) {
  const uint64_t id = r.annotation_id;
  erase_posting(ann_.all, id);
  // Erased whatever the status, so this must be called with the record as it was indexed, before
  // its status changes.
  erase_posting(ann_.live, id);
  if (r.tenant_id) erase_posting(ann_.by_tenant, *r.tenant_id, id);
  erase_posting(ann_.by_target, r.target.byte(), id);
  erase_posting(ann_.by_trace, r.trace_id, id);
  if (r.span_id) erase_posting(ann_.by_span, *r.span_id, id);
  erase_posting(ann_.by_label, r.label, id);
  if (r.source) erase_posting(ann_.by_source, *r.source, id);
  erase_posting(ann_.by_status, r.status.byte(), id);
  ann_.attrs.remove(r.attrs, id);
}

void MetadataIndex::add_dataset(const DatasetAssociation& r) {
  // There is no matching remove, since associations are never changed once made.
  const uint64_t id = r.association_id;
  insert_posting(ds_.all, id);
  if (r.tenant_id) insert_posting(ds_.by_tenant, *r.tenant_id, id);
  insert_posting(ds_.by_dataset, r.dataset_id, id);
  insert_posting(ds_.by_item, r.item_id, id);
  insert_posting(ds_.by_trace, r.trace_id, id);
  if (r.span_id) insert_posting(ds_.by_span, *r.span_id, id);
  if (r.eval_run_id) insert_posting(ds_.by_eval_run, *r.eval_run_id, id);
  if (r.split) insert_posting(ds_.by_split, *r.split, id);
  if (r.label) insert_posting(ds_.by_label, *r.label, id);
  ds_.attrs.add(r.attrs, id);
}

void MetadataIndex::add_audit(const RetentionAuditRecord& r) {
  insert_posting(audit_.all, r.audit_id);
  if (r.tenant_id) insert_posting(audit_.by_tenant, *r.tenant_id, r.audit_id);
  if (r.source) insert_posting(audit_.by_source, *r.source, r.audit_id);
}

void MetadataIndex::add_policy(const RetentionPolicy& r) {
  insert_posting(policy_.all, r.policy_id);
  if (r.tenant_id) insert_posting(policy_.by_tenant, *r.tenant_id, r.policy_id);
  insert_posting(policy_.by_name, r.name, r.policy_id);
  // Keyed by the bool, so there are at most two sets.
  insert_posting(policy_.by_enabled, r.enabled, r.policy_id);
}

// ---- candidates ----

PostingSet MetadataIndex::annotation_candidates(const TraceAnnotationFilter& f) const {
  std::vector<const PostingSet*> sets;
  if (f.status) {
    // A named status replaces the live/all base set, so `include_deleted` is ignored. For example,
    // status=deleted with include_deleted=false still returns deleted records.
    if (!narrow_by(ann_.by_status, f.status->byte(), sets)) return {};
  } else {
    sets.push_back(f.include_deleted ? &ann_.all : &ann_.live);
  }
  // The first condition with no posting set returns an empty result before any intersection is
  // done.
  if (f.tenant_id && !narrow_by(ann_.by_tenant, *f.tenant_id, sets)) return {};
  if (f.target && !narrow_by(ann_.by_target, f.target->byte(), sets)) return {};
  if (f.trace_id && !narrow_by(ann_.by_trace, *f.trace_id, sets)) return {};
  if (f.span_id && !narrow_by(ann_.by_span, *f.span_id, sets)) return {};
  if (f.label && !narrow_by(ann_.by_label, *f.label, sets)) return {};
  if (f.source && !narrow_by(ann_.by_source, *f.source, sets)) return {};
  if (!ann_.attrs.narrow(f.attrs, sets)) return {};
  return intersect_all(sets);
}

PostingSet MetadataIndex::dataset_candidates(const DatasetAssociationFilter& f) const {
  // `all` is the base set, so a filter with no conditions yields every association rather than
  // none.
  std::vector<const PostingSet*> sets{&ds_.all};
  if (f.tenant_id && !narrow_by(ds_.by_tenant, *f.tenant_id, sets)) return {};
  if (f.dataset_id && !narrow_by(ds_.by_dataset, *f.dataset_id, sets)) return {};
  if (f.item_id && !narrow_by(ds_.by_item, *f.item_id, sets)) return {};
  if (f.trace_id && !narrow_by(ds_.by_trace, *f.trace_id, sets)) return {};
  if (f.span_id && !narrow_by(ds_.by_span, *f.span_id, sets)) return {};
  if (f.eval_run_id && !narrow_by(ds_.by_eval_run, *f.eval_run_id, sets)) return {};
  if (f.split && !narrow_by(ds_.by_split, *f.split, sets)) return {};
  if (f.label && !narrow_by(ds_.by_label, *f.label, sets)) return {};
  if (!ds_.attrs.narrow(f.attrs, sets)) return {};
  return intersect_all(sets);
}

PostingSet MetadataIndex::audit_candidates(const RetentionAuditFilter& f) const {
  // A named id starts the set whether or not such an audit exists; the exact
  // test drops it when it does not.
  const PostingSet named = f.audit_id ? PostingSet{*f.audit_id} : PostingSet();
  std::vector<const PostingSet*> sets{f.audit_id ? &named : &audit_.all};
  if (f.tenant_id && !narrow_by(audit_.by_tenant, *f.tenant_id, sets)) return {};
  if (f.source && !narrow_by(audit_.by_source, *f.source, sets)) return {};
  // Creation-time bounds are not narrowed here; every candidate is returned whatever its time.
  return intersect_all(sets);
}

PostingSet MetadataIndex::policy_candidates(const RetentionPolicyFilter& f) const {
  const PostingSet named = f.policy_id ? PostingSet{*f.policy_id} : PostingSet();
  // As with audits, a named policy id seeds the set even when no such policy exists.
  std::vector<const PostingSet*> sets{f.policy_id ? &named : &policy_.all};
  if (f.tenant_id && !narrow_by(policy_.by_tenant, *f.tenant_id, sets)) return {};
  if (f.name && !narrow_by(policy_.by_name, *f.name, sets)) return {};
  if (f.enabled && !narrow_by(policy_.by_enabled, *f.enabled, sets)) return {};
  return intersect_all(sets);
}

}  // namespace zr
