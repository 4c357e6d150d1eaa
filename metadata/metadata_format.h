// Layout constants of "metadata.dat": a little-endian u32 CRC-32 of the body,
// then the body: magic "DMRZ", version, the four id counters (two in version
// 1), then the annotation, dataset-link, audit and policy lists (the last two
// only in version 2), each a u64 count followed by its records. Every record
// member is written in declaration order: u64/u32 fixed width, enumerations
// and flags one byte, strings as a u64 length plus UTF-8 bytes, optional
// values as a tag byte (0 absent) plus the value, string maps as a u64 count
// plus key/value strings in key order, id lists as a u64 count plus u64s.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::metadata_format {

inline constexpr char kFileName[] = "metadata.dat";
inline constexpr uint32_t kMagic = 0x5A524D44;  // the bytes "DMRZ"
inline constexpr uint32_t kVersion1 = 1;        // two counters, two lists
inline constexpr uint32_t kVersion = 2;         // written; four counters, four lists
inline constexpr size_t kCrcBytes = 4;

// Smallest encoding of one record of each kind (every optional absent, every
// string and map empty); a stored count that the remaining bytes cannot hold
// at this size is rejected before anything is reserved.
inline constexpr size_t kMinAnnotationBytes = 58;
inline constexpr size_t kMinAssociationBytes = 58;
inline constexpr size_t kMinAuditBytes = 148;
inline constexpr size_t kMinPolicyBytes = 54;
inline constexpr size_t kMinMapEntryBytes = 16;

}  // namespace zr::metadata_format
