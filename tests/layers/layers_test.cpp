// Code includes only its own folder and the folders on lower rows of the layer table.

#include "tests/layers/layer_check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qel::tests {
inline namespace QEL_TEST_LOCAL {

// CTest hands the source tree over in the environment; a run by hand from the tree works too.
std::filesystem::path source_root() {
  const char* dir = std::getenv("QEL_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::current_path();
}

const std::filesystem::path kRoot = source_root();

LayerTable repository_table() {
  std::ifstream in(kRoot / "layers.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  auto table = parse_layer_table(text.str(), &error);
  if (!table) ADD_FAILURE() << error;
  return table.value_or(LayerTable{});
}

std::string describe(const std::vector<IncludeViolation>& violations) {
  std::string out;
  for (const auto& v : violations) {
    out += v.file + ":" + std::to_string(v.line) + " \"" + v.header + "\": " + v.reason + "\n";
  }
  return out;
}

TEST(LayerTable, EveryIncludeOfTheCodePointsDownTheTable) {
  const auto table = repository_table();
  ASSERT_FALSE(table.entries.empty());
  const auto violations = check_includes(kRoot, table);
  EXPECT_TRUE(violations.empty()) << describe(violations);
}

TEST(LayerTable, AnUpwardOrSidewaysIncludeIsReported) {
  // The fixture tree holds one subnet header that includes the node core (a higher row), the
  // channel folder (its subnet sibling on one row) and the wire clock (below: allowed).
  const auto violations = check_includes(kRoot / "tests/layers/fixture", repository_table());
  ASSERT_EQ(violations.size(), 2u) << describe(violations);
  EXPECT_EQ(violations[0].file, "src/adapter/qel/subnet/upward.hpp");
  EXPECT_EQ(violations[0].header, "src/adapter/qel/channel/channel_guard.hpp");
  EXPECT_EQ(violations[0].reason, "src/adapter/qel/subnet includes src/adapter/qel/channel, on its own row");
  EXPECT_EQ(violations[1].header, "src/adapter/qel/mesh/node/mesh_node.hpp");
  EXPECT_EQ(violations[1].reason, "src/adapter/qel/subnet includes src/adapter/qel/mesh/node, a higher row");
}

TEST(LayerTable, RecursiveEntriesHoldTheirSubfoldersAndOthersOnlyTheirOwnFiles) {
  const auto table = parse_layer_table("wire/src/**=w\nsrc/adapter=a\nsrc/adapter/qel=q # note\n", nullptr);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->entries.size(), 3u);
  EXPECT_EQ(table->owner("wire/src/crypto/aead.hpp")->library, "w");
  EXPECT_EQ(table->owner("wire/src/clock.hpp")->library, "w");
  EXPECT_EQ(table->owner("src/adapter/adapter_error.hpp")->library, "a");
  EXPECT_EQ(table->owner("src/adapter/qel/router.hpp")->library, "q");
  EXPECT_EQ(table->owner("src/adapter/qel/mesh/node/mesh_node.hpp"), nullptr);
  EXPECT_EQ(table->owner("src/adapter/qel/router.hpp")->row, 2u);
  std::string error;
  EXPECT_FALSE(parse_layer_table("wire/src\n", &error).has_value());
  EXPECT_EQ(error, "line 1: expected folder=library, got wire/src");
}

TEST(LayerTable, TheFoldersOfTheTreeMatchTheRowsOfTheTable) {
  const auto table = repository_table();
  ASSERT_FALSE(table.entries.empty());
  EXPECT_EQ(interleaved_folders(table), std::vector<std::string>{});
}

TEST(LayerTable, ASubfolderAboveItsParentsSiblingIsReported) {
  // A runtime folder inside behavior/ that sits above the mesh, beside the mesh sitting above
  // behavior/: behavior/'s entries reach below and above mesh/'s. Entries on one row do not
  // interleave, nor does a folder with the subfolders inside it.
  const auto table = parse_layer_table(
      "a/behavior=b\n"
      "a/mesh/core=c\n"
      "a/mesh/node=n\n"
      "a/behavior/runtime=r a/store=s\n",
      nullptr);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(interleaved_folders(*table), std::vector<std::string>{"a/behavior and a/mesh interleave"});
}

// The mesh's core holds what several of its areas share; a table group or piece only one area uses
// lives in that area. The node, which builds every area's tables, does not count as a user.
TEST(LayerTable, TheMeshCoreHoldsOnlyWhatSeveralAreasShare) {
  const auto table = repository_table();
  ASSERT_FALSE(table.entries.empty());
  EXPECT_EQ(single_area_headers(kRoot, table, "src/adapter/qel/mesh/core", {"src/adapter/qel/mesh/node"}),
            std::vector<std::string>{});
}

TEST(LayerTable, ASharedFoldersHeaderThatOneAreaUsesIsReported) {
  // In the fixture tree, org and routing both include the core's `shared.hpp`; only org includes
  // `lonely.hpp`, and the node, which includes both, does not count. `inner.hpp` is reached by both
  // areas through `shared.hpp`.
  const auto found = single_area_headers(kRoot / "tests/layers/fixture", repository_table(),
                                         "src/adapter/qel/mesh/core", {"src/adapter/qel/mesh/node"});
  EXPECT_EQ(found, std::vector<std::string>{"src/adapter/qel/mesh/core/lonely.hpp"});
}

// Test sources and fuzz targets compile several to a translation unit, so a file-local helper in a
// plain anonymous namespace could meet a neighbour's helper of the same name.
TEST(TestSources, FileLocalHelpersSitInTheSourcesOwnNamespace) {
  std::vector<std::filesystem::path> sources;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kRoot / "tests")) sources.push_back(entry.path());
  for (const auto& entry : std::filesystem::directory_iterator(kRoot / "fuzz")) sources.push_back(entry.path());
  std::string offenders;
  for (const auto& path : sources) {
    if (!std::filesystem::is_regular_file(path) || path.extension() != ".cpp") continue;
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line == "namespace {") {
        offenders += std::filesystem::relative(path, kRoot).string() + ":" + std::to_string(number) + "\n";
      }
    }
  }
  EXPECT_TRUE(offenders.empty()) << "write `inline namespace QEL_TEST_LOCAL {` instead of `namespace {` in:\n"
                                 << offenders;
}

}  // namespace
}  // namespace qel::tests
