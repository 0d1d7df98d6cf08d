// Bookmark file reader: any bytes load without a fault. A file that loads keeps its clusters and
// stays in place; a damaged one is moved aside and the store is empty; nothing else is printed
// but the one start-up message; the same text always reads the same way.
#include "drox/src/bookmarks.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

inline namespace QEL_TEST_LOCAL {

namespace fs = std::filesystem;

const qel::test::TempDir& scratch() {
  static const qel::test::TempDir dir;
  return dir;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::drox;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = parse_bookmark_file(text);
  const auto second = parse_bookmark_file(text);
  if (first.ok() != second.ok()) __builtin_trap();
  if (first && !(*first == *second)) __builtin_trap();

  const fs::path config = fs::path(scratch().path()) / "config";
  const fs::path folder = config / "qel-drox";
  const fs::path file = folder / "bookmarks.toml";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));

  qel::ManualClock clock;
  BookmarkEnv env;
  env.getenv = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_CONFIG_HOME") return config.string();
    return std::nullopt;
  };
  env.passwd_home = [] { return std::optional<std::string>(); };
  env.clock = &clock;
  const auto loaded = try_load_bookmarks(env);
  if (loaded) {
    if (loaded->location != file) __builtin_trap();
    if (first) {
      if (first->version == kBookmarkVersion && loaded->clusters != first->clusters) __builtin_trap();
      if (!fs::exists(file)) __builtin_trap();
    } else if (fs::exists(file) || !loaded->clusters.empty()) {
      __builtin_trap();  // damaged: moved aside, nothing kept
    }
  } else if (loaded.error().kind == BookmarkError::Kind::UnsupportedVersion && !fs::exists(file)) {
    __builtin_trap();  // an unsupported version is never moved
  }
  return 0;
}
