#pragma once
// Side files: the events a persistent channel file moved out of its log (events its leader's group
// did not keep, `RedexFile::set_aside_from`), kept in the channel directory and never read back
// into the log.
//
// Names. The first set of the range [first, end) is "diverged-{first}-{end}"; a later set of the
// same range never replaces it and is "diverged-{first}-{end}.{n}", n = 2, 3, ... in the order the
// sets were kept. A set is written as "diverged-{first}-{end}.tmp", synced, and takes its name by
// a rename that fails rather than replace, then the directory is synced: a name, once it holds a
// set, holds that set. The log is cut only after that, so a leftover ".tmp" never holds the only
// copy of anything, and an open removes it.
//
// Layout (little-endian), one table shared by the encoder and the decoder:
//   0  4 bytes "RDSA"
//   4  u8  format version 1
//   5  3 zero bytes
//   8  u64 first
//   16 u64 end
//   24 u64 number of events
//   32 u64 length of the body in bytes
//   40 u64 XXH3-64 (seed 0) of the body
//   48 u32 low 32 bits of XXH3-64 (seed 0) of bytes 0-47
//   52 the body: per event a u64 sequence, a u32 length and the payload, back to back
// A file is whole when the head checks, names the range of the file's name, and the body has
// exactly the stated length and hash and holds the stated number of events, their sequences
// increasing inside [first, end). Earlier builds wrote the body alone; such a file reads as
// `Legacy` when its records are whole, in order and inside its name's range (a cut between two
// records cannot be told from a whole file there). Anything else is torn: reported, never read as
// events.
//
// Synchronous file-system work on the caller's thread, through a `StorageEnv`.

#include "src/adapter/qel/redex/memory_segment.hpp"
#include "src/adapter/qel/redex/redex_error.hpp"
#include "src/adapter/qel/redex/replication_message.hpp"
#include "src/adapter/qel/redex/storage_env.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::redex {

inline constexpr std::string_view kSideFilePrefix = "diverged-";
inline constexpr std::string_view kSideFileTmpSuffix = ".tmp";

inline constexpr std::size_t kSideHeadLen = 52;
inline constexpr std::size_t kSideMagicAt = 0;
inline constexpr std::size_t kSideVersionAt = 4;
inline constexpr std::size_t kSideZeroAt = 5;
inline constexpr std::size_t kSideFirstAt = 8;
inline constexpr std::size_t kSideEndAt = 16;
inline constexpr std::size_t kSideCountAt = 24;
inline constexpr std::size_t kSideBodyLenAt = 32;
inline constexpr std::size_t kSideBodyHashAt = 40;
inline constexpr std::size_t kSideHeadCheckAt = 48;
inline constexpr std::array<uint8_t, 4> kSideMagic = {'R', 'D', 'S', 'A'};
inline constexpr uint8_t kSideVersion = 1;

// Which set of the range [first, end) a name stands for: 1 for the bare name, n for ".{n}".
struct SideFileName {
  uint64_t first = 0;
  uint64_t end = 0;
  uint32_t ordinal = 1;
  friend bool operator==(const SideFileName&, const SideFileName&) = default;
};

std::string side_file_name(const SideFileName& name);
// The name of a side file, or nothing: decimal numbers without leading zeros, first below end,
// an ordinal of at least 2 after the dot. The ".tmp" name is not a side file's.
std::optional<SideFileName> parse_side_file_name(std::string_view name);
std::string side_file_tmp_name(uint64_t first, uint64_t end);
bool is_side_file_tmp_name(std::string_view name);

std::vector<uint8_t> encode_side_file(uint64_t first, uint64_t end, std::span<const RedexEvent> events);

struct SideFileContents {
  bool legacy = false;  // written by an earlier build, without a head
  std::vector<SyncEntry> events;
};
// The events of a side file of [first, end). A torn file is `Decode` with what is wrong.
Result<SideFileContents, RedexError> decode_side_file(std::span<const uint8_t> bytes, uint64_t first, uint64_t end);
// The same, read from `path`, whose last component must be a side file's name (`Decode`
// otherwise); a file that cannot be read is `Io`.
Result<SideFileContents, RedexError> read_side_file(StorageEnv& env, const std::string& path);

enum class SideFileState : uint8_t {
  Whole,       // its head and body check
  Legacy,      // an earlier build's file whose records are whole
  Torn,        // not whole: never read as events
  Unreadable,  // the file could not be read
};
std::string_view side_file_state_text(SideFileState state);

// One side file found in a channel directory.
struct SideFile {
  std::string name;
  SideFileName range;
  SideFileState state = SideFileState::Torn;
  uint64_t events = 0;  // events it holds; 0 unless whole or legacy
  std::string detail;   // what is wrong, when torn or unreadable
};

// Every regular file of the channel directory named as a side file, each read and checked,
// ordered by range and ordinal. A directory that cannot be listed is the error; a missing one has
// none.
Result<std::vector<SideFile>, OsError> list_side_files(StorageEnv& env, const std::string& channel_dir);

// Removes the ".tmp" files of set-asides a killed writer left. Failures are ignored.
void remove_side_file_tmps(StorageEnv& env, const std::string& channel_dir);

// Keeps `bytes`, an encoded set of [first, end), in the channel directory under a name no other
// set holds, and returns that name: a whole side file of the range that already holds exactly
// these bytes (a set kept before a crash cut the log) is kept as it is; otherwise the bytes go to
// the ".tmp" file, synced, renamed without replacing to the first free name of the range, and the
// directory is synced. Only when this succeeds do the events count as kept. A failure removes the
// ".tmp" file when it can; a set renamed before the failure stays, whole.
Result<std::string, OsError> keep_side_file(StorageEnv& env, const std::string& channel_dir, uint64_t first,
                                            uint64_t end, std::span<const uint8_t> bytes);

}  // namespace qel::redex
