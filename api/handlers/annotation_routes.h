// The annotation and dataset-link route handlers, on MetadataAccess only:
// each reads its query or body, calls the engine's metadata operation with
// the request's tenant, and answers 200 with the record or page JSON, 400
// with the error envelope for bad input, 404 "annotation not found", or 500
// with the envelope when the change cannot be made durable. A
// request with a tenant sees and changes only that tenant's records; one
// without a tenant reaches every record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/engine_json_api.h"
#include "engine/metadata_access.h"

namespace zr {

using OptTenant = std::optional<uint64_t>;

// GET /v1/annotations: filters, newest first, paged.
RouteResponse annotations_json(MetadataAccess& m, std::string_view query, OptTenant tenant);
// POST /v1/annotations.
RouteResponse create_annotation_json(MetadataAccess& m, std::string_view body, OptTenant tenant);
// PATCH /v1/annotations/{id} and POST /v1/annotations/{id}/status.
RouteResponse update_annotation_json(MetadataAccess& m, std::string_view annotation_id, std::string_view body,
                                     OptTenant tenant);
// DELETE /v1/annotations/{id}: a soft delete (status "deleted").
RouteResponse delete_annotation_json(MetadataAccess& m, std::string_view annotation_id, std::string_view body,
                                     OptTenant tenant);

// GET /v1/dataset-links and /v1/dataset-associations.
RouteResponse dataset_associations_json(MetadataAccess& m, std::string_view query, OptTenant tenant);
// POST /v1/dataset-links and /v1/dataset-associations.
RouteResponse create_dataset_association_json(MetadataAccess& m, std::string_view body, OptTenant tenant);

}  // namespace zr
