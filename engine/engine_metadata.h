// EngineMetadata: MetadataAccess over one WriteCoordinator and its
// MetadataStore.
//
// Writes: process lock "write" -> write lock -> catch-up with the directory
// (manifest, WAL, metadata.dat) -> change -> save, all inside
// WriteCoordinator::run_write_locked.
//
// Reads never wait for a writer. "metadata.dat" is only ever replaced whole,
// so any process may read it at any time: when its stamp shows another
// version than the one the store holds, the read reloads it under this
// process's write lock if that is free at once, and otherwise (a writer of
// this process is mid-change) answers from the file as it stands without
// touching the shared lists. So each change another process acknowledged is
// seen by the next list read, even while that process or this one writes.
#pragma once

#include <memory>

#include "metadata/metadata_store.h"
#include "engine/metadata_access.h"

namespace zr {

class WriteCoordinator;

class EngineMetadata final : public MetadataAccess {
 public:
  explicit EngineMetadata(WriteCoordinator& engine) : engine_(engine) {}

  // Matches sorted by id ascending.
  std::vector<TraceAnnotation> annotations(const TraceAnnotationFilter& filter);
  std::vector<DatasetAssociation> dataset_associations(const DatasetAssociationFilter& filter);

  MetadataPage<TraceAnnotation> annotations_newest_first(const TraceAnnotationFilter& filter, uint64_t cursor,
                                                         uint64_t limit) override;
  Result<TraceAnnotation> add_annotation(const AnnotationInput& input, std::optional<uint64_t> tenant_id) override;
  Result<std::optional<TraceAnnotation>> update_annotation(uint64_t annotation_id, std::optional<uint64_t> tenant_id,
                                                           const AnnotationPatch& patch) override;
  MetadataPage<DatasetAssociation> dataset_associations_newest_first(const DatasetAssociationFilter& filter,
                                                                     uint64_t cursor, uint64_t limit) override;
  Result<DatasetAssociation> add_dataset_association(const DatasetAssociationInput& input,
                                                     std::optional<uint64_t> tenant_id) override;

 private:
  // The store a read answers from: the engine's, caught up with the file, or
  // a detached copy of the file kept in `detached` (see the file comment).
  const MetadataStore& store_for_read(std::unique_ptr<MetadataStore>& detached);
  template <typename T, typename Change>
  Result<T> write(Change change);

  WriteCoordinator& engine_;
};

}  // namespace zr
