// Floor-store append latency as the store grows, next to one write + fdatasync of the same number
// of bytes in the same directory. Every append rewrites the whole snapshot (temporary file, write,
// fsync, rename, directory fsync), so its cost grows with the store; the ratio to the bare write is
// the figure that holds on a noisy machine.
//
// The argument is the number of 191-byte entries the store holds before the append; 65,535 is the
// largest store an append can grow (it ends full, at 65,536 entries). The bare write writes the
// snapshot size after the append: 42 + 193 * (entries + 1) bytes. Files live under $TMPDIR or /tmp.

#include "bench/scratch_dir.hpp"
#include "src/adapter/qel/subnet/floor_store.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using qel::bench::ScratchDir;
using qel::subnet::FloorStoreEntries;
using qel::subnet::SubnetFloorStore;

constexpr std::size_t kRecordLen = 191;

std::vector<uint8_t> record(uint32_t n) {
  std::vector<uint8_t> r(kRecordLen, static_cast<uint8_t>(n));
  for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return r;
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void BM_FloorStoreAppend(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  ScratchDir scratch;
  const std::string dir = scratch.path() + "/enroll";
  FloorStoreEntries seed;
  for (std::size_t i = 0; i < entries; ++i) seed.push_back(record(static_cast<uint32_t>(i)));
  const std::vector<uint8_t> seeded = SubnetFloorStore::encode(seed);
  if (!SubnetFloorStore::open(dir).ok()) {
    state.SkipWithError("cannot create the enrollment directory");
    return;
  }
  const std::string snapshot = dir + "/enrollment.snapshot";
  const std::vector<uint8_t> extra = record(0xFFFFFF);
  for (auto _ : state) {
    // Put the store back at the wanted size; not timed.
    state.PauseTiming();
    const int fd = ::open(snapshot.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool seeded_ok = fd >= 0 && write_all(fd, seeded);
    if (fd >= 0) ::close(fd);
    if (!seeded_ok) {
      state.SkipWithError("cannot seed the snapshot");
      return;
    }
    auto opened = SubnetFloorStore::open(dir);
    if (!opened.ok()) {
      state.SkipWithError("cannot reopen the store");
      return;
    }
    state.ResumeTiming();

    if (!opened->store->append(extra).ok()) {
      state.SkipWithError("append failed");
      return;
    }

    state.PauseTiming();
    opened->store.reset();
    state.ResumeTiming();
  }
  state.counters["snapshot_bytes"] = static_cast<double>(seeded.size() + 2 + kRecordLen);
}
BENCHMARK(BM_FloorStoreAppend)->Arg(0)->Arg(1000)->Iterations(40)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorStoreAppend)->Arg(65'535)->Iterations(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteFdatasync(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  ScratchDir scratch;
  const std::vector<uint8_t> bytes(42 + (2 + kRecordLen) * (entries + 1), 0x5A);
  const std::string path = scratch.path() + "/plain";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  for (auto _ : state) {
    if (!write_all(fd, bytes) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
  }
  ::close(fd);
  state.counters["snapshot_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_WriteFdatasync)->Arg(0)->Arg(1000)->Arg(65'535)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
