#pragma once
// Reads the repository's layer table and checks every `#include "..."` of the code against it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel::tests {

struct LayerEntry {
  std::string folder;  // relative to the repository root, no trailing slash
  std::string library;
  bool recursive = false;
  size_t row = 0;  // 0 is the lowest
};

struct LayerTable {
  std::vector<LayerEntry> entries;

  // The entry a file or header path (relative to the root) belongs to: a recursive entry holds
  // every file below its folder, any other entry only the files directly in it; the deepest
  // folder wins.
  const LayerEntry* owner(const std::string& path) const;
};

// Parses the table's text; nullopt (with `error` set) when a line does not read.
std::optional<LayerTable> parse_layer_table(const std::string& text, std::string* error);

struct IncludeViolation {
  std::string file;     // the including file, relative to the root
  size_t line = 0;
  std::string header;   // the included path as written
  std::string reason;
};

// Every quoted include of every .hpp/.cpp below `root`'s code folders (`wire`, `src`, `drox`)
// that points up the table, into another folder of the same row, or from or to a file that no
// entry holds.
std::vector<IncludeViolation> check_includes(const std::filesystem::path& root, const LayerTable& table);

// Sibling folders whose entries interleave in the table: one folder's entries sit both below and
// above the other's, so the picture of the tree contradicts the table (a subfolder of a low folder
// that sits above a folder next to it belongs beside that folder, not inside the low one). Each is
// "a and b interleave" with the two folders in the order of their lowest rows.
std::vector<std::string> interleaved_folders(const LayerTable& table);

// The headers of `shared`, a folder of the table that holds what several others use, that the code
// of fewer than two other entries includes, directly or through other headers of `shared`; the code
// of the `wiring` entries (which put every area together) does not count. Sorted, relative to the
// root: each belongs in the one entry that uses it.
std::vector<std::string> single_area_headers(const std::filesystem::path& root, const LayerTable& table,
                                             const std::string& shared, const std::vector<std::string>& wiring);

}  // namespace qel::tests
