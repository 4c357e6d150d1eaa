// Byte layout of the write-ahead log: frames in "wal.log" and the 40-byte
// checkpoint file "wal.state", with the pure helpers that build and parse
// them. A frame is first_lsn u64, payload_len u32, a current-form batch
// payload, the payload's CRC-32 and the commit byte 0x01, in that order.
#pragma once

#include "util/saturating.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/file_system.h"
#include "core/wal_record.h"

namespace zr {

inline constexpr size_t kFrameHeaderLen = 12;  // first_lsn, payload_len
inline constexpr size_t kFrameOverhead = 17;   // header, crc, commit byte
inline constexpr uint8_t kFrameCommitByte = 0x01;

inline constexpr char kWalStateMagic[8] = {'R', 'Z', 'Z', 'R', 'W', 'S', 'T', '1'};
inline constexpr uint32_t kWalStateVersion = 1;
inline constexpr size_t kWalStateLen = 40;  // magic 8, version 4, base 8, lsn 8, next 8, crc 4

struct WalFrame {
  uint64_t first_lsn = 0;
  std::vector<WalRecord> records;
};

struct ParsedFrames {
  std::vector<WalFrame> frames;
  uint64_t consumed = 0;  // bytes of complete, valid frames from the start
  uint64_t last_offset = 0;  // where the last frame starts (when there is one)
};

struct WalState {
  uint64_t base = 0;            // WAL tail at checkpoint time
  uint64_t checkpoint_lsn = 0;  // every record up to it is in segments
  uint64_t next_lsn = 0;        // next_lsn at checkpoint time
  bool operator==(const WalState&) const = default;
};

using LsnRecord = std::pair<uint64_t, WalRecord>;


// The LSN after a frame: first_lsn + max(record count, 1). An empty frame
// still consumes one LSN.
inline uint64_t lsn_after(const WalFrame& f) {
  return saturating_add(f.first_lsn, f.records.empty() ? 1 : f.records.size());
}

// Appends one whole frame to `out`. Fails (appending nothing) only when the
// payload does not fit the u32 length field.
bool encode_frame_into(uint64_t first_lsn, std::span<const WalRecord> records, std::string& out);

// Parses frames from the start of `bytes` (a frame boundary) and stops at
// the first incomplete, uncommitted, corrupt or undecodable frame; nothing
// after it is read.
ParsedFrames parse_frames_with_consumed(std::string_view bytes);

// Every record with LSN (first_lsn + index) > after_lsn, in LSN order.
std::vector<LsnRecord> collect_after(std::vector<WalFrame>&& frames, uint64_t after_lsn);

std::string encode_wal_state(const WalState& state);
// Accepts exactly 40 bytes with a matching CRC, version 1 and the magic.
std::optional<WalState> decode_wal_state(std::string_view bytes);
// Reads and decodes the state file; anything unreadable or invalid is nothing.
std::optional<WalState> load_wal_state(const std::string& path, FileSystem& fs = *FileSystem::posix());

// Bytes of the file from `offset` up to `end` (or its end, whichever comes
// first), read through the POSIX file system. An unreadable file reads as
// empty.
std::string read_file_from(const std::string& path, uint64_t offset, uint64_t end = UINT64_MAX);
// Current length of the file; 0 when it cannot be read.
uint64_t file_length_or_zero(const std::string& path);

}  // namespace zr
