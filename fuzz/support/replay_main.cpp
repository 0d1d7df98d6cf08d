// Runs a fuzz target once over kept inputs, without libFuzzer: the corpus replay of the test build.
//
//   fuzz_replay_<name> --seeds DIR [DIR_OR_FILE ...]
//
// Every regular file under the arguments (directories in name order, not recursed) is fed to
// LLVMFuzzerTestOneInput in a buffer of exactly its size, so the sanitizers see an over-read as
// libFuzzer would. The --seeds directory must exist and hold at least one input (a target without
// a seed corpus fails); the other arguments may be missing. A crash or a trap in the target is the
// test's failure; an input that cannot be read is one too.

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
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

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

bool run_one(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An exact-size allocation of its own, also for the empty input.
  auto buffer = std::make_unique<uint8_t[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
  (void)LLVMFuzzerTestOneInput(buffer.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--seeds") != 0) {
    std::fprintf(stderr, "usage: %s --seeds DIR [DIR_OR_FILE ...]\n", argv[0]);
    return 2;
  }
  const auto seeds = inputs_of(argv[2]);
  if (seeds.empty()) {
    std::fprintf(stderr, "no seed inputs in %s\n", argv[2]);
    return 1;
  }
  std::size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& path : i == 2 ? seeds : inputs_of(argv[i])) {
      if (!run_one(path)) return 1;
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
