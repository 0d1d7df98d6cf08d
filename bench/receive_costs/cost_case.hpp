#pragma once
// One branch of the receive path, measured twice in one run: with the table it walks empty, and
// with that table filled to the limit the code sets. Each area of the node registers its branches
// from a file of its own in this folder (a `RegisterCost` at namespace scope); `main.cpp` measures
// them all and prints a line a branch with both figures and their ratio.
//
// A fixture is built once per figure, untimed. `run(i)` is what one packet, datagram or event
// costs the receiver (i counts the runs of that fixture from 0), and must leave the fixture as
// representative for the next run as it found it; where a run uses something up, `rearm()` puts
// it back, untimed, before each batch of runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel::bench {

class CostFixture {
 public:
  virtual ~CostFixture() = default;
  virtual void run(uint64_t i) = 0;
  // Called untimed before each batch of `runs` runs.
  virtual void rearm(uint64_t runs) { (void)runs; }
};

struct CostCase {
  std::string branch;  // what arrives and which branch takes it, e.g. "0x0B02 stream reset"
  std::string table;   // the table that branch could walk, e.g. "streams of the session"
  uint64_t limit = 0;  // entries at the limit the code sets
  // Builds the fixture with the table holding `entries` (0, or the limit).
  std::function<std::unique_ptr<CostFixture>(uint64_t entries)> make;
  uint64_t empty = 0;  // entries of the "empty" figure, where the branch needs some to run at all
  // The runs of a batch at most (0: as many as fill it), where a fixture can put back only so many
  // runs' worth of what they use up.
  uint64_t max_runs = 0;
};

std::vector<CostCase>& cost_cases();

struct RegisterCost {
  explicit RegisterCost(CostCase c) { cost_cases().push_back(std::move(c)); }
};

}  // namespace qel::bench
