// Reopening a channel the handle already holds open: the shared file comes back from the handle's
// table, and the disk is never touched. Against the raw primitive in the same run: a lookup of the
// same name in a reader-locked ordered map. `disk_calls` counts the storage calls made during the
// reopens (must be 0; the run fails otherwise).
#include "bench/scratch_dir.hpp"
#include "src/adapter/qel/redex/redex.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace qel::redex {
namespace {

// The system's storage, counting every call.
class CountingEnv final : public StorageEnv {
 public:
  std::atomic<uint64_t> calls{0};

  int open(const std::string& path, int flags, unsigned mode) override {
    ++calls;
    return StorageEnv::open(path, flags, mode);
  }
  long read(int fd, void* data, std::size_t size) override {
    ++calls;
    return StorageEnv::read(fd, data, size);
  }
  long write(int fd, const void* data, std::size_t size) override {
    ++calls;
    return StorageEnv::write(fd, data, size);
  }
  int sync(int fd) override {
    ++calls;
    return StorageEnv::sync(fd);
  }
  int rename(const std::string& from, const std::string& to) override {
    ++calls;
    return StorageEnv::rename(from, to);
  }
  int make_directory(const std::string& path, unsigned mode) override {
    ++calls;
    return StorageEnv::make_directory(path, mode);
  }
  Result<FileStatus, OsError> status(const std::string& path, bool follow) override {
    ++calls;
    return StorageEnv::status(path, follow);
  }
  Result<std::vector<DirEntry>, OsError> list(const std::string& directory) override {
    ++calls;
    return StorageEnv::list(directory);
  }
};

void BM_ReopenOpenPersistentChannel(benchmark::State& state) {
  bench::ScratchDir dir;
  CountingEnv env;
  Redex redex(1, nullptr, env);
  redex.with_persistent_dir(dir.path());
  const wire::ChannelName name = *wire::validate_channel_name("bench/reopen");
  RedexFileConfig config;
  config.persistent = true;
  auto first = redex.open_file(name, config);
  if (!first) {
    state.SkipWithError("first open failed");
    return;
  }
  const uint64_t before = env.calls.load();
  for (auto _ : state) {
    auto again = redex.open_file(name, config);
    benchmark::DoNotOptimize(again);
  }
  const uint64_t disk_calls = env.calls.load() - before;
  state.counters["disk_calls"] = static_cast<double>(disk_calls);
  if (disk_calls != 0) state.SkipWithError("a reopen touched the disk");
}

void BM_RawLockedMapLookup(benchmark::State& state) {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<int>, std::less<>> files;
  for (int i = 0; i < 16; ++i) files.emplace("bench/other" + std::to_string(i), std::make_shared<int>(i));
  files.emplace("bench/reopen", std::make_shared<int>(1));
  const std::string name = "bench/reopen";
  for (auto _ : state) {
    std::shared_ptr<int> found;
    {
      std::shared_lock lock(mu);
      if (auto it = files.find(name); it != files.end()) found = it->second;
    }
    benchmark::DoNotOptimize(found);
  }
}

BENCHMARK(BM_RawLockedMapLookup);
BENCHMARK(BM_ReopenOpenPersistentChannel);

}  // namespace
}  // namespace qel::redex
