// Event-log appends and sync reads.
//
// BM_Append: 512-byte events in batches of 1 and 64, to a memory file and to a persistent file
// with fsync policy Never; `writes_per_batch` counts the write calls the batch made. BM_BareWrite
// writes the same bytes per batch (payloads, 20-byte index records, 8-byte timestamps) with one
// write call to a plain file in the same run: the persistent append's throughput over it is the
// figure to hold (target >= 0.8).
//
// BM_DurableAppenders: eight threads append single 512-byte events to one persistent file with
// fsync policy EveryN 1 for one second; the background sync task coalesces their signals, so the
// file sees many appends per sync. Reported: appends and fsync calls (of the three files) per
// second, next to BM_WriteFdatasync, a bare write + fdatasync loop of the same events.
//
// BM_ReadSyncRange: one sync request for the last 64 KiB of a file of 1 MiB and of 1 GiB; the
// cost must not depend on the file's size.
//
// Files live under $TMPDIR or /tmp and are started afresh every 64 MiB of payload.

#include "bench/redex_bench_support.hpp"
#include "src/adapter/qel/redex/recovery.hpp"
#include "src/runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace qel::redex;
using qel::bench::ScratchDir;

constexpr std::size_t kEventLen = 512;
constexpr uint64_t kRestartBytes = 64ull << 20;

// Counts write calls, passing them on.
class CountingEnv : public StorageEnv {
 public:
  long write(int fd, const void* data, std::size_t size) override {
    writes.fetch_add(1, std::memory_order_relaxed);
    return StorageEnv::write(fd, data, size);
  }
  int sync(int fd) override {
    syncs.fetch_add(1, std::memory_order_relaxed);
    return StorageEnv::sync(fd);
  }
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> syncs{0};
};

void BM_Append(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  const bool persistent = state.range(1) != 0;
  ScratchDir scratch;
  CountingEnv env;
  std::vector<qel::wire::SharedBytes> payloads(batch, qel::wire::SharedBytes::copy_of(std::vector<uint8_t>(kEventLen, 0x5A)));
  std::shared_ptr<RedexFile> file;
  int round = 0;
  const auto restart = [&] {
    file.reset();
    if (!persistent) {
      file = RedexFile::create_memory(*qel::wire::validate_channel_name("bench/append"), {});
      return;
    }
    file = qel::bench::fresh_persistent_file(env, scratch.path() + "/c" + std::to_string(round++), FsyncPolicy::never());
  };
  restart();
  uint64_t seq = 0;
  uint64_t bytes = 0;
  const uint64_t writes_before = env.writes.load();
  for (auto _ : state) {
    if (!file || !file->append_persistent_batch(seq, payloads).ok()) {
      state.SkipWithError("append failed");
      break;
    }
    seq += batch;
    bytes += batch * kEventLen;
    if (bytes % kRestartBytes < batch * kEventLen && bytes >= kRestartBytes) {
      state.PauseTiming();
      const uint64_t writes = env.writes.load();
      restart();
      env.writes.store(writes);
      seq = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * kEventLen));
  state.counters["writes_per_batch"] =
      static_cast<double>(env.writes.load() - writes_before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_Append)->ArgNames({"batch", "persistent"})->Args({1, 0})->Args({64, 0})->Args({1, 1})->Args({64, 1})->UseRealTime();

void BM_BareWrite(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  ScratchDir scratch;
  const std::vector<uint8_t> bytes(batch * (kEventLen + 20 + 8), 0x5A);
  const std::string path = scratch.path() + "/plain";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  uint64_t written = 0;
  for (auto _ : state) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("write failed");
      break;
    }
    written += batch * kEventLen;
    if (written % kRestartBytes < batch * kEventLen && written >= kRestartBytes) {
      state.PauseTiming();
      if (::ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
      state.ResumeTiming();
    }
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * kEventLen));
}
BENCHMARK(BM_BareWrite)->ArgName("batch")->Arg(1)->Arg(64)->UseRealTime();

void BM_DurableAppenders(benchmark::State& state) {
  constexpr int kAppenders = 8;
  ScratchDir scratch;
  CountingEnv env;
  qel::runtime::Runtime rt(qel::runtime::RuntimeOptions{2, 16, nullptr});
  RedexFileConfig config;
  config.fsync = FsyncPolicy::every_n(1);
  auto opened = open_persistent_file(env, scratch.path() + "/chan", *qel::wire::validate_channel_name("bench/durable"),
                                     config);
  if (!opened.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  auto file = std::move(*opened);
  const std::vector<qel::wire::SharedBytes> one = {qel::wire::SharedBytes::copy_of(std::vector<uint8_t>(kEventLen, 7))};
  std::atomic<uint64_t> appends{0};
  double seconds = 0;
  uint64_t syncs = 0;
  for (auto _ : state) {
    const uint64_t syncs_before = env.syncs.load();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kAppenders; ++t) {
      threads.emplace_back([&] {
        while (std::chrono::steady_clock::now() < deadline) {
          const auto r = file->append_persistent_batch(file->next_seq(), one);
          if (r.ok()) appends.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    syncs += env.syncs.load() - syncs_before;
  }
  state.counters["appends_per_s"] = static_cast<double>(appends.load()) / seconds;
  state.counters["fsyncs_per_s"] = static_cast<double>(syncs) / seconds;
  state.counters["appends_per_sync"] = 3.0 * static_cast<double>(appends.load()) / static_cast<double>(std::max<uint64_t>(syncs, 1));
}
BENCHMARK(BM_DurableAppenders)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WriteFdatasync(benchmark::State& state) {
  ScratchDir scratch;
  const std::vector<uint8_t> bytes(kEventLen + 20 + 8, 7);
  const int fd = ::open((scratch.path() + "/plain").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFdatasync)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadSyncRange(benchmark::State& state) {
  const uint64_t file_bytes = static_cast<uint64_t>(state.range(0)) << 20;
  auto file = RedexFile::create_memory(*qel::wire::validate_channel_name("bench/read"), {});
  // 64 KiB events up to the size, so the index stays small next to the payload.
  constexpr std::size_t kChunk = 64 << 10;
  const auto chunk = qel::wire::SharedBytes::copy_of(std::vector<uint8_t>(kChunk, 0x33));
  std::vector<qel::wire::SharedBytes> batch(16, chunk);
  uint64_t seq = 0;
  for (uint64_t have = 0; have < file_bytes; have += batch.size() * kChunk) {
    if (!file->append_persistent_batch(seq, batch).ok()) {
      state.SkipWithError("fill failed");
      return;
    }
    seq += batch.size();
  }
  const qel::wire::ChannelId chan = qel::wire::channel_id_for("bench/read");
  const SyncRequest request{chan, seq - 1, 7, static_cast<uint32_t>(kChunk + 12), 0};
  for (auto _ : state) {
    auto answer = file->read_sync_range(request, chan);
    benchmark::DoNotOptimize(answer);
    if (!std::holds_alternative<SyncResponse>(answer)) {
      state.SkipWithError("refused");
      break;
    }
  }
  state.counters["events"] = static_cast<double>(seq);
}
BENCHMARK(BM_ReadSyncRange)->ArgName("file_mib")->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
