/*
 * Produces this node's sensing deliveries from the production window. The coroutine loop waits on
 * shutdown, the sensing notifier or the earliest due time, and a pass takes the due items under
 * the window lock. `produce` then handles each item with no window lock held: it reads the sensor
 * with no lock, re-checks under the sensor registry's mutex that the sensor is still current, and
 * signs the delivery there. Local subscribers get the stored latest and the consumed-lease
 * observation inside that mutex, while relay fan-out and peer sends happen after it is released.
 */
#include "src/adapter/qel/mesh/sensing/sensing_delivery_loop.hpp"

#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"

#include <optional>
#include <vector>

namespace qel::mesh {

namespace {

using sensing::SensingSubscriber;

// The kind, status and reading a sensor's answer becomes; none (a failed read) and a missing
// sensor give kind 3, status 2.
void apply_reading(sensing::UnsignedDelivery& d, const std::optional<sensing::SensorReading>& r) {
  // Starts from the failure report (kind 3, status 2), so an empty reading returns with no further
  // branch.
  d.reading.reset();
  d.kind = sensing::DeliveryKind{3, 0};
  d.status = 2;
  if (!r) return;
  switch (r->variant) {
    case 0:
      d.kind = sensing::DeliveryKind{0, 0};
      d.status = 0;
      d.reading = r->measured;
      return;
    case 1:
      d.kind = sensing::DeliveryKind{1, r->detail};
      d.status = 1;
      return;
    default:
      // Any other variant keeps status 2 and clamps the kind to at most 4: variant 2 gives kind 2,
      // variant 7 gives kind 4.
      d.kind = sensing::DeliveryKind{static_cast<uint8_t>(r->variant > 4 ? 4 : r->variant), 0};
      return;
  }
}

void produce(const SensingContext& ctx, const sensing::DueItem& item, MonoTime now) {
  // The key names this node as the serving node, so the subscribers found are those of a stream
  // produced here.
  const sensing::SensingKey key{item.name, item.interest_key, ctx.node_id};
  const std::vector<SensingSubscriber> subscribers = ctx.sensing.table->live_subscribers(key, now);
  // With no live subscriber, the entry is deactivated under the window lock using the item's
  // generation, and nothing is read or sent.
  if (subscribers.empty()) {
    ctx.sensing.window->with([&](sensing::SensingWindow& window) { window.deactivate(item.interest_key, item.generation); });
    return;
  }
  bool has_local = false;
  bool relay = false;
  std::vector<uint64_t> peers;
  // One pass sorts the subscribers; peer node ids are kept so the plain sends can run after every
  // lock is released.
  for (const SensingSubscriber& s : subscribers) {
    if (s.is_local()) has_local = true;
    if (s.kind() == SensingSubscriber::Kind::Relay) relay = true;
    if (s.kind() == SensingSubscriber::Kind::Peer) peers.push_back(s.node());
  }

  // The read runs with no lock held.
  const auto found = ctx.sensing.sensors->lookup(item.name);
  std::optional<sensing::SensorReading> reading;
  // Without a sensor or a request there is no read, and `apply_reading` then yields the kind-3
  // report.
  if (found && found->sensor && item.request) reading = found->sensor->read(*item.request);

  std::optional<sensing::SensingDelivery> delivery;
  {
    // The registry mutex is held from the currency check through signing and the local updates, so
    // a replacement cannot slip in between.
    wire::MutexLock registry(ctx.sensing.sensors->mutex());
    // A sensor that was missing at lookup is checked with no token.
    const std::optional<uint64_t> token = found ? std::optional<uint64_t>(found->token) : std::nullopt;
    if (!ctx.sensing.sensors->current_locked(item.name, token)) return;  // replaced or removed meanwhile
    sensing::UnsignedDelivery unsigned_delivery{.interest_key = item.interest_key,
                                                .node = item.node,
                                                .epoch = item.epoch,
                                                .name = item.name,
                                                .revision = item.revision,
                                                .seq = item.seq,
                                                .interval = item.interval,
                                                .owner_root = item.owner_root};
    apply_reading(unsigned_delivery, reading);
    auto signed_delivery = sensing::sign_sensing_attestation(*ctx.keypair, std::move(unsigned_delivery));
    // A delivery that fails to sign is dropped with nothing stored or sent.
    if (!signed_delivery) return;
    delivery = std::move(*signed_delivery);
    // Only local and relay subscribers use the stored latest, so a peers-only stream skips it.
    if (has_local || relay) ctx.sensing.delivery->set_latest(key, *delivery);
    if (has_local) {
      bool changed = false;
      {
        // The registration lock comes after the registry mutex, in the node's order. Without a
        // live local interval, no observation is made.
        wire::MutexLock registration(*ctx.sensing.registration_lock);
        const sensing::OptDuration local = ctx.sensing.table->local_interval(key, now);
        if (local) {
          changed = ctx.sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
            return sensing::ContinuityRecord::observe(state.consumed, key, *delivery, true, *local,
                                                      ctx.settings.multiplier, now);
          });
        }
      }
      // The generation signal is bumped only after the registration lock is released, and only
      // when the observation reported a change.
      if (changed) ctx.bump_generation();
    }
  }

  // Every path that leaves `delivery` empty has returned already, so it is set from here on.
  if (relay) {
    if (const auto summary = sensing::summarize_delivery(key, *delivery)) {
      const std::vector<sensing::DeliveryDecision> decisions =
          ctx.sensing.relay->decide_delivery(now, *summary, true);
      fan_out_delivery(ctx, decisions, now);
    }
  }
  if (!peers.empty()) {
    const auto bytes = sensing::sensing_record_encode(*delivery);
    // An encoding failure skips every peer, since they all get the same bytes.
    if (!bytes) return;
    for (uint64_t peer : peers) ctx.send(peer, kPacedDeliveryStream, kSensingDeliverySubprotocol, *bytes);
  }
}

}  // namespace

bool run_sensing_delivery_pass(const SensingContext& ctx, MonoTime now) {
  // The revision is read once, before the window lock, and the whole pass uses it.
  const uint64_t revision = ctx.sensing.revision->load(std::memory_order_acquire);
  const std::optional<std::vector<sensing::DueItem>> due =
      ctx.sensing.window->with([&](sensing::SensingWindow& window) -> std::optional<std::vector<sensing::DueItem>> {
        if (!window.enabled()) return std::nullopt;
        return window.take_due(now, revision);
      });
  // A disabled window returns false, which ends the loop.
  if (!due) return false;
  for (const sensing::DueItem& item : *due) produce(ctx, item, now);
  return true;
}

asio::awaitable<void> sensing_delivery_loop(SensingContext ctx, runtime::ShutdownSignal shutdown) {
  runtime::TimerService& timers = runtime::current_timers();
  for (;;) {
    // Both waits are taken before the shutdown check and the window read, and they are awaited
    // only after them.
    auto stop = shutdown.notified();
    auto woken = ctx.sensing.notifier->notified();
    if (shutdown.is_set()) co_return;
    const std::optional<MonoTime> next =
        ctx.sensing.window->with([](const sensing::SensingWindow& window) -> std::optional<MonoTime> {
          if (!window.enabled()) return std::nullopt;
          return window.next_due();
        });
    const MonoTime now = ctx.clock->now();
    // With no due entry or a disabled window, only shutdown (index 0) or the notifier can wake the
    // loop.
    if (!next) {
      auto won = co_await runtime::select(std::move(stop), std::move(woken));
      if (won.index() == 0) co_return;
      continue;
    }
    // For example, an entry due at 50 ms seen at 30 ms sleeps until 50 ms; any wake other than
    // shutdown rereads the window first.
    if (now < *next) {
      auto won = co_await runtime::select(std::move(stop), std::move(woken), runtime::sleep_until(timers, *next));
      if (won.index() == 0) co_return;
      continue;
    }
    // Once the entry is due, the pass runs at the `now` read above; if the window is found
    // disabled, the loop ends.
    if (!run_sensing_delivery_pass(ctx, now)) co_return;
  }
}

}  // namespace qel::mesh
