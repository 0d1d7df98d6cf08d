/*
 * Receives sensing deliveries from other nodes and passes them on to this node's subscribers. Each
 * event on the paced or unpaced delivery stream is size-checked, decoded and admitted. Admission
 * requires that the event is wanted, comes from an accepted sender, is signed by the bound
 * producer and is new to the replay guard. The event is then checked against the producer's
 * highest (epoch, revision). A registration sets the stream's floor; a reading updates the
 * stream's latest value and upstream lease before `handle_sensing_delivery` paces it out to local,
 * relay and peer subscribers. `apply_sensing_delivery` and `subscribe_through_relay` keep the
 * relay's subscriptions and this node's subscriptions in step. Drops are only counted.
 */
#include "src/adapter/qel/mesh/sensing/sensing_deliveries.hpp"

#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_teardown.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace qel::mesh {

namespace {

using sensing::IntervalChange;
using sensing::SensingSubscriber;

// Relaxed ordering is enough because these counters are statistics and order no other data.
void count(std::atomic<uint64_t>& counter, uint64_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

uint64_t delivery_stream(bool paced) { return paced ? kPacedDeliveryStream : kUnpacedDeliveryStream; }

// Sends the received bytes on to each removed peer subscriber (paced stream).
void forward_to_removed(const SensingContext& ctx, const std::vector<SensingSubscriber>& removed,
                        std::span<const uint8_t> raw) {
  // Only peer subscribers get the raw bytes, always on the paced stream, whichever stream the
  // event came on; local and relay subscribers are skipped here.
  for (const SensingSubscriber& s : removed) {
    if (s.kind() == SensingSubscriber::Kind::Peer) {
      ctx.send(s.node(), kPacedDeliveryStream, kSensingDeliverySubprotocol, raw);
    }
  }
}

// What admission found out about one event's stream.
struct Admitted {
  std::optional<sensing::ProducerExpectation> expectation;  // live, and signed for by its key
  bool subscribed = false;                                  // a live subscriber at admission
};

// Steps up to the replay guard: whether anybody wants the stream, who passed it on, its signature,
// the expected producer's key, a registration's interval and the guard. None: dropped (counted
// where it says so).
std::optional<Admitted> admit(const SensingContext& ctx, const sensing::SensingKey& key,
                              const sensing::SensingDelivery& d, uint64_t sender, MonoTime now) {
  sensing::SensingStats& stats = *ctx.sensing.stats;
  Admitted out{.expectation = ctx.sensing.expected->live(d.name, d.interest_key, now)};
  out.subscribed = ctx.sensing.table->has_live_subscriber(key, now);
  // When nobody expects or subscribes to the stream, the event is dropped without being counted.
  if (!out.expectation && !out.subscribed) return std::nullopt;
  if (!ctx.sensing.delivery->accepts_sender(key, sender)) {
    count(stats.delivery_sender_refused);
    return std::nullopt;
  }
  const std::optional<identity::EntityId> producer = ctx.bindings->entity_of(d.node);
  // A producer with no known entity binding is dropped uncounted, before any signature work.
  if (!producer) return std::nullopt;
  const sensing::Key32 digest = sensing::sensing_attestation_message(d);
  if (!sensing::verify_sensing_attestation(*producer, d, digest)) {
    count(stats.binding_rejected);
    return std::nullopt;
  }
  // A signature by a key other than the expected one still reaches live subscribers, but the event
  // is then treated as not expected.
  if (out.expectation && out.expectation->entity_key != producer->bytes()) {
    count(stats.delivery_key_mismatch);
    if (!out.subscribed) return std::nullopt;
    out.expectation.reset();
  }
  // A registration's interval must lie in (0, max_interval]; for example, with a 30 s cap, 0 s and
  // 31 s are rejected and 30 s passes.
  if (d.kind.tag == sensing::DeliveryKind::kRegistration &&
      (d.interval.is_zero() || d.interval > ctx.settings.max_interval)) {
    count(stats.binding_rejected);
    return std::nullopt;
  }
  sensing::ReplayVerdict verdict;
  {
    wire::MutexLock lock(ctx.sensing.replay_guard->mu);
    verdict = ctx.sensing.replay_guard->guard.check(d.node, d.interest_key, d.epoch, d.seq, digest);
  }
  // Only Fresh passes. Conflict counts as a rejected binding; repeats and stale or burned epochs
  // count as duplicates.
  switch (verdict) {
    case sensing::ReplayVerdict::Fresh:
      return out;
    case sensing::ReplayVerdict::Conflict:
      count(stats.binding_rejected);
      return std::nullopt;
    case sensing::ReplayVerdict::Repeat:
    case sensing::ReplayVerdict::StaleEpoch:
    case sensing::ReplayVerdict::BurnedEpoch:
      break;
  }
  count(stats.delivery_duplicate);
  return std::nullopt;
}

// The serving node's (epoch, revision) against the highest seen from it. A higher pair clears the
// node's floors and ends its streams; a lower one is stale. False: dropped.
bool check_version(const SensingContext& ctx, const sensing::SensingDelivery& d) {
  // Pairs compare epoch first, then revision. Against a seen (3, 9): (3, 9) is Same, (3, 8) or (2,
  // 50) is Stale, (3, 10) is Moved with the revision reason, and (4, 0) is Moved with the epoch
  // reason.
  const std::pair<uint64_t, uint64_t> seen{d.epoch, d.revision};
  // The pair against the highest seen from the node: the same (or the first), lower, or higher.
  enum class Seen : uint8_t { Same, Stale, Moved };
  uint8_t reason = 0;
  const Seen verdict = ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    const auto [it, inserted] = state.producers.try_emplace(d.node, seen);
    // The first delivery from a node only records its pair and passes.
    if (inserted || it->second == seen) return Seen::Same;
    if (seen < it->second) return Seen::Stale;
    reason = d.epoch > it->second.first ? sensing::kReasonEpochChanged : sensing::kReasonRevisionChanged;
    it->second = seen;
    return Seen::Moved;
  });
  if (verdict == Seen::Same) return true;
  if (verdict == Seen::Stale) {
    count(ctx.sensing.stats->delivery_stale);
    return false;
  }
  // On a move, the node's floors are cleared in this node's table and in the relay's
  // subscriptions, and its peer subscriptions and relayed deliveries end with the reason. The
  // generation is bumped only when ending subscriptions changed something. The delivery itself
  // still passes.
  ctx.sensing.table->clear_node_floors(d.node);
  ctx.sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
    if (relay) relay->deliveries.subscriptions.clear_node_floors(d.node);
  });
  if (end_peer_subscriptions(*ctx.sensing.table, *ctx.sensing.delivery, d.node, reason)) ctx.bump_generation();
  end_peer_deliveries(*ctx.sensing.relay, d.node, reason);
  return true;
}

// A registration: stored, the stream's floor raised, removed subscribers told, and a stream left
// without subscribers forgotten and withdrawn.
void receive_registration(const SensingContext& ctx, const sensing::SensingKey& key, const sensing::SensingDelivery& d,
                          std::span<const uint8_t> raw, MonoTime now) {
  ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    auto& registrations = state.registrations;
    // At most `kMaxReceivedStreams` streams are stored. A new stream past the cap is not stored,
    // but its floor below is still applied.
    if (registrations.size() < sensing::kMaxReceivedStreams || registrations.contains(key)) {
      registrations.insert_or_assign(key, sensing::StoredRegistration{d, now});
    }
  });
  sensing::FloorOutcome floored;
  bool changed = false;
  {
    // The floor and the consumed record are updated under the registration lock, the same lock
    // every subscription upsert in this file takes.
    wire::MutexLock registration(*ctx.sensing.registration_lock);
    floored = ctx.sensing.table->set_floor(key, d.interval, now);
    changed = sensing::sync_consumed(*ctx.sensing.table, *ctx.sensing.delivery, key, now);
  }
  if (changed) ctx.bump_generation();
  // When the floor removed a relay subscriber, the relay's own subscriptions take the same floor.
  const bool relayed = std::any_of(floored.removed.begin(), floored.removed.end(), [](const SensingSubscriber& s) {
    return s.kind() == SensingSubscriber::Kind::Relay;
  });
  if (relayed) apply_sensing_delivery(ctx, key, d.interval, raw, now);
  forward_to_removed(ctx, floored.removed, raw);

  // If the floor cleared every subscription, the live check and the forget share one critical
  // section, so a subscription added in between cannot be forgotten. Only another node's stream is
  // withdrawn upstream.
  if (floored.change.kind == IntervalChange::Kind::Cleared) {
    bool left = false;
    {
      wire::MutexLock registration(*ctx.sensing.registration_lock);
      left = ctx.sensing.table->has_live_subscriber(key, now);
      if (!left) ctx.sensing.delivery->forget_stream(key);
    }
    if (!left) {
      if (key.node != ctx.node_id) send_sensing_withdraw(ctx, key);
      return;
    }
  }
  // Otherwise the upstream interval follows what is left; it may be none.
  const sensing::OptDuration effective = ctx.sensing.table->effective_interval(key, now);
  ctx.sensing.delivery->set_upstream_interval(key, effective);
}

// A reading: kept as the stream's latest, its upstream lease extended, and served.
void receive_reading(const SensingContext& ctx, const sensing::SensingKey& key, const sensing::SensingDelivery& d,
                     std::span<const uint8_t> raw, bool paced, const Admitted& admitted, MonoTime now) {
  const sensing::OptDuration effective = ctx.sensing.table->effective_interval(key, now);
  // With no live subscription, the reading's own interval sizes the lease.
  const Duration interval = effective ? *effective : d.interval;
  bool paced_now = false;
  uint8_t lease_state = 0;
  const bool kept = ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    // The same cap as for registrations: a reading of a new stream past `kMaxReceivedStreams` is
    // dropped before anything else happens.
    if (state.latest.size() >= sensing::kMaxReceivedStreams && !state.latest.contains(key)) return false;
    state.latest.insert_or_assign(key, d);
    sensing::ContinuityRecord& lease = sensing::ContinuityRecord::insert_if_vacant(
        state.upstream, key, interval, ctx.settings.multiplier, now);
    lease.set_interval(interval);
    lease.extend_deadline(now, sensing::observation_of(d, paced));
    paced_now = lease.state == sensing::ContinuityState::Paced;
    lease_state = static_cast<uint8_t>(lease.state);
    return true;
  });
  if (!kept) return;
  // Expectation is checked again here, because it may have lapsed since admission.
  const bool expected =
      admitted.expectation && ctx.sensing.expected->is_live(d.name, d.interest_key, now);
  const bool subscribed = ctx.sensing.table->with([&](sensing::SensingTable& table) {
    const bool any = table.effective_interval(key, now).has_value();
    // The lease state is copied into the table only when someone consumes the stream.
    if (any || expected) table.set_continuity_state(key, lease_state);
    return any;
  });
  // A stream nobody wants any more is forgotten, not served.
  if (!expected && !subscribed) {
    ctx.sensing.delivery->forget_registered_stream(key);
    return;
  }
  handle_sensing_delivery(ctx, key, d, raw, paced_now, now);
  // Only an expected stream records its observation against the expectation's interval.
  if (!expected) return;
  const bool changed = ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    return sensing::ContinuityRecord::observe(state.consumed, key, d, paced_now, admitted.expectation->interval,
                                              ctx.settings.multiplier, now);
  });
  if (changed) ctx.bump_generation();
}

void receive_event(const SensingContext& ctx, uint64_t sender, std::span<const uint8_t> event, bool paced) {
  sensing::SensingStats& stats = *ctx.sensing.stats;
  // Oversized events are rejected before decoding.
  if (event.size() > sensing::kMaxSensingRecordLen) {
    count(stats.binding_rejected);
    return;
  }
  const auto d = sensing::SensingDelivery::decode(event);
  if (!d) {
    count(stats.binding_rejected);
    return;
  }
  const MonoTime now = ctx.clock->now();
  const sensing::SensingKey key{d->name, d->interest_key, d->node};
  const std::optional<Admitted> admitted = admit(ctx, key, *d, sender, now);
  // The version check runs only for admitted events, so a dropped event never moves a producer's
  // recorded pair.
  if (!admitted || !check_version(ctx, *d)) return;
  if (d->kind.tag == sensing::DeliveryKind::kRegistration) {
    receive_registration(ctx, key, *d, event, now);
  } else {
    receive_reading(ctx, key, *d, event, paced, *admitted, now);
  }
}

class SensingDeliveryHandler final : public InboundHandler {
 public:
  explicit SensingDeliveryHandler(SensingContext ctx) : ctx_(std::move(ctx)) {}
  void handle(const InboundMessage& message, const PacketContext&) override {
    receive_sensing_deliveries(ctx_, message.sender, message.header.stream_id, message.events);
  }

 private:
  SensingContext ctx_;
};

}  // namespace

void receive_sensing_deliveries(const SensingContext& ctx, uint64_t sender, uint64_t stream_id,
                                std::span<const wire::SharedBytes> events) {
  // A zero sender, or sensing being off, is ignored without counting; any other stream id counts
  // as a rejected binding.
  if (sender == 0 || !ctx.settings.enabled) return;
  if (stream_id != kPacedDeliveryStream && stream_id != kUnpacedDeliveryStream) {
    count(ctx.sensing.stats->binding_rejected);
    return;
  }
  const bool paced = stream_id == kPacedDeliveryStream;
  for (const wire::SharedBytes& event : events) receive_event(ctx, sender, event.span(), paced);
}

void handle_sensing_delivery(const SensingContext& ctx, const sensing::SensingKey& key,
                             const sensing::SensingDelivery& delivery, std::span<const uint8_t> raw, bool paced,
                             MonoTime now) {
  struct Listed {
    SensingSubscriber who;
    Duration interval;
  };
  // Subscribers are listed and paced under the registration lock; the relay fan-out and peer sends
  // happen after it is released.
  bool observed_change = false;
  bool relay = false;
  std::vector<uint64_t> forward;
  {
    wire::MutexLock registration(*ctx.sensing.registration_lock);
    std::vector<Listed> listed;
    ctx.sensing.table->with([&](const sensing::SensingTable& table) {
      for (const SensingSubscriber& who : table.live_subscribers(key, now)) {
        if (const auto sub = table.subscriber_entry(key, who)) listed.push_back(Listed{who, sub->interval});
      }
    });
    // The shortest local interval drives the one local observation per delivery. For example, with
    // local subscribers at 5 s and 2 s, the observation uses 2 s, even if the 5 s subscriber is
    // served first.
    sensing::OptDuration local_min;
    for (const Listed& l : listed) {
      if (l.who.is_local() && (!local_min || l.interval < *local_min)) local_min = l.interval;
    }
    ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
      bool observed = false;
      for (const Listed& l : listed) {
        auto& pacing = state.subscriber_states
                           .try_emplace(sensing::StreamSubscriber{key, l.who}, sensing::SubscriberDeliveryState::fresh(now))
                           .first->second;
        // Each subscriber is paced separately. One that is not due is marked suppressed and
        // skipped; others are still served.
        if (!pacing.due(delivery.status, now)) {
          pacing.suppressed = true;
          continue;
        }
        pacing.serve(delivery.epoch, delivery.seq, delivery.status, l.interval, now);
        if (l.who.is_local()) {
          if (observed) continue;
          observed = true;
          observed_change = sensing::ContinuityRecord::observe(state.consumed, key, delivery, paced,
                                                               local_min.value_or(l.interval), ctx.settings.multiplier,
                                                               now);
        } else if (l.who.kind() == SensingSubscriber::Kind::Relay) {
          // Relay subscribers only set a flag, so the relay decides once per delivery however many
          // are listed.
          relay = true;
        } else {
          forward.push_back(l.who.node());
        }
      }
    });
  }
  if (observed_change) ctx.bump_generation();
  if (relay) {
    // A delivery with no summary is not relayed.
    if (const auto summary = sensing::summarize_delivery(key, delivery)) {
      const std::vector<sensing::DeliveryDecision> decisions =
          ctx.sensing.relay->decide_delivery(now, *summary, paced);
      fan_out_delivery(ctx, decisions, now);
    }
  }
  if (forward.empty()) return;
  count(ctx.sensing.stats->delivery_forwarded, forward.size());
  for (uint64_t peer : forward) ctx.send(peer, delivery_stream(paced), kSensingDeliverySubprotocol, raw);
}

// Does nothing when no relay state is installed. The controlled interest is cloned before the
// floor, to know whether the relay controlled it, and after, to see what is still relayed. A
// cleared floor retires the relayed stream. Only a floor that set a new interval, on a stream the
// relay controlled, re-subscribes the relay in this node's table with a lease of the longest
// interval.
void apply_sensing_delivery(const SensingContext& ctx, const sensing::SensingKey& key, Duration floor,
                            std::span<const uint8_t> raw, MonoTime now) {
  std::optional<sensing::InterestRecord> interest;
  std::optional<sensing::InterestRecord> relayed;
  sensing::FloorOutcome floored;
  const bool installed = ctx.sensing.relay->with([&](std::optional<sensing::RelayState>& slot) {
    if (!slot) return false;
    sensing::RelayState& relay = *slot;
    sensing::DeliveryTable& d = relay.deliveries;
    interest = sensing::clone_controlled_interest(relay, key.name, key.interest_key);
    floored = d.subscriptions.set_floor(key, floor, now);
    if (floored.change.kind != IntervalChange::Kind::Cleared) {
      // The floor removed subscribers of this stream only: the other streams' states wait for the tick.
      d.prune_states(key, now);
      if (const auto effective = d.subscriptions.effective_interval(key, now)) {
        if (auto reg = d.registrations.find(key); reg != d.registrations.end()) {
          reg->second.continuity.set_interval(*effective);
        }
      }
    } else {
      sensing::retire_relayed_stream(relay, key, now);
    }
    relayed = sensing::clone_controlled_interest(relay, key.name, key.interest_key);
    return true;
  });
  if (!installed) return;
  forward_to_removed(ctx, floored.removed, raw);
  if (floored.change.kind != IntervalChange::Kind::Set || !interest) return;

  const Duration lease = ctx.settings.max_interval;
  const auto [outcome, effective, local] =
      ctx.sensing.table->upsert(key, SensingSubscriber::relay(), floored.change.interval, lease, ctx.settings.root, now);
  if (outcome.kind != sensing::UpsertOutcome::Kind::Accepted) return;
  // For this node's own stream, the update is applied locally instead of being sent.
  if (key.node == ctx.node_id) {
    apply_sensing_update(ctx, key, interest->interest, SensingSubscriber::relay(), now);
    return;
  }
  // A remote stream gets the relayed interest re-addressed to its node at the table's effective
  // interval.
  if (!effective || !relayed) return;
  const auto message = build_forward_message(relayed->addressed_to(key.node, *effective, lease), ctx);
  if (!message) return;
  if (const auto bytes = message->encode()) {
    ctx.send(key.node, kSensingInterestStream, kSensingInterestSubprotocol, *bytes);
  }
}

// Subscribes this node to `serving`'s stream through `relay` under the registration lock, and
// notes the relay in the delivery state. Returns false only if the table refuses or the relay
// cannot be noted. The interest is sent to the relay at most once per forward window for that
// relay and interest key; true is returned whether or not a send happens.
bool subscribe_through_relay(const SensingContext& ctx, const sensing::SensingInterest& interest, uint64_t serving,
                             uint64_t relay, Duration interval, MonoTime now) {
  const Duration lease = ctx.settings.max_interval;
  const sensing::SensingKey key{interest.name, sensing::sensing_interest_key(interest), serving};
  sensing::OptDuration effective;
  {
    wire::MutexLock registration(*ctx.sensing.registration_lock);
    const sensing::SharedSensingTable::Upserted upserted =
        ctx.sensing.table->upsert(key, SensingSubscriber::local_interest(), interval, lease, ctx.settings.root, now);
    const sensing::UpsertOutcome& outcome = upserted.outcome;
    const sensing::OptDuration& local = upserted.local;
    effective = upserted.effective;
    if (outcome.kind != sensing::UpsertOutcome::Kind::Accepted) return false;
    const bool noted = ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
      if (!state.note_relay(key, relay)) return false;
      (void)sensing::ContinuityRecord::lookup_with_interval(state.upstream, key, effective);
      // A consumed lease is created only when the upsert reports a local interval.
      if (local) (void)sensing::ContinuityRecord::create(state.consumed, key, *local, ctx.settings.multiplier, now);
      return true;
    });
    if (!noted) return false;
  }
  // With no effective interval there is nothing to ask of the relay.
  if (!effective) return true;
  if (!ctx.sensing.forward_log->should_forward(relay, key.interest_key, forward_window_nanos(lease), now)) return true;
  if (const auto bytes = sensing::interest_message(interest, serving, *effective, lease).encode()) {
    ctx.send(relay, kSensingInterestStream, kSensingInterestSubprotocol, *bytes);
  }
  return true;
}

// Wraps a copy of the context; every inbound message goes to `receive_sensing_deliveries` with its
// sender and stream id.
std::shared_ptr<InboundHandler> sensing_delivery_handler(SensingContext ctx) {
  return std::make_shared<SensingDeliveryHandler>(std::move(ctx));
}

}  // namespace qel::mesh
