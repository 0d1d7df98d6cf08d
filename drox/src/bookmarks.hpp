#pragma once
// The bookmark store: the console's list of known clusters, read once at start-up from
// "bookmarks.toml" in the "qel-drox" folder of the user's configuration directory. The console
// never writes the file.
//
// The file is TOML: "version" (unsigned 32-bit, 1 when absent; only 1 is supported) and
// "cluster", an array of tables with "name" and "endpoint" (texts), "default_identity" (optional
// text) and "pinned" (boolean, false when absent); a cluster may also be an array of exactly those
// four values in that order. Unknown keys are ignored. A value of the wrong type, a version outside
// u32 or a cluster without name or endpoint makes the whole file damaged.
//
// Loading never fails start-up: a missing file is an empty store; a damaged file is moved aside
// (renamed, never replacing anything, to "bookmarks.toml.corrupt-{ms}", then
// "bookmarks.toml.corrupt-{ms}-{n}" for n = 1..999) and gives an empty store; the other failures
// give an empty store and one line on standard error. A file of an unsupported version is left
// where it is. Only a regular file of at most kMaxBookmarkFileBytes is read (after following
// links): anything else, a larger file included, is a read failure and is left where it is. Not
// thread-safe; start-up calls it on the main thread.

#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox {

struct Bookmark {
  std::string name;
  std::string endpoint;
  std::optional<std::string> default_identity;
  bool pinned = false;
  friend bool operator==(const Bookmark&, const Bookmark&) = default;
};

struct BookmarkFile {
  uint32_t version = 1;
  std::vector<Bookmark> clusters;
  friend bool operator==(const BookmarkFile&, const BookmarkFile&) = default;
};

struct BookmarkError {
  enum class Kind : uint8_t {
    NoConfigDir,         // "no config directory available"
    Io,                  // "bookmark I/O: {detail}"
    Parse,               // "bookmark parse: {detail}"
    Serialize,           // "bookmark serialize: {detail}"
    UnsupportedVersion,  // "bookmark file version {found} unsupported (expected 1)"
    Invalid,             // "bookmark invalid: {detail}"
  };
  Kind kind = Kind::NoConfigDir;
  std::string detail;
  uint32_t found = 0;  // the version, for UnsupportedVersion

  std::string text() const;
  friend bool operator==(const BookmarkError&, const BookmarkError&) = default;
};

inline constexpr uint32_t kBookmarkVersion = 1;
inline constexpr uint32_t kMaxCorruptCounter = 999;
inline constexpr size_t kMaxBookmarkFileBytes = size_t{1} << 20;

struct BookmarkStore {
  std::vector<Bookmark> clusters;               // in file order; empty after any failure
  std::optional<std::filesystem::path> location;  // none when loading ended with a message
  friend bool operator==(const BookmarkStore&, const BookmarkStore&) = default;
};

// What loading reads of the process: environment variables (none when unset), the password
// database's home directory of the real user (none when the lookup fails or it is empty), and the
// wall clock that stamps a moved-aside file.
struct BookmarkEnv {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::optional<std::string>()> passwd_home;
  const Clock* clock = nullptr;
};

BookmarkEnv system_bookmark_env();

// The file's path: under $XDG_CONFIG_HOME when it is set, non-empty and absolute, else under
// ".config" in the home directory ($HOME when set and non-empty, else the password database's);
// none without either.
std::optional<std::filesystem::path> bookmark_path(const BookmarkEnv& env);

// The document in `text` (outside input), or the reader's error text.
Result<BookmarkFile, std::string> parse_bookmark_file(std::string_view text);

// Moves the damaged file at `path` aside to the first free "corrupt" name (see above), never
// replacing an existing file. Returns the new path, or the system's error text.
Result<std::filesystem::path, std::string> move_aside(const std::filesystem::path& path, uint64_t wall_ms);

// Loading, with its failure as a value (no message printed).
Result<BookmarkStore, BookmarkError> try_load_bookmarks(const BookmarkEnv& env);

// Loading as start-up does it: a failure writes "[drox] bookmark store: {} — using empty store"
// and a line feed to `err_fd` (write errors ignored) and gives the empty store without location.
BookmarkStore load_bookmarks(const BookmarkEnv& env, int err_fd = 2);
BookmarkStore load_bookmarks();

// The cluster picker's rows after its "local" row: copies of the bookmarks, pinned first, then by
// name byte for byte.
std::vector<Bookmark> cluster_picker_rows(const BookmarkStore& store);

}  // namespace qel::drox
