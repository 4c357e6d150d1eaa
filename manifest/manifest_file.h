// Reading and writing "manifest.dat": the latest committed manifest together
// with the engine's two id counters. The file is rewritten whole and replaced
// atomically after every commit, and read at open and whenever another
// process may have committed. Loading is strict and quiet: a missing, short,
// corrupt or unknown file loads as absent, and the outcome says which, so the
// engine can decide how to start (see ManifestLoadStatus).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_system.h"
#include "util/result.h"
#include "manifest/manifest.h"

namespace zr {

// A manifest as stored: the manifest and the two id counters.
struct PersistedManifest {
  Manifest manifest;
  uint64_t next_segment_id = 1;
  uint64_t next_chunk_id = 1;
};

// Why a load produced a manifest or not. Everything but kLoaded means "no
// manifest"; kBadMagic, kOldFormat and kFutureFormat are logged as
// "manifest_decode", the others are silent.
enum class ManifestLoadStatus : uint8_t {
  kLoaded,
  kMissing,           // no file at the path
  kUnreadable,        // the file exists but could not be read
  kTooShort,          // fewer than 4 bytes
  kChecksumMismatch,  // the CRC does not match the body
  kBadMagic,
  kOldFormat,     // format version 0: needs migration
  kFutureFormat,  // format version >= 2: written by a newer engine
  kCorrupt,       // truncated header or entry, or an undecodable patch
};

// Short lower-case name of a status ("loaded", "missing", ...), for logs.
std::string_view manifest_load_status_name(ManifestLoadStatus status);

struct ManifestLoad {
  ManifestLoadStatus status = ManifestLoadStatus::kMissing;
  std::optional<PersistedManifest> value;  // set exactly when status is kLoaded

  bool loaded() const { return value.has_value(); }
};

struct ManifestFile {
  // The whole file: CRC-32 followed by the body. One buffer, sized up front.
  static std::string encode(const PersistedManifest& stored);

  // Writes `stored` to `path` through a temporary file next to it (written,
  // synced, closed, renamed over `path`, directory synced). On error the previous file at
  // `path` stays in force. Only the holder of the "write" process lock saves.
  static Status save(const std::string& path, const PersistedManifest& stored,
                     FileSystem& fs = *FileSystem::posix());

  // Reads and checks the whole file; see ManifestLoadStatus. Never fails
  // otherwise; safe to call from any process at any time.
  static ManifestLoad load(const std::string& path, FileSystem& fs = *FileSystem::posix());

  // Decodes the bytes after the CRC. Bytes after the last entry are ignored;
  // a repeated segment id replaces the earlier entry.
  static ManifestLoad decode(std::string_view body);
};

}  // namespace zr
