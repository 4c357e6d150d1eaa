// JSON templates of the annotation and dataset-link records: ids, trace ids
// and times as quoted decimals, optional ids and texts as null or quoted,
// scores as bare numbers, attributes as an object whose values are the stored
// compact JSON texts, unchanged, in key order.
#pragma once

#include <string>

#include "json/json_writer.h"
#include "metadata/metadata_records.h"

namespace zr {

void write_json_annotation(JsonWriter& w, const TraceAnnotation& r);
void write_json_dataset_association(JsonWriter& w, const DatasetAssociation& r);

std::string json_annotation(const TraceAnnotation& r);
std::string json_dataset_association(const DatasetAssociation& r);

}  // namespace zr
