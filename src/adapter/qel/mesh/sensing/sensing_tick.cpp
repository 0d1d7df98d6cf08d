/*
 * Runs the sensing maintenance tick as six helpers that `sensing_maintenance_tick` calls in a
 * fixed order, each reading the clock itself. Each helper copies what it needs out of one locked
 * table, works on those copies under the next lock, and collects relay decisions, peer sends,
 * withdrawals and a capability-generation bump to act on only after its locks are gone. The state
 * shared between steps is the relay state, the node's subscription table, its delivery state and
 * the producer expectations. Deliveries leave through `fan_out_delivery` and `ctx.send`.
 */
#include "src/adapter/qel/mesh/sensing/sensing_tick.hpp"

#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"
#include "src/runtime/instant.hpp"

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::mesh {

namespace {

using sensing::ContinuityState;
using sensing::IntervalChange;
using sensing::SensingKey;
using sensing::SensingSubscriber;
using sensing::StreamSubscriber;

// True when nothing was sent yet or the last sent (epoch, seq) pair sorts strictly below the
// delivery's. Pairs compare epoch first, so (2, 0) counts as newer than (1, 99).
template <typename Sent>
bool sent_before(const std::optional<std::pair<uint64_t, uint64_t>>& last_sent, const Sent& d) {
  return !last_sent || *last_sent < std::make_pair(d.epoch, d.seq);
}

// Steps 1 and 2, under the relay state's mutex; the decisions are fanned out after it.
void relay_subscriptions_and_leases(const SensingContext& ctx) {
  std::vector<sensing::DeliveryDecision> decisions;
  MonoTime now = ctx.clock->now();
  // `with` returns the lambda's result, so false means no relay state is installed and there is
  // nothing to fan out.
  const bool installed = ctx.sensing.relay->with([&](std::optional<sensing::RelayState>& slot) {
    if (!slot) return false;
    sensing::RelayState& relay = *slot;
    sensing::DeliveryTable& d = relay.deliveries;
    // A Cleared change means the stream has no subscriber left. Any other change carries the
    // stream's new interval.
    for (const auto& [key, change] : d.subscriptions.sweep_expired(now)) {
      if (change.kind == IntervalChange::Kind::Cleared) {
        sensing::retire_relayed_stream(relay, key, now);
      } else if (auto reg = d.registrations.find(key); reg != d.registrations.end()) {
        // Re-times the registration's continuity lease to the interval its remaining subscribers
        // now need.
        reg->second.continuity.set_interval(change.interval);
      }
    }
    d.prune_states(now);

    // Read again after the sweep and prune, so lapses and pacing slots are judged at a current
    // time.
    now = ctx.clock->now();
    for (auto& [key, reg] : d.registrations) {
      reg.continuity.lapse_if_due(now);
      // The continuity state goes into the stream's subscription entry as a byte, where other
      // readers of the table see it.
      d.subscriptions.set_continuity_state(key, static_cast<uint8_t>(reg.continuity.state));
      // A registration that never received a delivery has nothing to catch a subscriber up with.
      if (!reg.last) continue;
      const bool paced = reg.continuity.state == ContinuityState::Paced;
      for (const SensingSubscriber& who : d.subscriptions.live_subscribers(key, now)) {
        const auto state = d.states.find(StreamSubscriber{key, who});
        const auto sub = d.subscriptions.subscriber_entry(key, who);
        if (state == d.states.end() || !sub) continue;
        sensing::SubscriberDeliveryState& pacing = state->second;
        // Serves only a delivery newer than the last one this subscriber got, and only to a
        // suppressed subscriber whose next slot has come.
        if (!sent_before(pacing.last_sent, *reg.last) || !pacing.suppressed || now < pacing.next_allowed) continue;
        // The pacing state takes the delivery's epoch, seq and status with this subscriber's
        // interval, so the checks above reflect this send from now on.
        pacing.serve(reg.last->epoch, reg.last->seq, reg.last->status, sub->interval, now);
        decisions.push_back(sensing::DeliveryDecision{.subscriber = who, .key = key, .summary = *reg.last, .paced = paced});
      }
    }
    return true;
  });
  // Fan-out happens outside the relay mutex, with the `now` read before the pacing loop.
  if (!installed) return;
  fan_out_delivery(ctx, decisions, now);
}

// Step 3.
void own_subscriptions(const SensingContext& ctx) {
  const MonoTime now = ctx.clock->now();
  // Read before the registration lock. A served stream is only deactivated under this generation,
  // and nothing is deactivated when the window has none enabled.
  const std::optional<uint64_t> generation = ctx.sensing.window->enabled_generation();
  std::vector<SensingKey> withdrawn;
  {
    wire::MutexLock registration(*ctx.sensing.registration_lock);
    const std::vector<sensing::StreamChange> swept = ctx.sensing.table->sweep_expired(now);
    for (const auto& [key, change] : swept) {
      // A Set change re-times the upstream lease to the stream's new effective interval.
      if (change.kind == IntervalChange::Kind::Set) {
        ctx.sensing.delivery->set_upstream_interval(key, change.interval);
        continue;
      }
      if (change.kind != IntervalChange::Kind::Cleared) continue;
      ctx.sensing.delivery->forget_registered_stream(key);
      // A stream asked of another node is queued for withdrawal there. This node's own stream is
      // handled in the production window instead.
      if (key.node != ctx.node_id) {
        withdrawn.push_back(key);
      } else if (generation) {
        ctx.sensing.window->deactivate_if_enabled(key.interest_key, *generation);
      }
    }
  }
  // Withdrawals go out only after the registration lock is released.
  for (const SensingKey& key : withdrawn) send_sensing_withdraw(ctx, key);
}

// Step 4.
void age_registrations(const SensingContext& ctx) {
  const MonoTime now = ctx.clock->now();
  std::vector<SensingKey> aged;
  ctx.sensing.delivery->with([&](const sensing::SensingDeliveryState& state) {
    for (const auto& [key, stored] : state.registrations) {
      // `saturating_add` keeps a huge `max_interval` from wrapping. Stored at 10 s with a 30 s
      // maximum, a registration ages out from 40 s on.
      if (now >= runtime::saturating_add(stored.stored, ctx.settings.max_interval)) aged.push_back(key);
    }
  });
  if (aged.empty()) return;
  // Keeps any aged registration whose stream is still in the subscription table.
  ctx.sensing.table->with([&](const sensing::SensingTable& table) {
    const auto& entries = table.entries();
    std::erase_if(aged, [&](const SensingKey& key) { return entries.contains(key); });
  });
  ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    for (const SensingKey& key : aged) {
      // The producer is pruned only when a registration was actually removed.
      if (state.registrations.erase(key) > 0) sensing::prune_producer(state, key.node);
    }
  });
}

// Step 5.
void lapse_consumed(const SensingContext& ctx) {
  const MonoTime now = ctx.clock->now();
  const bool changed = ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    bool moved = false;
    for (auto& [key, lease] : state.consumed) {
      const uint8_t before = lease.health_class();
      // Only a lapse that moves the health class counts, and however many move, the generation is
      // bumped once.
      if (lease.lapse_if_due(now) && lease.health_class() != before) moved = true;
    }
    return moved;
  });
  if (changed) ctx.bump_generation();
}

// A suppressed subscriber found under the table lock, with its subscription's interval, waiting to
// be checked against the delivery state.
struct Candidate {
  StreamSubscriber pacing;
  Duration interval;
};

// An encoded delivery for a remote peer. `paced` picks the paced or unpaced delivery stream.
struct PeerSend {
  std::vector<uint8_t> bytes;
  uint64_t peer = 0;
  bool paced = false;
};

// A delivery owed to the relay side. It is summarized and decided only after every lock is
// released.
struct RelaySend {
  SensingKey key;
  sensing::SensingDelivery delivery;
  bool paced = false;
};

// Step 6.
void upstream_and_catch_up(const SensingContext& ctx) {
  const MonoTime now = ctx.clock->now();
  std::vector<std::pair<SensingKey, uint8_t>> leases;
  std::vector<std::pair<StreamSubscriber, bool>> pacing;  // with its suppressed flag
  // First pass, under the delivery state alone: lapse the upstream leases and snapshot their
  // states and each pacing state's suppressed flag.
  ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    for (auto& [key, lease] : state.upstream) {
      lease.lapse_if_due(now);
      leases.emplace_back(key, static_cast<uint8_t>(lease.state));
    }
    for (const auto& [pair, s] : state.subscriber_states) pacing.emplace_back(pair, s.suppressed);
  });

  bool changed = false;
  std::vector<RelaySend> relayed;
  std::vector<PeerSend> peers;
  {
    // The registration lock spans both the table pass and the delivery pass, each of which takes
    // its own table alone.
    wire::MutexLock registration(*ctx.sensing.registration_lock);
    std::vector<Candidate> candidates;
    std::vector<StreamSubscriber> gone;
    std::unordered_map<SensingKey, sensing::OptDuration, wire::SipHasher> local;
    ctx.sensing.table->with([&](sensing::SensingTable& table) {
      for (const auto& [key, state] : leases) table.set_continuity_state(key, state);
      for (const auto& [pair, suppressed] : pacing) {
        const auto sub = table.subscriber_entry(pair.key, pair.subscriber);
        // A missing or expired subscription marks the pacing state for removal in the delivery
        // pass.
        if (!sub || sub->expires <= now) {
          gone.push_back(pair);
          continue;
        }
        if (!suppressed) continue;
        candidates.push_back(Candidate{pair, sub->interval});
        // The local interval is looked up once per stream while the table is locked. It is used
        // below when a local subscriber observes.
        if (pair.subscriber.is_local() && !local.contains(pair.key)) local.emplace(pair.key, table.local_interval(pair.key, now));
      }
    });
    ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
      for (const StreamSubscriber& pair : gone) state.subscriber_states.erase(pair);
      std::unordered_set<SensingKey, wire::SipHasher> observed;
      for (const Candidate& c : candidates) {
        const SensingKey& key = c.pacing.key;
        const auto latest = state.latest.find(key);
        const auto pace = state.subscriber_states.find(c.pacing);
        // The latest delivery or the pacing state may have gone since the snapshot, and then there
        // is nothing to serve.
        if (latest == state.latest.end() || pace == state.subscriber_states.end()) continue;
        const sensing::SensingDelivery& d = latest->second;
        sensing::SubscriberDeliveryState& s = pace->second;
        if (!sent_before(s.last_sent, d) || !s.suppressed || now < s.next_allowed) continue;
        const auto lease = state.upstream.find(key);
        // Paced only when the stream has an upstream lease and that lease is in the Paced state.
        const bool paced = lease != state.upstream.end() && lease->second.state == ContinuityState::Paced;
        s.serve(d.epoch, d.seq, d.status, c.interval, now);
        const SensingSubscriber& who = c.pacing.subscriber;
        if (who.is_local()) {
          // Every local subscriber is served, but the consumed lease observes each stream only
          // once per tick.
          if (!observed.insert(key).second) continue;
          // Uses the stream's local interval when one was found and set, else this subscriber's
          // own interval.
          const sensing::OptDuration interval = local.contains(key) ? local.at(key) : std::nullopt;
          // `changed` is or-ed after the call, so `observe` always runs even when an earlier
          // stream already changed.
          changed = sensing::ContinuityRecord::observe(state.consumed, key, d, paced, interval.value_or(c.interval),
                                                       ctx.settings.multiplier, now) ||
                    changed;
        } else if (who.kind() == SensingSubscriber::Kind::Relay) {
          relayed.push_back(RelaySend{key, d, paced});
        } else if (auto bytes = sensing::sensing_record_encode(d)) {
          peers.push_back(PeerSend{std::move(*bytes), who.node(), paced});
        }
      }
    });
  }

  for (const RelaySend& r : relayed) {
    const auto summary = sensing::summarize_delivery(r.key, r.delivery);
    if (!summary) continue;
    // The relay state decides who of its subscribers gets the relayed delivery, and those
    // decisions are fanned out straight away.
    const std::vector<sensing::DeliveryDecision> decisions = ctx.sensing.relay->decide_delivery(now, *summary, r.paced);
    fan_out_delivery(ctx, decisions, now);
  }
  if (changed) ctx.bump_generation();
  for (const PeerSend& p : peers) {
    // Peers are sent their bytes last, after the relay fan-outs and the generation bump.
    ctx.send(p.peer, p.paced ? kPacedDeliveryStream : kUnpacedDeliveryStream, kSensingDeliverySubprotocol, p.bytes);
  }
}

// Steps 7 and 8.
void retire_streams(const SensingContext& ctx) {
  MonoTime now = ctx.clock->now();
  // `sweep` drops expired producer expectations and returns the live ones as (name, interest key)
  // pairs.
  const auto live = ctx.sensing.expected->sweep(now);
  const std::set<std::pair<std::string, sensing::Key32>> expected(live.begin(), live.end());

  now = ctx.clock->now();
  bool changed = false;
  {
    wire::MutexLock registration(*ctx.sensing.registration_lock);
    std::vector<SensingKey> streams;
    // Gathers every stream the delivery state knows of from its four maps, each stream once, in
    // the order first met.
    ctx.sensing.delivery->with([&](const sensing::SensingDeliveryState& state) {
      std::unordered_set<SensingKey, wire::SipHasher> seen;
      const auto add = [&](const SensingKey& key) {
        if (seen.insert(key).second) streams.push_back(key);
      };
      for (const auto& [key, d] : state.latest) add(key);
      for (const auto& [key, lease] : state.upstream) add(key);
      for (const auto& [key, lease] : state.consumed) add(key);
      for (const auto& [pair, s] : state.subscriber_states) add(pair.key);
    });
    std::vector<SensingKey> retire;
    std::vector<std::pair<SensingKey, sensing::OptDuration>> noted;
    ctx.sensing.table->with([&](const sensing::SensingTable& table) {
      for (SensingKey& key : streams) {
        // A stream with a live expectation is left as it is.
        if (expected.contains({key.name, key.interest_key})) continue;
        // No live subscriber means the stream is forgotten. Otherwise its local interval is noted
        // for its consumed lease.
        if (table.live_subscribers(key, now).empty()) {
          retire.push_back(std::move(key));
        } else {
          noted.emplace_back(key, table.local_interval(key, now));
        }
      }
    });
    if (!retire.empty() || !noted.empty()) {
      ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
        for (const SensingKey& key : retire) {
          // Retiring moves the generation only when the stream had a consumed lease.
          if (state.consumed.contains(key)) changed = true;
          sensing::forget_registered_stream(state, key);
        }
        for (const auto& [key, interval] : noted) {
          const auto it = state.consumed.find(key);
          if (it == state.consumed.end()) continue;
          // Subscribers without a local interval leave no consumed lease, so it is dropped.
          if (!interval) {
            state.consumed.erase(it);
            changed = true;
            continue;
          }
          const uint8_t before = it->second.health_class();
          // Re-timed to the current local interval, and the generation moves only if that shifts
          // the health class.
          it->second.set_interval(*interval);
          if (it->second.health_class() != before) changed = true;
        }
      });
    }
  }
  if (changed) ctx.bump_generation();
}

}  // namespace

void sensing_maintenance_tick(const SensingContext& ctx) {
  // With sensing disabled, no step runs at all.
  if (!ctx.settings.enabled) return;
  relay_subscriptions_and_leases(ctx);
  own_subscriptions(ctx);
  age_registrations(ctx);
  lapse_consumed(ctx);
  upstream_and_catch_up(ctx);
  retire_streams(ctx);
}

}  // namespace qel::mesh
