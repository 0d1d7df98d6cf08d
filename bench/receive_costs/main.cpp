// What each branch of the receive path costs its receiver with the table it could walk empty and at
// the limit the code sets: a line a branch, both figures (ns per packet, the least mean of a few
// batches) and their ratio. A ratio near 1 says the branch looks up only what the packet names.
//
//   bench_receive_costs [--filter=TEXT] [--batches=N] [--batch-ms=MS]

#include "bench/receive_costs/cost_case.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace qel::bench {

std::vector<CostCase>& cost_cases() {
  static std::vector<CostCase> cases;
  return cases;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::string filter;
  int batches = 5;
  double batch_ms = 40;
};

double time_batch(CostFixture& f, uint64_t runs, uint64_t& next) {
  f.rearm(runs);
  const auto start = SteadyClock::now();
  for (uint64_t i = 0; i < runs; ++i) f.run(next++);
  return std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count();
}

// The least mean of `batches` batches, each long enough to last about `batch_ms`.
double ns_per_run(const CostCase& c, uint64_t entries, const Options& o) {
  const std::unique_ptr<CostFixture> f = c.make(entries);
  uint64_t next = 0;
  uint64_t runs = 1;
  const uint64_t most = c.max_runs != 0 ? c.max_runs : uint64_t{1} << 26;
  for (;;) {
    const double ns = time_batch(*f, runs, next);
    if (ns >= o.batch_ms * 1e6 / 4 || runs * 4 >= most) break;
    runs *= 2;
  }
  runs = std::clamp<uint64_t>(static_cast<uint64_t>(static_cast<double>(runs) * 4), 1, most);
  double best = std::numeric_limits<double>::max();
  for (int b = 0; b < o.batches; ++b) best = std::min(best, time_batch(*f, runs, next) / static_cast<double>(runs));
  return best;
}

std::string human(double ns) {
  if (ns >= 1e6) return fmt::format("{:.2f} ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f} us", ns / 1e3);
  return fmt::format("{:.0f} ns", ns);
}

}  // namespace

}  // namespace qel::bench

int main(int argc, char** argv) {
  using namespace qel::bench;
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--filter=")) {
      o.filter = a.substr(9);
    } else if (a.starts_with("--batches=")) {
      o.batches = std::max(1, std::atoi(argv[i] + 10));
    } else if (a.starts_with("--batch-ms=")) {
      o.batch_ms = std::max(1.0, std::atof(argv[i] + 11));
    } else {
      fmt::print(stderr, "usage: {} [--filter=TEXT] [--batches=N] [--batch-ms=MS]\n", argv[0]);
      return 2;
    }
  }
  auto cases = cost_cases();
  std::stable_sort(cases.begin(), cases.end(), [](const CostCase& a, const CostCase& b) { return a.branch < b.branch; });
  fmt::print("{:<46} | {:<40} | {:>7} | {:>10} | {:>10} | {:>7}\n", "branch", "table walked", "limit", "empty",
             "at limit", "ratio");
  for (const CostCase& c : cases) {
    if (!o.filter.empty() && c.branch.find(o.filter) == std::string::npos && c.table.find(o.filter) == std::string::npos) {
      continue;
    }
    const double empty = ns_per_run(c, c.empty, o);
    const double full = ns_per_run(c, c.limit, o);
    fmt::print("{:<46} | {:<40} | {:>7} | {:>10} | {:>10} | {:>6.2f}x\n", c.branch, c.table, c.limit, human(empty),
               human(full), full / empty);
    std::fflush(stdout);
  }
  return 0;
}
