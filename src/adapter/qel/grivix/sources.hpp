#pragma once
// What the event loop reads at each tick besides its source channel: the sources of peer RTTs,
// peer health and node reports, the tick observers, and the heat provider. The runtime's owner
// registers them (the console registers none); the loop clones the lists under their lock and
// calls every source, observer and provider with no lock held.
//
// A source or observer reports a failure as a text; the loop skips a failing source for that
// tick and destroys a failing observer. Thread-safe: each registry has its own lock, held only to
// copy or swap its list.

#include "src/adapter/qel/grivix/heat.hpp"
#include "src/adapter/qel/grivix/node_report.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel::grivix {

class RttSource {
 public:
  virtual ~RttSource() = default;
  virtual Result<std::vector<std::pair<uint64_t, wire::Duration>>, std::string> poll() = 0;
};

class HealthSource {
 public:
  virtual ~HealthSource() = default;
  virtual Result<std::vector<std::pair<uint64_t, uint8_t>>, std::string> poll() = 0;
};

class ReportSource {
 public:
  virtual ~ReportSource() = default;
  virtual Result<std::vector<NodeReport>, std::string> poll() = 0;
};

// Called once per tick; the bytes it returns are not used.
class TickObserver {
 public:
  virtual ~TickObserver() = default;
  virtual Result<std::vector<uint8_t>, std::string> poll() = 0;
};

class GrivixSourceRegistry {
 public:
  struct Lists {
    std::vector<std::shared_ptr<RttSource>> rtt;
    std::vector<std::shared_ptr<HealthSource>> health;
    std::vector<std::shared_ptr<ReportSource>> reports;
  };

  void add_rtt(std::shared_ptr<RttSource> source);
  void add_health(std::shared_ptr<HealthSource> source);
  void add_reports(std::shared_ptr<ReportSource> source);
  // A copy of the three lists.
  Lists lists() const;

 private:
  mutable wire::SharedMutex mu_;
  Lists lists_;  // guarded by mu_
};

class HeatProviderSlot {
 public:
  // Replaces the provider; nullptr removes it.
  void set(std::shared_ptr<HeatProvider> provider);
  std::shared_ptr<HeatProvider> get() const;

 private:
  mutable wire::SharedMutex mu_;
  std::shared_ptr<HeatProvider> provider_;  // guarded by mu_
};

class TickObserverList {
 public:
  void add(std::unique_ptr<TickObserver> observer);
  // Polls every observer with the lock released, keeps those that succeeded in their order, then
  // those added meanwhile.
  void poll_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<TickObserver>> observers_;  // guarded by mu_
};

}  // namespace qel::grivix
