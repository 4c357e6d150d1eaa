// SegmentStore: the fixed set of operations through which the engine writes
// and reads immutable segments. Reads come as full scans (a whole segment
// decoded) or point reads (only the records of a few spans, fetched through
// the segment's key index). The store is shared by reference count and
// internally synchronised: any host thread may call any operation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "util/result.h"
#include "core/wal_record.h"
#include "wal/record_codec.h"

namespace zr {

// A record (or its fold input) with its row ordinal, the position in the
// segment that deletion vectors refer to.
using OrdinalFoldInput = std::pair<uint32_t, FoldInput>;

// The records of one segment in row-ordinal order and the bytes read.
struct FullRecordScan {
  std::vector<WalRecord> records;
  uint64_t bytes_read = 0;
};

// Result of a point read: matching records in ascending ordinal order (each
// once) and what the read cost, for the read-plan statistics of queries.
template <typename T>
struct PointRead {
  std::vector<std::pair<uint32_t, T>> records;
  uint64_t index_bytes_read = 0;   // index validation and probes
  uint64_t data_bytes_read = 0;    // validation, rebuild and record fetches
  uint64_t indexes_validated = 0;  // 1 if this read validated the index
  uint64_t indexes_rebuilt = 0;    // 1 if this read rebuilt the index
  bool used_index = true;
};

// A data file's length and the checksum it starts with: what a segment
// written from given records must come out as.
struct SegmentDataInfo {
  uint64_t len = 0;
  uint32_t crc = 0;
  bool operator==(const SegmentDataInfo&) const = default;
};

class SegmentStore {
 public:
  virtual ~SegmentStore() = default;

  // Writes segment `id` holding `records` (in row-ordinal order) and its key
  // index. An error means no data file was published under the segment's
  // name: the caller must not reference the segment, nor drop the rows it
  // was meant to hold. A failure to build the index is not an error (readers
  // rebuild it). On success, the length and checksum of the data file.
  virtual Result<SegmentDataInfo> flush_to_segment(SegmentId id, std::span<const WalRecord> records) = 0;

  // Checks the data file against its own checksum (a store may skip files
  // it has already checked whole and knows unchanged); the error says what
  // is wrong (missing, short, checksum mismatch).
  virtual Result<SegmentDataInfo> check_data_file(SegmentId id) const = 0;

  // Keeps what check_data_file learnt about the segments in `live` for the
  // next open; the caller holds the "write" process lock. By default
  // nothing is kept.
  virtual void save_segment_checks(std::span<const SegmentId> /*live*/) {}
  // How many data files check_data_file has read whole so far.
  virtual uint64_t whole_file_checks() const { return 0; }

  // Writes segment `id` again from `records`, provided they encode to
  // exactly `expected`; otherwise fails without touching the files. The
  // damaged data file is set aside first.
  virtual Status rewrite_segment(SegmentId id, std::span<const WalRecord> records,
                                 const SegmentDataInfo& expected) = 0;

  // Sets a damaged data file aside (renamed, never read again) and removes
  // its index; a missing file is not an error.
  virtual void set_aside_segment(SegmentId id) = 0;

  // Records what segment `id`'s data file was written as (a manifest's
  // record of it): from then on reads fail on any other file under its
  // name, even a valid one, instead of answering with another segment's
  // rows. Writes record it themselves.
  virtual void expect_data(SegmentId id, const SegmentDataInfo& info) = 0;

  // Full scans. An error means the segment is missing, truncated, fails its
  // checksum or does not decode; the message says which. Ordinals are
  // positions in the segment.
  virtual Result<std::vector<OrdinalFoldInput>> scan_fold_inputs(SegmentId id) const = 0;
  virtual Result<std::vector<WalRecord>> scan_records(SegmentId id) const = 0;
  virtual Result<FullRecordScan> scan_records_with_stats(SegmentId id) const = 0;

  // Deletes the segment's files; files already gone are not an error.
  virtual void unlink_segment(SegmentId id) = 0;

  // Point reads of the records whose (trace_id, span_id) is in `keys`.
  // Nothing means "scan the segment fully instead": too many keys, no usable
  // index, or any I/O, checksum, decode or key mismatch on the way.
  virtual std::optional<PointRead<FoldInput>> scan_fold_inputs_for_keys(SegmentId id,
                                                                        std::span<const SpanKey> keys) const = 0;
  virtual std::optional<PointRead<WalRecord>> scan_records_for_keys(SegmentId id,
                                                                    std::span<const SpanKey> keys) const = 0;
  // The same point read for readers that never show input or output texts:
  // a store may leave them out (checksums and decoding are checked as for
  // any point read). By default they are read along.
  virtual std::optional<PointRead<WalRecord>> scan_records_for_keys_without_texts(
      SegmentId id, std::span<const SpanKey> keys) const {
    return scan_records_for_keys(id, keys);
  }

  // For each of `ids`, whether the store knows (from a valid key index)
  // that the segment holds no key in [first, last]: a point read of such a
  // segment for keys in that range would find nothing. A store that does
  // not know answers false.
  virtual std::vector<bool> known_to_miss(std::span<const SegmentId> ids, const SpanKey& /*first*/,
                                          const SpanKey& /*last*/) const {
    return std::vector<bool>(ids.size(), false);
  }

  // Scans restricted to the span fields of projection mask `mask`, or to the
  // events with start <= ts <= end. Nothing means "not served here".
  virtual std::optional<std::vector<OrdinalFoldInput>> scan_fold_inputs_projected(SegmentId id,
                                                                                  uint64_t mask) const = 0;
  virtual std::optional<std::vector<OrdinalFoldInput>> scan_fold_inputs_in_time(SegmentId id, int64_t start,
                                                                                int64_t end,
                                                                                uint64_t mask) const = 0;

  // Calls `fn(ordinal, view)` for every record of the segment with the
  // members a trace summary reads (what the listing projection decodes),
  // without building records. False when not served here or when the
  // segment does not read, checksum or decode; the caller then scans, and
  // drops what it was given.
  using SummaryVisitor = std::function<void(uint32_t ordinal, const RecordSummaryView& record)>;
  virtual bool scan_record_summaries(SegmentId /*id*/, const SummaryVisitor& /*fn*/) const { return false; }
};

}  // namespace zr
