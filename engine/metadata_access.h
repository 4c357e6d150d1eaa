// MetadataAccess: what the annotation and dataset-link routes need of the
// engine, and nothing else. Lists are caught up with what other processes
// saved; changes run as writes of the directory (process lock "write", write
// lock, catch-up, change, save), so two processes never hand out one id nor
// lose each other's records. A change fails only when the process lock
// cannot be taken (an AbortError).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/result.h"
#include "metadata/metadata_records.h"

namespace zr {

class MetadataAccess {
 public:
  virtual ~MetadataAccess() = default;

  // The matches newest first (created_at_ns descending, then id descending):
  // their number and the records at [cursor, cursor + limit).
  virtual MetadataPage<TraceAnnotation> annotations_newest_first(const TraceAnnotationFilter& filter,
                                                                 uint64_t cursor, uint64_t limit) = 0;
  virtual Result<TraceAnnotation> add_annotation(const AnnotationInput& input, std::optional<uint64_t> tenant_id) = 0;
  // The changed record; an empty optional when no record has this id (and,
  // when a tenant is given, that tenant).
  virtual Result<std::optional<TraceAnnotation>> update_annotation(uint64_t annotation_id,
                                                                   std::optional<uint64_t> tenant_id,
                                                                   const AnnotationPatch& patch) = 0;

  virtual MetadataPage<DatasetAssociation> dataset_associations_newest_first(
      const DatasetAssociationFilter& filter, uint64_t cursor, uint64_t limit) = 0;
  virtual Result<DatasetAssociation> add_dataset_association(const DatasetAssociationInput& input,
                                                             std::optional<uint64_t> tenant_id) = 0;
};

}  // namespace zr
