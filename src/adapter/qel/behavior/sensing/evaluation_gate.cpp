/*
 * Each decision and claim runs inside the sharded map's update callback for its key, so the check
 * and the change to an entry happen together.
 */
#include "src/adapter/qel/behavior/sensing/evaluation_gate.hpp"

#include "wire/src/crypto/blake3.hpp"

namespace qel::sensing {

Key32 EvaluationGate::key_of(std::string_view name) {
  return wire::blake3({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
}

GateDecision EvaluationGate::decide(const Key32& key, MonoTime t) {
  return entries_.update(key, [&](GateEntry* e, std::optional<GateEntry>& insert) {
    if (!e) {
      insert = GateEntry{.last_run = t};
      return GateDecision{};
    }
    // A last run after t counts as zero elapsed, so that trigger is deferred for a full window.
    const Nanos elapsed = e->last_run > t ? Nanos::zero() : t - e->last_run;
    if (elapsed >= kWindow) {
      e->last_run = t;
      e->pending = false;
      return GateDecision{};
    }
    if (e->pending) return GateDecision{.kind = GateDecision::Kind::Skip};
    e->pending = true;
    e->counter += 1;
    // Tickets come from the per-entry counter, so a task holding ticket 1 cannot claim once a
    // later deferral has issued ticket 2.
    e->generation = e->counter;
    return GateDecision{.kind = GateDecision::Kind::Defer, .delay = kWindow - elapsed, .ticket = e->generation};
  });
}

size_t EvaluationGate::sweep_if_large(MonoTime t) {
  if (entries_.size() <= kSweepThreshold) return 0;
  size_t removed = 0;
  entries_.for_each_shard_write([&](auto& map) {
    removed += std::erase_if(map, [&](const auto& kv) {
      const GateEntry& e = kv.second;
      // Pending entries are kept so that their task can still claim; the last_run <= t check keeps
      // the subtraction from going negative.
      return !e.pending && e.last_run <= t && t - e.last_run >= kWindow;
    });
  });
  return removed;
}

bool EvaluationGate::claim(const Key32& key, uint64_t ticket, MonoTime now) {
  return entries_.update(key, [&](GateEntry* e, std::optional<GateEntry>&) {
    if (!e || !e->pending || e->generation != ticket) return false;
    e->pending = false;
    e->last_run = now;
    return true;
  });
}

}  // namespace qel::sensing
