#pragma once
// The per-name gate in front of re-planning relayed interests after announcements: at most one
// immediate evaluation of a name per 100 ms window, and at most one deferred evaluation waiting
// behind it, which coalesces every trigger that arrives meanwhile.
//
// Entries are keyed by the BLAKE3 hash of the name. An entry is idle or waiting (`pending`, with
// the ticket of the one deferred task that may claim it); a trigger after the window has passed
// runs at once and clears a waiting ticket, so a task still asleep then finds nothing to claim.
// The map is swept of idle entries older than the window once it holds more than 4096 names.
//
// Thread-safe: a sharded map, each decision under one shard's write lock.

#include "src/adapter/qel/behavior/sensing/interest.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::sensing {

struct GateEntry {
  bool pending = false;     // a deferred evaluation is waiting
  uint64_t generation = 0;  // its ticket, while pending
  MonoTime last_run{};      // the last immediate start, or the last deferred run
  uint64_t counter = 0;     // deferred evaluations ever scheduled
};

struct GateDecision {
  enum class Kind : uint8_t { Run, Defer, Skip };

  Kind kind = Kind::Run;
  Nanos delay{};        // Defer: until the window ends
  uint64_t ticket = 0;  // Defer

  friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

class EvaluationGate {
 public:
  static constexpr Nanos kWindow = std::chrono::milliseconds(100);
  static constexpr size_t kSweepThreshold = 4096;

  static Key32 key_of(std::string_view name);

  // One trigger for the name at `t`: run now, defer (a new ticket) or skip.
  GateDecision decide(const Key32& key, MonoTime t);
  // With more than 4096 entries, removes those not pending whose last run lies at least one window
  // before `t`; returns how many went.
  size_t sweep_if_large(MonoTime t);
  // The deferred task with `ticket` claims its run at `now`: true (the entry is idle again, last
  // run now) only when the entry still waits for that ticket.
  bool claim(const Key32& key, uint64_t ticket, MonoTime now);

  size_t size() const { return entries_.size(); }
  std::optional<GateEntry> entry(const Key32& key) const { return entries_.get(key); }

 private:
  wire::ShardedMap<Key32, GateEntry> entries_;
};

}  // namespace qel::sensing
