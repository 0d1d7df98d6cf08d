// Opening a persistent channel: recovery time and peak memory against channel size (10k and 1M
// events of 64 bytes), for a clean directory and for one whose last batch was torn (a dangling
// payload, a torn index record, a missing timestamp). `peak_rss_mib` is the growth of the peak
// resident size during one open, `files_mib` the size of what it reads; an open holds every
// retained payload in memory, so the first should stay near the second.
//
// Next to it, reading the same three files whole with bare reads, and the whole open of a clean
// directory (recovery, then the file over it, which makes each event's running digest from the
// payloads it read): its time over recovery's is what the digests cost.

#include "bench/scratch_dir.hpp"
#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/recovery.hpp"
#include "wire/src/codec/fixed.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qel::redex;

constexpr std::size_t kEventLen = 64;

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A channel directory of `events` events; `torn` adds a broken last batch.
uint64_t build_channel(const std::string& dir, uint64_t events, bool torn) {
  std::vector<uint8_t> idx(events * kIndexRecordLen), dat(events * kEventLen), ts(events * 8);
  for (uint64_t i = 0; i < events; ++i) {
    uint8_t* p = dat.data() + i * kEventLen;
    for (std::size_t b = 0; b < kEventLen; ++b) p[b] = static_cast<uint8_t>(i + b);
    const IndexEntry e{i, static_cast<uint32_t>(i * kEventLen), kEventLen,
                       payload_checksum({p, kEventLen})};
    encode_index_record(e, idx.data() + i * kIndexRecordLen);
    qel::wire::store_le<uint64_t>(ts.data() + i * 8, 1'700'000'000'000'000'000ull + i);
  }
  if (torn) {
    dat.resize(dat.size() - kEventLen / 2);  // the last payload half written
    idx.resize(idx.size() + 7);              // and a torn record after it
    ts.resize(ts.size() - 8);                // its timestamp never written
  }
  const std::string gen = generation_dir(dir, 1);
  (void)make_directories(StorageEnv::system(), gen);
  write_file(gen + "/idx", idx);
  write_file(gen + "/dat", dat);
  write_file(gen + "/ts", ts);
  (void)write_manifest(StorageEnv::system(), dir, 1);
  return idx.size() + dat.size() + ts.size();
}

uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void BM_Recover(benchmark::State& state) {
  const auto events = static_cast<uint64_t>(state.range(0));
  const bool torn = state.range(1) != 0;
  qel::bench::ScratchDir scratch;
  const std::string dir = scratch.path() + "/chan";
  const uint64_t bytes = build_channel(dir, events, torn);
  double peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (torn) build_channel(dir, events, true);  // the last open repaired it
    reset_peak_rss();
    const uint64_t before = peak_rss_kib();
    state.ResumeTiming();
    auto recovered = recover_persistent_dir(StorageEnv::system(), dir, {});
    if (!recovered.ok()) {
      state.SkipWithError("recovery failed");
      break;
    }
    benchmark::DoNotOptimize(recovered->next_seq);
    state.PauseTiming();
    peak_growth = std::max(peak_growth, static_cast<double>(peak_rss_kib() - before) / 1024.0);
    recovered = PersistentState{};
    state.ResumeTiming();
  }
  state.counters["files_mib"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_rss_mib"] = peak_growth;
}
BENCHMARK(BM_Recover)
    ->ArgNames({"events", "torn"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BareReadFiles(benchmark::State& state) {
  const auto events = static_cast<uint64_t>(state.range(0));
  qel::bench::ScratchDir scratch;
  const std::string dir = scratch.path() + "/chan";
  build_channel(dir, events, false);
  for (auto _ : state) {
    for (const char* f : {"idx", "dat", "ts"}) {
      const int fd = ::open((generation_dir(dir, 1) + "/" + f).c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<uint8_t> buf(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
      if (::pread(fd, buf.data(), buf.size(), 0) < 0) state.SkipWithError("read failed");
      ::close(fd);
      benchmark::DoNotOptimize(buf.data());
    }
  }
}
BENCHMARK(BM_BareReadFiles)->ArgName("events")->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenFile(benchmark::State& state) {
  const auto events = static_cast<uint64_t>(state.range(0));
  qel::bench::ScratchDir scratch;
  const std::string dir = scratch.path() + "/chan";
  build_channel(dir, events, false);
  const qel::wire::ChannelName name = *qel::wire::validate_channel_name("bench/open");
  for (auto _ : state) {
    auto recovered = recover_persistent_dir(StorageEnv::system(), dir, {});
    if (!recovered.ok()) {
      state.SkipWithError("recovery failed");
      break;
    }
    auto file = RedexFile::create_persistent(name, {}, std::move(*recovered), nullptr);
    benchmark::DoNotOptimize(file->range_digest(0, events));
  }
}
BENCHMARK(BM_OpenFile)->ArgName("events")->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
