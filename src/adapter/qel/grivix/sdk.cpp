/*
 * Implements GrivixDaemonSdk. dispatch notifies a stopped daemon's own subscriber, consumes any
 * injected failure and otherwise records the action in a capped list; publish fans events out to
 * the general subscribers. Three separate locks guard the subscriber tables (shared for reads),
 * the pending failure and the dispatch record. No lock is held while offering to a subscriber's
 * queue.
 */
#include "src/adapter/qel/grivix/sdk.hpp"

#include "src/adapter/qel/grivix/instant.hpp"
#include "wire/src/mutex.hpp"

namespace qel::grivix {

DeliveredSdkEvent GrivixDaemonSdk::deliver(const SdkEvent& event, MonoTime now) {
  switch (event.kind) {
    case kSdkStopRequested:
    case kSdkDrainStarted:
      return DeliveredSdkEvent{event.kind, 0, millis_between(now, event.at)};
    case kSdkNotice:
      return DeliveredSdkEvent{event.kind, event.param, 0};
    default:
      return DeliveredSdkEvent{event.kind, 0, 0};
  }
}

void GrivixDaemonSdk::offer(SdkSubscriber& subscriber, const DeliveredSdkEvent& event) {
  if (!subscriber.queue.try_send(event)) subscriber.dropped.fetch_add(1, std::memory_order_relaxed);
}

Status<SdkDispatchError> GrivixDaemonSdk::dispatch(GrivixAction action) {
  if (const auto* stop = std::get_if<GrivixAction::StopDaemon>(&action.body)) {
    // The stop notice goes out before the injected failure is checked, so the daemon learns of the
    // stop even when this dispatch then fails.
    const DeliveredSdkEvent event = deliver(SdkEvent{kSdkStopRequested, 0, stop->deadline}, clock_.now());
    std::shared_ptr<SdkSubscriber> subscriber;
    {
      wire::ReaderLock lock(subscribers_mu_);
      if (auto it = daemon_subscribers_.find(stop->id); it != daemon_subscribers_.end()) subscriber = it->second;
    }
    if (subscriber) offer(*subscriber, event);
  }
  std::optional<SdkDispatchError> failure;
  {
    wire::MutexLock lock(failure_mu_);
    // Swapping takes the failure out, so it fails exactly one dispatch.
    failure.swap(pending_failure_);
  }
  if (failure) return Err{std::move(*failure)};
  wire::MutexLock lock(dispatched_mu_);
  dispatched_.push_back(std::move(action));
  // The action is pushed first and the list trimmed after: at 1025 entries the oldest is removed
  // and counted, leaving kDispatchedCap.
  if (dispatched_.size() > kDispatchedCap) {
    dispatched_.pop_front();
    ++dispatched_evicted_;
  }
  return Unit{};
}

void GrivixDaemonSdk::publish(const SdkEvent& event) {
  const DeliveredSdkEvent delivered = deliver(event, clock_.now());
  std::vector<std::shared_ptr<SdkSubscriber>> targets;
  {
    wire::ReaderLock lock(subscribers_mu_);
    // The list is copied under the reader lock so offering runs unlocked and subscribe is never
    // blocked by delivery.
    targets = subscribers_;
  }
  for (const auto& subscriber : targets) offer(*subscriber, delivered);
}

void GrivixDaemonSdk::subscribe(std::shared_ptr<SdkSubscriber> subscriber) {
  wire::MutexLock lock(subscribers_mu_);
  subscribers_.push_back(std::move(subscriber));
}

void GrivixDaemonSdk::subscribe_daemon(uint64_t daemon, std::shared_ptr<SdkSubscriber> subscriber) {
  wire::MutexLock lock(subscribers_mu_);
  // A second subscription for the same daemon replaces the first.
  daemon_subscribers_[daemon] = std::move(subscriber);
}

void GrivixDaemonSdk::inject_failure(SdkDispatchError error) {
  wire::MutexLock lock(failure_mu_);
  pending_failure_ = std::move(error);
}

std::vector<GrivixAction> GrivixDaemonSdk::dispatched() const {
  wire::MutexLock lock(dispatched_mu_);
  return {dispatched_.begin(), dispatched_.end()};
}

std::vector<GrivixAction> GrivixDaemonSdk::take_dispatched() {
  wire::MutexLock lock(dispatched_mu_);
  std::vector<GrivixAction> out(std::make_move_iterator(dispatched_.begin()), std::make_move_iterator(dispatched_.end()));
  dispatched_.clear();
  return out;
}

uint64_t GrivixDaemonSdk::dispatched_evicted() const {
  wire::MutexLock lock(dispatched_mu_);
  return dispatched_evicted_;
}

}  // namespace qel::grivix
