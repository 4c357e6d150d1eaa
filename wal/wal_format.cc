// Frame and state-file encoding and parsing, and the tolerant file reads the
// WAL uses at open, replay and refresh (an unreadable log reads as empty).
#include "wal/wal_format.h"

#include <algorithm>
#include <cstring>

#include "util/bytes.h"
#include "util/crc32.h"
#include "wal/record_codec.h"

namespace zr {

// The length is written as 0 and patched after the batch is encoded, so the batch is encoded only
// once. For example, a 100-byte payload gives a 117-byte frame (kFrameOverhead 17 plus the
// payload).
bool encode_frame_into(uint64_t first_lsn, std::span<const WalRecord> records, std::string& out) {
  const size_t start = out.size();
  put_u64(out, first_lsn);
  put_u32(out, 0);
  const size_t payload_start = out.size();
  encode_batch_into(records, out);
  const size_t payload_len = out.size() - payload_start;
  if (payload_len > UINT32_MAX) {
    // Cutting `out` back to `start` leaves nothing partial behind for the caller.
    out.resize(start);
    return false;
  }
  patch_u32(out, payload_start - 4, static_cast<uint32_t>(payload_len));
  // The CRC covers only the payload, not first_lsn or the length.
  put_u32(out, crc32(std::string_view(out).substr(payload_start, payload_len)));
  put_u8(out, kFrameCommitByte);
  return true;
}

// `consumed` advances only past a frame that passes every check, so it marks where a torn or
// corrupt tail begins.
ParsedFrames parse_frames_with_consumed(std::string_view bytes) {
  ParsedFrames out;
  const uint64_t n = bytes.size();
  uint64_t p = 0;
  while (p + kFrameHeaderLen <= n) {
    const char* h = bytes.data() + p;
    const uint64_t first_lsn = load_u64(h);
    const uint64_t payload_len = load_u32(h + 8);
    // The trailing 5 bytes are the 4-byte CRC and the commit byte. payload_len fits in 32 bits, so
    // this 64-bit sum does not overflow for any realistic offset.
    const uint64_t end = p + kFrameHeaderLen + payload_len + 5;
    if (end > n || static_cast<uint8_t>(bytes[end - 1]) != kFrameCommitByte) break;
    std::string_view payload = bytes.substr(p + kFrameHeaderLen, payload_len);
    if (crc32(payload) != load_u32(bytes.data() + end - 5)) break;
    auto records = decode_batch(payload);
    if (!records) break;
    out.frames.push_back(WalFrame{first_lsn, std::move(*records)});
    out.last_offset = p;
    p = out.consumed = end;
  }
  return out;
}

std::vector<LsnRecord> collect_after(std::vector<WalFrame>&& frames, uint64_t after_lsn) {
  std::vector<LsnRecord> out;
  for (auto& f : frames) {
    for (size_t i = 0; i < f.records.size(); ++i) {
      // A record's LSN is first_lsn + index. An empty frame contributes no records, though it
      // consumed one LSN.
      const uint64_t lsn = f.first_lsn + i;
      if (lsn > after_lsn) out.emplace_back(lsn, std::move(f.records[i]));
    }
  }
  return out;
}

std::string encode_wal_state(const WalState& s) {
  std::string out;
  out.reserve(kWalStateLen);
  out.append(kWalStateMagic, sizeof kWalStateMagic);
  put_u32(out, kWalStateVersion);
  put_u64(out, s.base);
  put_u64(out, s.checkpoint_lsn);
  put_u64(out, s.next_lsn);
  // The 36 bytes of magic, version, base, checkpoint_lsn and next_lsn are covered by the CRC,
  // giving kWalStateLen of 40.
  put_u32(out, crc32(out));
  return out;
}

std::optional<WalState> decode_wal_state(std::string_view b) {
  if (b.size() != kWalStateLen) return std::nullopt;
  if (crc32(b.substr(0, 36)) != load_u32(b.data() + 36)) return std::nullopt;
  // Offsets 8, 12, 20 and 28 follow the layout written by encode_wal_state.
  if (load_u32(b.data() + 8) != kWalStateVersion) return std::nullopt;
  if (std::memcmp(b.data(), kWalStateMagic, sizeof kWalStateMagic) != 0) return std::nullopt;
  return WalState{load_u64(b.data() + 12), load_u64(b.data() + 20), load_u64(b.data() + 28)};
}

std::optional<WalState> load_wal_state(const std::string& path, FileSystem& fs) {
  auto bytes = read_file(fs, path);
  if (!bytes) return std::nullopt;
  return decode_wal_state(*bytes);
}

uint64_t file_length_or_zero(const std::string& path) { return file_length_or_zero(*FileSystem::posix(), path); }

std::string read_file_from(const std::string& path, uint64_t offset, uint64_t end) {
  return read_file_range(*FileSystem::posix(), path, offset, end);
}

}  // namespace zr
