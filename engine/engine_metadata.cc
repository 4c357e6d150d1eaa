// EngineMetadata: the engine's metadata reads and writes; see
// engine_metadata.h.
#include "engine/engine_metadata.h"

#include "engine/coordinator.h"
#include "metadata/metadata_store.h"

namespace zr {

const MetadataStore& EngineMetadata::store_for_read(std::unique_ptr<MetadataStore>& detached) {
  MetadataStore& store = engine_.metadata();
  if (!store.disk_changed()) return store;
  // No change of this process can run while the write lock is held, so the
  // reload cannot lose one. A damaged file stays where it is: only a holder
  // of the "write" process lock may move it.
  if (engine_.try_run_under_write_lock([&] { store.refresh_from_disk(MetadataStore::OnDamage::kLeave); })) {
    return store;
  }
  if (store.path()) detached = MetadataStore::load_detached(*store.path(), store.file_system());
  return detached ? *detached : store;
}

std::vector<TraceAnnotation> EngineMetadata::annotations(const TraceAnnotationFilter& filter) {
  std::unique_ptr<MetadataStore> detached;
  return store_for_read(detached).annotations(filter);
}

std::vector<DatasetAssociation> EngineMetadata::dataset_associations(const DatasetAssociationFilter& filter) {
  std::unique_ptr<MetadataStore> detached;
  return store_for_read(detached).dataset_associations(filter);
}

MetadataPage<TraceAnnotation> EngineMetadata::annotations_newest_first(const TraceAnnotationFilter& filter,
                                                                      uint64_t cursor, uint64_t limit) {
  std::unique_ptr<MetadataStore> detached;
  return store_for_read(detached).annotations_newest_first(filter, cursor, limit);
}

MetadataPage<DatasetAssociation> EngineMetadata::dataset_associations_newest_first(
    const DatasetAssociationFilter& filter, uint64_t cursor, uint64_t limit) {
  std::unique_ptr<MetadataStore> detached;
  return store_for_read(detached).dataset_associations_newest_first(filter, cursor, limit);
}

// Runs a store change under the write lock. Its result, the error of a save
// that failed included, is the caller's.
template <typename T, typename Change>
Result<T> EngineMetadata::write(Change change) {
  std::optional<Result<T>> out;
  RETURN_IF_ERROR(engine_.run_write_locked([&] { out.emplace(change(engine_.metadata())); }));
  return std::move(*out);
}

Result<TraceAnnotation> EngineMetadata::add_annotation(const AnnotationInput& input,
                                                       std::optional<uint64_t> tenant_id) {
  return write<TraceAnnotation>([&](MetadataStore& s) { return s.add_annotation(input, tenant_id); });
}

Result<std::optional<TraceAnnotation>> EngineMetadata::update_annotation(uint64_t annotation_id,
                                                                         std::optional<uint64_t> tenant_id,
                                                                         const AnnotationPatch& patch) {
  return write<std::optional<TraceAnnotation>>(
      [&](MetadataStore& s) { return s.update_annotation(annotation_id, tenant_id, patch); });
}

Result<DatasetAssociation> EngineMetadata::add_dataset_association(const DatasetAssociationInput& input,
                                                                   std::optional<uint64_t> tenant_id) {
  return write<DatasetAssociation>([&](MetadataStore& s) { return s.add_dataset_association(input, tenant_id); });
}

}  // namespace zr
