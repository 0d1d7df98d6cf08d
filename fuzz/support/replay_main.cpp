// Runs a fuzz target once over kept inputs, without libFuzzer: the corpus replay of the test build.
//
//   fuzz_replay TARGET --seeds DIR [DIR_OR_FILE ...]
//
// Every regular file under the arguments (directories in name order, not recursed) is fed to
// TARGET's entry point in a buffer of exactly its size, so the sanitizers see an over-read as
// libFuzzer would. The --seeds directory must exist and hold at least one input (a target without
// a seed corpus fails); the other arguments may be missing. A crash or a trap in the target is the
// test's failure; an input that cannot be read is one too.

#include "fuzz/support/replay_targets.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const fs::path& where) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_regular_file(where, ec)) {
    out.push_back(where);
  } else if (fs::is_directory(where, ec)) {
    for (const auto& entry : fs::directory_iterator(where, ec)) {
      if (entry.is_regular_file(ec)) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
  }
  return out;
}

bool run_one(const qel::fuzzing::ReplayTarget& target, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An exact-size allocation of its own, also for the empty input.
  auto buffer = std::make_unique<uint8_t[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
  (void)target.run(buffer.get(), bytes.size());
  return true;
}

const qel::fuzzing::ReplayTarget* find_target(std::string_view name) {
  for (const auto& target : qel::fuzzing::replay_targets()) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--seeds") != 0) {
    std::fprintf(stderr, "usage: %s TARGET --seeds DIR [DIR_OR_FILE ...]\n", argv[0]);
    return 2;
  }
  const auto* target = find_target(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 2;
  }
  const auto seeds = inputs_of(argv[3]);
  if (seeds.empty()) {
    std::fprintf(stderr, "no seed inputs in %s\n", argv[3]);
    return 1;
  }
  std::size_t count = 0;
  for (int i = 3; i < argc; ++i) {
    for (const auto& path : i == 3 ? seeds : inputs_of(argv[i])) {
      if (!run_one(*target, path)) return 1;
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
