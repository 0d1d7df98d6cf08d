#pragma once
// The directory of a persistent channel and the file-system helpers that recovery and compaction
// share.
//
// A channel directory holds "manifest" (16 bytes naming the live generation), at times
// "manifest.tmp" (the next manifest while it is written), and one directory per generation named
// "v" and the generation as ten zero-padded digits, each holding "idx", "dat" and "ts". Anything
// else in it is left alone.
//
// Manifest layout (little-endian), one table shared by the encoder and the decoder:
//   0  4 bytes "REDM"
//   4  u8  format version 1
//   5  u32 live generation (never 0)
//   9  3 zero bytes
//   12 u32 low 32 bits of XXH3-64 (seed 0) over bytes 0-11
// Bytes after the sixteenth are ignored.
//
// Every helper is synchronous file-system work on the caller's thread, through a `StorageEnv`.

#include "src/adapter/qel/redex/index_entry.hpp"
#include "src/adapter/qel/redex/redex_error.hpp"
#include "src/adapter/qel/redex/storage_env.hpp"
#include "wire/src/channel/name.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::redex {

inline constexpr std::string_view kManifestName = "manifest";
inline constexpr std::string_view kManifestTmpName = "manifest.tmp";
inline constexpr std::string_view kIdxName = "idx";
inline constexpr std::string_view kDatName = "dat";
inline constexpr std::string_view kTsName = "ts";

inline constexpr std::size_t kManifestLen = 16;
inline constexpr std::size_t kManifestMagicAt = 0;
inline constexpr std::size_t kManifestVersionAt = 4;
inline constexpr std::size_t kManifestGenerationAt = 5;
inline constexpr std::size_t kManifestZeroAt = 9;
inline constexpr std::size_t kManifestCheckAt = 12;
inline constexpr std::array<uint8_t, 4> kManifestMagic = {'R', 'E', 'D', 'M'};
inline constexpr uint8_t kManifestVersion = 1;

// "dat" never grows past 3 GiB, so every offset fits a u32.
inline constexpr uint64_t kMaxDatLen = 0xC000'0000ull;

std::array<uint8_t, kManifestLen> encode_manifest(uint32_t generation);
// The generation a manifest names, or nothing when it is not valid.
std::optional<uint32_t> decode_manifest(std::span<const uint8_t> bytes);

// Whether `segment` names an entry a channel directory keeps for itself: a generation directory
// ("v" and ten digits, whatever their value), "idx", "dat", "ts", "manifest", or one of those with
// ".tmp" after it.
bool is_channel_dir_entry(std::string_view segment);

// The base directory extended by one component per '/'-separated segment of the name. A
// validated name has no empty, "." or ".." segment, so the result always lies below `base`. Each
// segment after the first becomes an entry of the directory of the channel named by the segments
// before it, so one that names an entry that directory keeps for itself (`is_channel_dir_entry`)
// would reach that channel's files: such a name is refused with `Channel`.
Result<std::string, RedexError> channel_dir(const std::string& base, const wire::ChannelName& name);
// "v" and ten digits.
std::string generation_name(uint32_t generation);
std::string generation_dir(const std::string& channel_dir, uint32_t generation);
// The generation an entry name stands for: "v" and ten ASCII digits, fitting a u32, not 0.
std::optional<uint32_t> parse_generation_name(std::string_view name);

// Writes "manifest.tmp" (created 0600, written whole, synced), renames it over "manifest", then
// syncs the directory (a failure of that last step is ignored). A failure before the rename leaves
// the old manifest in force and "manifest.tmp" behind.
Status<OsError> write_manifest(StorageEnv& env, const std::string& channel_dir, uint32_t generation);

// The whole file; a missing file reads as empty.
Result<std::vector<uint8_t>, RedexError> read_file_or_empty(StorageEnv& env, const std::string& path);
// The same, read into one shared block of the file's size (the buffer a channel's heap takes over
// without a copy); a missing or empty file reads as an empty handle.
Result<wire::SharedBytes, RedexError> read_shared_or_empty(StorageEnv& env, const std::string& path);

// Opens the path read-only (a file or a directory) and syncs it.
Status<OsError> fsync_path(StorageEnv& env, const std::string& path);

// Creates the file at `path` (0600) or cuts the one there, writes `bytes` whole and syncs it.
Status<OsError> write_synced(StorageEnv& env, const std::string& path, std::span<const uint8_t> bytes);

// Why `write_durable_file` failed, and whether the file had taken its name by then (then only the
// sync of the directory failed, and the file is whole under that name).
struct DurableWriteError {
  OsError error;
  bool named = false;
};

// Gives the directory `dir` a file of `bytes` that a crash leaves either whole under its name or
// not named at all: the bytes go to `tmp` in `dir` (`write_synced`), `name(tmp)` renames it (the
// rename is the caller's: one that replaces, or one that never does) and returns the path it
// took, then `dir` is synced so that the name lasts. Returns that path. Nothing is removed on a
// failure: a file that has not taken its name is at `tmp`, whole or not.
Result<std::string, DurableWriteError> write_durable_file(
    StorageEnv& env, const std::string& dir, const std::string& tmp, std::span<const uint8_t> bytes,
    const std::function<Result<std::string, OsError>(const std::string& tmp)>& name);
// The same with a rename over `path`, replacing what is there.
Result<std::string, DurableWriteError> replace_durable_file(StorageEnv& env, const std::string& dir,
                                                           const std::string& tmp, const std::string& path,
                                                           std::span<const uint8_t> bytes);

// Writes generation `generation` in full: creates its directory, writes "idx", "dat" and "ts"
// (each created 0600, written whole, synced, in that order), then syncs the directory. It is then
// durable but not live: the caller switches the manifest to it. A failure may leave the directory
// behind, which the next open removes (the manifest never named it).
Status<OsError> write_generation(StorageEnv& env, const std::string& channel_dir, uint32_t generation,
                                 std::span<const uint8_t> idx, std::span<const uint8_t> dat,
                                 std::span<const uint8_t> ts);

// Removes the generation's directory with everything in it; failures are ignored.
void remove_generation(StorageEnv& env, const std::string& channel_dir, uint32_t generation);

// "idx", "dat" and "ts" of the generation all exist as regular files (links followed).
bool generation_is_complete(StorageEnv& env, const std::string& channel_dir, uint32_t generation);

// The generation directories (not links, not files), highest first. A missing channel directory
// has none.
Result<std::vector<uint32_t>, OsError> list_generations(StorageEnv& env, const std::string& channel_dir);

// The first `count` timestamps of a "ts" file; nothing when it is missing or shorter.
Result<std::optional<std::vector<uint64_t>>, RedexError> read_timestamps(StorageEnv& env, const std::string& path,
                                                                         uint64_t count);

// The largest end of a heap entry's payload; nothing without heap entries.
std::optional<uint64_t> max_heap_end(std::span<const IndexEntry> entries);

// Removes every generation but the live one, and the leftover "manifest.tmp". Every failure is
// ignored.
void remove_stale_generations(StorageEnv& env, const std::string& channel_dir, uint32_t live);

}  // namespace qel::redex
