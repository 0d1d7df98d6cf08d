/*
 * Parses a text layer table of folder=library entries grouped into rows, maps each repository path
 * to the entry that owns it, and runs three checks over the code tree. code_files gathers the .hpp
 * and .cpp files under wire, src and drox, and quoted_include pulls the path out of each `#include
 * "..."` line. check_includes compares the rows of the including entry and the included entry.
 * interleaved_folders looks at the table alone, and single_area_headers follows includes
 * transitively inside one shared folder. Every check resolves ownership through LayerTable::owner,
 * which picks the deepest matching folder.
 */
#include "tests/layers/layer_check.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace qel::tests {
inline namespace QEL_TEST_LOCAL {

// Returns everything before the last slash, so "src/a/b.hpp" gives "src/a" and "clock.hpp" gives
// the empty string; interleaved_folders relies on that empty result to end its climb up the tree.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The quoted path of an `#include "..."` line, none for any other line.
std::optional<std::string> quoted_include(const std::string& line) {
  // Spaces and tabs are skipped before '#', after it and after "include", so `  #  include
  // "a/b.hpp"` yields "a/b.hpp". An angle-bracket include or an unclosed quote yields nothing.
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return std::nullopt;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return std::nullopt;
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || line[i] != '"') return std::nullopt;
  const size_t end = line.find('"', i + 1);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(i + 1, end - i - 1);
}

// True only when folder is a strict prefix followed by a slash, so "src/ab" is not under "src/a"
// and no path is under itself; owner tests equality separately.
bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Every .hpp and .cpp below the code folders (`wire`, `src`, `drox`), sorted.
std::vector<std::filesystem::path> code_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const char* top : {"wire", "src", "drox"}) {
    const auto base = root / top;
    // A missing code folder is skipped, so a fixture tree needs only the folders it uses.
    if (!std::filesystem::exists(base)) continue;
    for (const auto& f : std::filesystem::recursive_directory_iterator(base)) {
      if (!f.is_regular_file()) continue;
      const auto ext = f.path().extension();
      if (ext == ".hpp" || ext == ".cpp") files.push_back(f.path());
    }
  }
  // Sorting fixes the order of reported violations and headers regardless of directory iteration
  // order, which the fixture tests depend on.
  std::sort(files.begin(), files.end());
  return files;
}

// The quoted includes of a file, in order.
std::vector<std::string> quoted_includes(const std::filesystem::path& path) {
  std::vector<std::string> out;
  // A file that cannot be opened fails the first getline and yields no includes.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto quoted = quoted_include(line)) out.push_back(std::move(*quoted));
  }
  return out;
}

}  // namespace

const LayerEntry* LayerTable::owner(const std::string& path) const {
  // Ownership goes by the file's folder, so "src/adapter/qel/router.hpp" is matched as
  // "src/adapter/qel". A recursive entry matches that folder or any folder below it; a plain entry
  // needs an exact match.
  const std::string dir = parent_of(path);
  const LayerEntry* best = nullptr;
  for (const auto& e : entries) {
    const bool holds = e.recursive ? (dir == e.folder || under(dir, e.folder)) : dir == e.folder;
    if (holds && (best == nullptr || e.folder.size() > best->folder.size())) best = &e;
  }
  return best;
}

std::optional<LayerTable> parse_layer_table(const std::string& text, std::string* error) {
  LayerTable table;
  std::istringstream lines(text);
  std::string line;
  // row counts only lines that hold at least one entry, so blank or comment-only lines do not open
  // a row. number counts every line and is used for error messages.
  size_t row = 0;
  size_t number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const auto hash = line.find('#');
    // Everything from '#' onward is a comment and is cut before the words are read.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string word;
    bool any = false;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == word.size()) {
        if (error != nullptr) *error = "line " + std::to_string(number) + ": expected folder=library, got " + word;
        return std::nullopt;
      }
      LayerEntry e;
      e.folder = word.substr(0, eq);
      e.library = word.substr(eq + 1);
      if (e.folder.size() > 3 && e.folder.ends_with("/**")) {
        e.folder.resize(e.folder.size() - 3);
        e.recursive = true;
      }
      e.row = row;
      table.entries.push_back(std::move(e));
      any = true;
    }
    // Several entries on one line share that line's row.
    if (any) ++row;
  }
  return table;
}

std::vector<IncludeViolation> check_includes(const std::filesystem::path& root, const LayerTable& table) {
  std::vector<IncludeViolation> out;
  for (const auto& path : code_files(root)) {
    // generic_string gives forward slashes, so the path compares with the table's folders and with
    // include paths.
    const std::string rel = std::filesystem::relative(path, root).generic_string();
    const LayerEntry* from = table.owner(rel);
    if (from == nullptr) {
      out.push_back({rel, 0, "", "no row of the layer table holds this file"});
      continue;
    }
    std::ifstream in(path);
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
      ++number;
      const auto quoted = quoted_include(line);
      if (!quoted) continue;
      const std::string& header = *quoted;
      // The included path is resolved exactly as written, so it has to be root-relative like the
      // table's folders.
      const LayerEntry* to = table.owner(header);
      if (to == nullptr) {
        out.push_back({rel, number, header, "no row of the layer table holds the header"});
      } else if (to->row > from->row) {
        out.push_back({rel, number, header, from->folder + " includes " + to->folder + ", a higher row"});
      } else if (to->row == from->row && to != from) {
        out.push_back({rel, number, header, from->folder + " includes " + to->folder + ", on its own row"});
      }
    }
  }
  return out;
}

std::vector<std::string> interleaved_folders(const LayerTable& table) {
  // Every folder that holds an entry, with the lowest and highest rows of the entries below it.
  std::map<std::string, std::pair<size_t, size_t>> spans;
  for (const auto& e : table.entries) {
    // The entry's row is recorded for its folder and for every ancestor up to the top component.
    // With "a/behavior" on row 0 and "a/behavior/runtime" on row 3, both "a/behavior" and "a" span
    // rows 0..3.
    for (std::string folder = e.folder; !folder.empty(); folder = parent_of(folder)) {
      // A new folder is seeded with the entry's row, which the min and max below leave unchanged;
      // for an existing folder they widen the span.
      auto [it, fresh] = spans.try_emplace(folder, e.row, e.row);
      it->second.first = std::min(it->second.first, e.row);
      it->second.second = std::max(it->second.second, e.row);
    }
  }
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> found;
  for (auto a = spans.begin(); a != spans.end(); ++a) {
    for (auto b = std::next(a); b != spans.end(); ++b) {
      // Only siblings that share a parent are compared, so a folder is never set against its own
      // subfolders.
      if (parent_of(a->first) != parent_of(b->first)) continue;
      const auto [a_low, a_high] = a->second;
      const auto [b_low, b_high] = b->second;
      // In the test table, "a/behavior" spans 0..3 and "a/mesh" spans 1..2; 0<2 and 1<3, so they
      // interleave. "a/store" spans 3..3 and only touches 0..3, since 3<3 is false.
      if (!(a_low < b_high && b_low < a_high)) continue;  // one row in common is no contradiction
      // Map order already makes a's name the smaller one, so the name only breaks ties between
      // equal lowest rows.
      const bool a_first = std::pair(a_low, a->first) < std::pair(b_low, b->first);
      const std::string& lower = a_first ? a->first : b->first;
      const std::string& upper = a_first ? b->first : a->first;
      // The sort key is the smaller lowest row. Its second member is 0 for every result, so ties
      // fall to the message text.
      found.push_back({{std::min(a_low, b_low), 0}, lower + " and " + upper + " interleave"});
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::vector<std::string> single_area_headers(const std::filesystem::path& root, const LayerTable& table,
                                             const std::string& shared, const std::vector<std::string>& wiring) {
  // operator[] adds an empty list for any header that is not in the tree when it is looked up
  // later.
  std::map<std::string, std::vector<std::string>> includes;  // file -> its quoted includes
  for (const auto& path : code_files(root)) {
    includes[std::filesystem::relative(path, root).generic_string()] = quoted_includes(path);
  }
  // The entries whose code reaches each header of `shared`.
  std::map<std::string, std::set<std::string>> users;
  for (const auto& [file, direct] : includes) {
    const LayerEntry* from = table.owner(file);
    // Files that no entry holds, files of the shared folder itself and files of wiring entries do
    // not count as users.
    if (from == nullptr || from->folder == shared) continue;
    if (std::find(wiring.begin(), wiring.end(), from->folder) != wiring.end()) continue;
    std::vector<std::string> pending;
    std::set<std::string> reached;
    for (const auto& h : direct) {
      // Only headers directly in shared are followed, not those in its subfolders, because
      // parent_of must equal shared exactly. reached keeps a header from being queued twice and
      // stops include cycles.
      if (parent_of(h) == shared && reached.insert(h).second) pending.push_back(h);
    }
    while (!pending.empty()) {
      const std::string h = std::move(pending.back());
      pending.pop_back();
      // Users are recorded by entry folder, so many files of one entry count once.
      users[h].insert(from->folder);
      for (const auto& next : includes[h]) {
        if (parent_of(next) == shared && reached.insert(next).second) pending.push_back(next);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& [file, direct] : includes) {
    // A header reached by one entry or by none is reported. For example, lonely.hpp, reached only
    // from org, has one user. The output follows map key order, so it is sorted.
    if (parent_of(file) == shared && file.ends_with(".hpp") && users[file].size() < 2) out.push_back(file);
  }
  return out;
}

}  // namespace qel::tests
