// The LOGS export as the operator runs it (e on LOGS): 5,000 lines filtered, formatted and written
// to a new file through the export's 8 KiB buffer, on tmpfs and on the disk that holds $TMPDIR (or
// /tmp). The UI waits for all of it, so the time per export is the stall the operator sees. Beside
// it the raw primitive: the same bytes written to a new file with one write call.

#include "bench/scratch_dir.hpp"
#include "drox/src/exports.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qel::drox;

std::vector<LogLine> log_rows() {
  std::vector<LogLine> rows;
  for (uint64_t s = 1; s <= kLogsLimit; ++s) {
    LogLine l;
    l.seq = s;
    l.ts_ms = 1'796'972'724'250 + s * 37;
    l.daemon = s % 17;
    l.node = 0xa96f;
    l.level = static_cast<uint8_t>(1 + s % 4);
    l.message = "daemon restarted after backoff; placement unchanged, replicas 3 of 3 in sync";
    rows.push_back(std::move(l));
  }
  return rows;
}

// A scratch directory on tmpfs (arg 0) or on $TMPDIR's disk (arg 1).
std::string place_dir(benchmark::State& state, std::unique_ptr<qel::bench::ScratchDir>& disk) {
  if (state.range(0) == 0) {
    std::string pattern = "/dev/shm/qel-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) state.SkipWithError("no tmpfs at /dev/shm");
    return pattern;
  }
  disk = std::make_unique<qel::bench::ScratchDir>();
  return disk->path();
}

void BM_LogsExport(benchmark::State& state) {
  std::unique_ptr<qel::bench::ScratchDir> disk;
  const std::string dir = place_dir(state, disk);
  const auto rows = log_rows();
  qel::ManualClock clock;
  uint64_t written = 0;
  for (auto _ : state) {
    const auto lines = logs_export_lines(rows, 1, "");
    const auto result = write_export("LOGS", "logs", lines, ExportPlace{std::filesystem::path(dir), &clock});
    if (result.error) state.SkipWithError(result.error->c_str());
    written = result.rows;
    state.PauseTiming();
    std::filesystem::remove(result.path);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(written);
  if (state.range(0) == 0) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogsExport)->ArgName("disk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RawWriteSameBytes(benchmark::State& state) {
  std::unique_ptr<qel::bench::ScratchDir> disk;
  const std::string dir = place_dir(state, disk);
  std::string bytes;
  for (const auto& line : logs_export_lines(log_rows(), 1, "")) bytes += line;
  const std::string path = dir + "/raw.txt";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("raw write failed");
    }
    ::close(fd);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  if (state.range(0) == 0) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteSameBytes)->ArgName("disk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
