// MetadataStore life cycle: loading at open, reloading what other processes
// wrote, persisting the whole state, rebuilding the index, and consistent
// copies of the lists.
#include <unordered_set>

#include "util/file_util.h"
#include "metadata/metadata_file.h"
#include "metadata/metadata_store.h"
#include "util/olog.h"

namespace zr {

// A null fs falls back to the POSIX file system. A store without a path keeps the member defaults
// (empty lists, counters at 1) and never touches the disk. When read_stamped yields nothing, those
// defaults also stand. Bytes that were read go through adopt_or_reject with kSetAside, so a file
// that does not decode is moved out of the way before any save can overwrite it.
MetadataStore::MetadataStore(std::optional<std::string> path, Clock clock, FileSystem* fs)
    : path_(std::move(path)), clock_(std::move(clock)), fs_(fs ? fs : FileSystem::posix()) {
  if (!path_) return;
  auto file = metadata_disk::read_stamped(*path_, *fs_);
  if (file) adopt_or_reject(std::move(*file), OnDamage::kSetAside);
}

// Loads with metadata_file::load rather than the stamped read, and gives the store no path.
// persist() and refresh_from_disk() on the result therefore do nothing, and the file is never
// written. A null fs is passed on, and the constructor turns it into POSIX.
std::unique_ptr<MetadataStore> MetadataStore::load_detached(const std::string& path, FileSystem* fs) {
  auto state = metadata_file::load(path, fs ? *fs : *FileSystem::posix());
  if (!state) return nullptr;
  auto store = std::make_unique<MetadataStore>(std::nullopt, Clock{}, fs);
  store->replace_state(std::move(*state));
  return store;
}

// An empty std::function tests false, so a default-constructed Clock falls back to the real time.
uint64_t MetadataStore::now() const { return clock_ ? clock_() : unix_now_ns(); }

// Reads the counter without advancing it. add_record advances it only after the save succeeds, so
// a failed save leaves the same id to be handed out again.
uint64_t MetadataStore::peek_id(std::mutex& mu, const uint64_t& counter) {
  std::lock_guard lock(mu);
  return counter;
}

void MetadataStore::set_counter(std::mutex& mu, uint64_t& counter, uint64_t value) {
  std::lock_guard lock(mu);
  counter = value;
}

// The stamp is taken before sync_mu_ is locked, which keeps file I/O outside the lock.
bool MetadataStore::disk_changed() const {
  if (!path_) return false;
  const std::optional<FileStamp> now = metadata_disk::stamp(*path_, *fs_);
  std::lock_guard lock(sync_mu_);
  if (!now) return synced_.has_value();  // gone since this store read it
  // A stamp equal to either the last synced or the last rejected version counts as no change.
  // Without the rejected_ check, a damaged file that was left in place would be reported as new on
  // every call.
  return now != synced_ && now != rejected_;
}

bool MetadataStore::refresh_from_disk(OnDamage on_damage) {
  if (!path_) return false;
  {
    // Unchanged since this store last read or wrote it: memory already holds
    // all of it, plus any change whose save failed and must not be lost. A
    // version already rejected is only passed over when it may stay in place.
    const std::optional<FileStamp> now = metadata_disk::stamp(*path_, *fs_);
    // A missing file is not treated as an empty state: memory keeps what it has.
    if (!now) return false;
    std::lock_guard lock(sync_mu_);
    if (now == synced_ || (on_damage == OnDamage::kLeave && now == rejected_)) return false;
  }
  // The bytes come with their own stamp, and that stamp is the one recorded as synced or rejected.
  // The file could have been replaced after the check above.
  auto file = metadata_disk::read_stamped(*path_, *fs_);
  if (!file) return false;
  return adopt_or_reject(std::move(*file), on_damage);
}

bool MetadataStore::adopt_or_reject(metadata_disk::StampedBytes file, OnDamage on_damage) {
  auto state = metadata_file::decode_file(file.bytes);
  if (!state) {
    // The reason is worked out once, before branching, so both the WARN and the ERROR paths log
    // it.
    const std::string reason = metadata_disk::rejection_reason(file.bytes);
    if (on_damage == OnDamage::kLeave) {
      bool first = false;
      {
        std::lock_guard lock(sync_mu_);
        // With kLeave, a given damaged version is logged only the first time it is seen; later
        // refreshes of the same stamp stay quiet.
        first = rejected_ != file.stamp;
        rejected_ = file.stamp;
      }
      if (first) olog::log(olog::WARN, "metadata_unreadable", {{"path", *path_}, {"reason", reason}});
      return false;
    }
    // Keep the damaged file: a save would otherwise replace it and with it
    // every record that could still be recovered from its bytes.
    auto kept = metadata_disk::set_aside(*path_, *fs_);
    const uint64_t size = file.bytes.size();
    // After a successful move there is no damaged file at the path, so both marks are cleared. If
    // the move fails, the stamp goes into damaged_in_place_, and save_state refuses to overwrite
    // that version.
    if (kept.is_ok()) {
      olog::log(olog::ERROR, "metadata_damaged",
                {{"path", *path_}, {"reason", reason}, {"bytes", size}, {"kept_as", *kept}});
      std::lock_guard lock(sync_mu_);
      rejected_.reset();
      damaged_in_place_.reset();
    } else {
      olog::log(olog::ERROR, "metadata_damaged",
                {{"path", *path_}, {"reason", reason}, {"bytes", size}, {"set_aside_error", kept.message()}});
      std::lock_guard lock(sync_mu_);
      rejected_ = file.stamp;
      damaged_in_place_ = file.stamp;
    }
    return false;
  }
  // Adopting the file drops any state persist() could not write. The warning records that loss,
  // and synced_ now names the adopted version.
  bool replaced_unsaved = false;
  {
    std::lock_guard lock(sync_mu_);
    replaced_unsaved = unsaved_;
    unsaved_ = false;
    synced_ = file.stamp;
  }
  if (replaced_unsaved) olog::log(olog::WARN, "metadata_unsaved_changes_replaced", {{"path", *path_}});
  replace_state(std::move(*state));
  return true;
}

// Each list is swapped in under its own lock, and its "sorted" flag is recomputed. Ids 1,2,5 give
// true; 1,3,3 give false because 3 >= 3; an empty or one-element list gives true. The flag decides
// whether listings may binary-search.
void MetadataStore::replace_state(MetadataState s) {
  auto strictly_ascending = [](const auto& list, auto id_of) {
    for (size_t i = 1; i < list.size(); ++i) {
      if (id_of(list[i - 1]) >= id_of(list[i])) return false;
    }
    return true;
  };
  {
    std::lock_guard lock(annotations_mu_);
    annotations_ = std::move(s.annotations);
    annotations_sorted_ = strictly_ascending(annotations_, [](const TraceAnnotation& r) { return r.annotation_id; });
  }
  {
    std::lock_guard lock(associations_mu_);
    dataset_associations_ = std::move(s.dataset_associations);
    associations_sorted_ =
        strictly_ascending(dataset_associations_, [](const DatasetAssociation& r) { return r.association_id; });
  }
  {
    std::lock_guard lock(audits_mu_);
    retention_audits_ = std::move(s.retention_audits);
  }
  {
    std::lock_guard lock(policies_mu_);
    retention_policies_ = std::move(s.retention_policies);
  }
  {
    std::lock_guard lock(next_annotation_mu_);
    next_annotation_id_ = s.next_annotation_id;
  }
  {
    std::lock_guard lock(next_association_mu_);
    next_association_id_ = s.next_association_id;
  }
  {
    std::lock_guard lock(next_audit_mu_);
    next_audit_id_ = s.next_audit_id;
  }
  {
    std::lock_guard lock(next_policy_mu_);
    next_policy_id_ = s.next_policy_id;
  }
  // The index is rebuilt only after every list and counter has been replaced, so it reflects the
  // new state.
  rebuild_index();
}

// Entries are collected into a local index while index_mu_ is not held, then swapped in at once. A
// reader therefore sees either the whole old index or the whole new one.
void MetadataStore::rebuild_index() {
  // Built straight from each list under that list's lock, one at a time.
  MetadataIndex fresh;
  {
    std::lock_guard lock(annotations_mu_);
    for (const auto& r : annotations_) fresh.add_annotation(r);
  }
  {
    std::lock_guard lock(associations_mu_);
    for (const auto& r : dataset_associations_) fresh.add_dataset(r);
  }
  {
    std::lock_guard lock(audits_mu_);
    for (const auto& r : retention_audits_) fresh.add_audit(r);
  }
  {
    std::lock_guard lock(policies_mu_);
    for (const auto& r : retention_policies_) fresh.add_policy(r);
  }
  std::lock_guard lock(index_mu_);
  std::swap(index_, fresh);
}

// This is the only place that holds several of these mutexes at once: lists first, then counters.
// Any other code that takes two of them together must keep this order or risk deadlock.
MetadataState MetadataStore::snapshot() const {
  std::lock_guard l1(annotations_mu_);
  std::lock_guard l2(associations_mu_);
  std::lock_guard l3(audits_mu_);
  std::lock_guard l4(policies_mu_);
  std::lock_guard l5(next_annotation_mu_);
  std::lock_guard l6(next_association_mu_);
  std::lock_guard l7(next_audit_mu_);
  std::lock_guard l8(next_policy_mu_);
  MetadataState s;
  s.annotations = annotations_;
  s.dataset_associations = dataset_associations_;
  s.retention_audits = retention_audits_;
  s.retention_policies = retention_policies_;
  s.next_annotation_id = next_annotation_id_;
  s.next_association_id = next_association_id_;
  s.next_audit_id = next_audit_id_;
  s.next_policy_id = next_policy_id_;
  return s;
}

// Each figure is read under its own lock, so the counts are not one consistent snapshot.
MetadataStore::Counts MetadataStore::counts() const {
  Counts c;
  {
    std::lock_guard lock(annotations_mu_);
    c.annotations = annotations_.size();
  }
  {
    std::lock_guard lock(associations_mu_);
    c.dataset_associations = dataset_associations_.size();
    // The set holds string_views into dataset_associations_. They are valid only while
    // associations_mu_ is held, which is why the set lives inside this block.
    std::unordered_set<std::string_view> ids;
    for (const auto& r : dataset_associations_) ids.insert(r.dataset_id);
    c.datasets = ids.size();
  }
  {
    std::lock_guard lock(audits_mu_);
    c.retention_audits = retention_audits_.size();
  }
  {
    std::lock_guard lock(policies_mu_);
    c.retention_policies = retention_policies_.size();
  }
  return c;
}

// On failure unsaved_ is set. refresh_from_disk then skips the unchanged file and keeps memory,
// and a later adoption of another file logs that these changes were replaced.
Status MetadataStore::persist() {
  if (!path_) return Status::ok();
  Status st = save_state(snapshot());
  if (!st.is_ok()) {
    std::lock_guard lock(sync_mu_);
    unsaved_ = true;
  }
  return st;
}

Status MetadataStore::save_state(const MetadataState& state) {
  std::optional<FileStamp> blocked;
  {
    std::lock_guard lock(sync_mu_);
    blocked = damaged_in_place_;
  }
  // Saving is refused only while the file on disk is still the damaged version that could not be
  // moved. Once its stamp differs, writing goes ahead.
  if (blocked && metadata_disk::stamp(*path_, *fs_) == blocked) {
    return Status::error("not replacing damaged " + *path_ + ": it could not be moved aside");
  }
  const std::string bytes = metadata_file::encode(state);
  Status st = metadata_file::write_file(*path_, bytes, *fs_);
  if (!st.is_ok()) return st;
  // The stamp is re-read after writing, so this store's own write does not look like a foreign
  // change to disk_changed() or refresh_from_disk().
  const std::optional<FileStamp> written = metadata_disk::stamp(*path_, *fs_);
  std::lock_guard lock(sync_mu_);
  synced_ = written;
  damaged_in_place_.reset();
  unsaved_ = false;
  return st;
}

}  // namespace zr
