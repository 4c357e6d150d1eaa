// The live metadata of one engine: the four record lists, their id counters
// and the MetadataIndex, each under its own mutex, plus the path of
// "metadata.dat" they are persisted to (none for an engine without a data
// directory). Every change writes the whole state back to the file before
// it reaches memory: a change whose save fails is reported and leaves the
// store as it was, so nothing is seen that a restart could lose.
//
// Callers own cross-process and writer serialisation: every changing
// operation (add_*, update_annotation, mark_retention_policy_ran,
// refresh_from_disk) must run under the engine's write lock, itself taken
// after the "write" process lock, and after refresh_from_disk so that records
// other processes added are present. Readers (annotations, dataset_associations,
// retention_*) may run concurrently with a writer and never wait for it beyond
// the brief leaf locks below.
//
// Lock discipline: every mutex here is a leaf taken alone, except persist(),
// which takes the four list locks and then the four counter locks, in that
// order, to copy one consistent state. File I/O never happens under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"
#include "metadata/metadata_disk.h"
#include "metadata/metadata_index.h"
#include "metadata/metadata_records.h"

namespace zr {

class MetadataStore {
 public:
  // Nanoseconds since the Unix epoch; injectable so tests control time.
  using Clock = std::function<uint64_t()>;

  struct Counts {
    uint64_t annotations = 0;
    uint64_t dataset_associations = 0;
    uint64_t datasets = 0;  // distinct dataset ids among the links
    uint64_t retention_audits = 0;
    uint64_t retention_policies = 0;
  };

  // Loads `path` when given; a missing file gives the fresh state (empty
  // lists, counters at 1). A file that does not decode (short, damaged,
  // foreign) is logged at ERROR and renamed aside (metadata_disk::set_aside)
  // before the fresh state is used, so no later save overwrites it. Builds
  // the index from what loaded. Opening runs under the "write" process lock.
  // `fs` (not owned, must outlive the store; null: POSIX) carries the file.
  explicit MetadataStore(std::optional<std::string> path, Clock clock = {}, FileSystem* fs = nullptr);

  // A store without a path holding what `path` holds now, for answering a
  // read from the file as it stands; nullptr when the file does not load.
  // Never changes the file.
  static std::unique_ptr<MetadataStore> load_detached(const std::string& path, FileSystem* fs = nullptr);

  const std::optional<std::string>& path() const { return path_; }
  FileSystem* file_system() const { return fs_; }

  // What a reload does with a file that does not decode. Only a caller that
  // holds the "write" process lock may move the file (kSetAside); any other
  // could move a good file that another process just renamed into place.
  enum class OnDamage { kSetAside, kLeave };

  // Reloads the file written by other processes. When it loads, the lists and
  // counters are replaced and the index rebuilt; when it does not, memory stays
  // as it is (and the file is set aside when asked). A file identical to the
  // one this store last read or wrote is not reloaded, so a state persist()
  // could not write is kept until the next save. Returns whether the in-memory state
  // was replaced. Callers serialise it with every change (the write lock).
  bool refresh_from_disk(OnDamage on_damage = OnDamage::kSetAside);

  // Whether the file is no longer the version this store last read, wrote or
  // rejected: one open, fstat and 4-byte read, no lock but a leaf. Safe to
  // call from any thread at any time.
  bool disk_changed() const;

  // Writes the whole state to the file (no-op without a path). Changing
  // operations save their own change and return the error when it fails.
  Status persist();
  // Rebuilds the index from the four lists.
  void rebuild_index();

  // ---- annotations ----
  // Matches sorted by annotation_id ascending.
  std::vector<TraceAnnotation> annotations(const TraceAnnotationFilter& filter) const;
  // The same matches ordered newest first (created_at_ns descending, then id
  // descending): their number and the records at [cursor, cursor + limit).
  MetadataPage<TraceAnnotation> annotations_newest_first(const TraceAnnotationFilter& filter, uint64_t cursor,
                                                         uint64_t limit) const;
  // Each change below fails, changing nothing, when its save fails.
  Result<TraceAnnotation> add_annotation(const AnnotationInput& input, std::optional<uint64_t> tenant_id);
  // The changed record, or nullopt when no record has this id (and, when a
  // tenant is given, that tenant). updated_at_ns advances even for an empty patch.
  Result<std::optional<TraceAnnotation>> update_annotation(uint64_t annotation_id, std::optional<uint64_t> tenant_id,
                                                   const AnnotationPatch& patch);

  // ---- dataset links ----
  // Matches sorted by association_id ascending.
  std::vector<DatasetAssociation> dataset_associations(const DatasetAssociationFilter& filter) const;
  MetadataPage<DatasetAssociation> dataset_associations_newest_first(const DatasetAssociationFilter& filter,
                                                                     uint64_t cursor, uint64_t limit) const;
  Result<DatasetAssociation> add_dataset_association(const DatasetAssociationInput& input,
                                             std::optional<uint64_t> tenant_id);

  // ---- retention ----
  // last_run_at_ns starts absent; created/updated are now.
  Result<RetentionPolicy> add_retention_policy(const RetentionPolicyInput& input, std::optional<uint64_t> tenant_id);
  // Sets last_run_at_ns = run_at_ns, next_run_at_ns = run_at_ns + interval
  // (saturating), updated_at_ns = now. False when no policy matches.
  Result<bool> mark_retention_policy_ran(uint64_t policy_id, std::optional<uint64_t> tenant_id, uint64_t run_at_ns);
  // Stores `fields` with a new audit_id, the tenant and created_at_ns = now.
  Result<RetentionAuditRecord> add_retention_audit(RetentionAuditRecord fields, std::optional<uint64_t> tenant_id);
  std::vector<RetentionPolicy> retention_policies(const RetentionPolicyFilter& filter) const;
  std::vector<RetentionAuditRecord> retention_audits(const RetentionAuditFilter& filter) const;

  // A consistent copy of everything (the state persist() writes).
  MetadataState snapshot() const;
  Counts counts() const;

 private:
  using FileStamp = metadata_disk::FileStamp;

  uint64_t now() const;
  // The id a counter gives next, and the counter after giving `id` (it stays
  // at the largest u64 once there).
  static uint64_t peek_id(std::mutex& mu, const uint64_t& counter);
  static uint64_t after(uint64_t id) { return id == UINT64_MAX ? id : id + 1; }
  static void set_counter(std::mutex& mu, uint64_t& counter, uint64_t value);
  void replace_state(MetadataState state);
  // Adopts the file when it decodes; otherwise remembers it as rejected and,
  // with kSetAside, logs it at ERROR and moves it aside.
  bool adopt_or_reject(metadata_disk::StampedBytes file, OnDamage on_damage);
  // Saves the present state with `change` applied to a copy of it; memory is
  // not touched. Without a path there is nothing to save and no copy is made.
  template <typename Change>
  Status save_changed(Change change) {
    if (!path_) return Status::ok();
    MetadataState next = snapshot();
    change(next);
    return save_state(next);
  }
  Status save_state(const MetadataState& state);

  // What adding a record of one kind touches: its id counter, its list in
  // memory (with the flag saying its ids ascend, where the kind keeps one),
  // its members in the saved state and its index entry.
  template <typename R>
  struct RecordSlots {
    uint64_t R::*id;
    std::mutex& counter_mu;
    uint64_t& counter;
    std::mutex& list_mu;
    std::vector<R>& list;
    bool* ids_ascending;  // null when the kind keeps no such flag
    std::vector<R> MetadataState::*saved_list;
    uint64_t MetadataState::*saved_next;
    void (MetadataIndex::*index_add)(const R&);
  };
  // Gives `r` the kind's next id, saves the state with it added, and only
  // then adds it to memory and the index. A failed save changes nothing.
  template <typename R>
  Result<R> add_record(R r, const RecordSlots<R>& slots);

  std::optional<std::string> path_;
  Clock clock_;
  FileSystem* fs_;

  mutable std::mutex annotations_mu_;
  std::vector<TraceAnnotation> annotations_;  // guarded by annotations_mu_
  bool annotations_sorted_ = true;            // ids strictly ascending; guarded by annotations_mu_
  mutable std::mutex associations_mu_;
  std::vector<DatasetAssociation> dataset_associations_;  // guarded by associations_mu_
  bool associations_sorted_ = true;                       // guarded by associations_mu_
  mutable std::mutex audits_mu_;
  std::vector<RetentionAuditRecord> retention_audits_;  // guarded by audits_mu_
  mutable std::mutex policies_mu_;
  std::vector<RetentionPolicy> retention_policies_;  // guarded by policies_mu_

  mutable std::mutex next_annotation_mu_;
  uint64_t next_annotation_id_ = 1;
  mutable std::mutex next_association_mu_;
  uint64_t next_association_id_ = 1;
  mutable std::mutex next_audit_mu_;
  uint64_t next_audit_id_ = 1;
  mutable std::mutex next_policy_mu_;
  uint64_t next_policy_id_ = 1;

  mutable std::mutex index_mu_;
  MetadataIndex index_;  // guarded by index_mu_

  // The file as this store last loaded or saved it, and the last version it
  // rejected; guarded by sync_mu_.
  mutable std::mutex sync_mu_;
  std::optional<FileStamp> synced_;
  std::optional<FileStamp> rejected_;
  // A rejected file that could not be moved aside: saves refuse to replace it.
  std::optional<FileStamp> damaged_in_place_;
  bool unsaved_ = false;  // memory holds a state persist() could not write
};

}  // namespace zr
