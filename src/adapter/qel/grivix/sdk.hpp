#pragma once
// The seam between the runtime and the daemons it drives: the executor dispatches actions through
// it, and the event loop publishes events to daemon subscribers through it.
//
// Dispatch records each action it carries out in `dispatched`, newest last, keeping the newest
// `kDispatchedCap` (the action channel's default capacity; older entries are counted in
// `dispatched_evicted`); the runtime's owner can take the list. A stop_daemon action also tells
// the daemon's own subscriber, if it has one, how many milliseconds it has left (event kind 0). A
// failure injected with `inject_failure` is returned by the next dispatch, once, and that action is
// not recorded.
//
// Event kinds: 0 stop requested (`at` = the stop deadline; sent by dispatch only), 1 drain started
// (`at` = the drain deadline), 2 drain finished, 3 a u32 notice (`param`). A subscriber receives
// kinds 0 and 1 as the whole milliseconds from delivery until `at` (0 when `at` is not in the
// future), kind 3 with its `param`, and every other kind as zeros.
//
// Delivery never waits: a subscriber whose queue is full or closed loses the event and counts it
// in `dropped`; the others still get it. Thread-safe: dispatch runs on the executor's task,
// publishing on the event loop's; the subscriber tables are locked only to copy references.

#include "src/adapter/qel/grivix/action.hpp"
#include "src/adapter/qel/grivix/sdk_event.hpp"
#include "src/runtime/mpsc.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qel::grivix {

// What a subscriber receives.
struct DeliveredSdkEvent {
  uint32_t kind = 0;
  uint32_t param = 0;
  uint64_t ms = 0;
  friend bool operator==(const DeliveredSdkEvent&, const DeliveredSdkEvent&) = default;
};

// A dispatch that failed: final without `retry_after`, retryable with it.
struct SdkDispatchError {
  std::string message;
  std::optional<wire::Duration> retry_after;
  std::string text() const { return message; }
  friend bool operator==(const SdkDispatchError&, const SdkDispatchError&) = default;
};

// One daemon's end of the event fan-out.
struct SdkSubscriber {
  explicit SdkSubscriber(runtime::mpsc::Sender<DeliveredSdkEvent> q) : queue(std::move(q)) {}
  runtime::mpsc::Sender<DeliveredSdkEvent> queue;
  std::atomic<uint64_t> dropped{0};  // events that could not be queued
};

class GrivixDaemonSdk {
 public:
  static constexpr std::size_t kDispatchedCap = 1024;

  // `clock` must outlive the SDK.
  explicit GrivixDaemonSdk(const Clock& clock) : clock_(clock) {}

  // Carries out one action: see the file comment. Never waits.
  Status<SdkDispatchError> dispatch(GrivixAction action);
  // Delivers `event` to every subscriber of `subscribe`, in registration order.
  void publish(const SdkEvent& event);

  // The daemons' side: a subscriber for every published event, or for one daemon's stop requests.
  void subscribe(std::shared_ptr<SdkSubscriber> subscriber);
  void subscribe_daemon(uint64_t daemon, std::shared_ptr<SdkSubscriber> subscriber);

  // Makes the next dispatch fail with `error`.
  void inject_failure(SdkDispatchError error);

  std::vector<GrivixAction> dispatched() const;
  // Takes the recorded actions, leaving the list empty.
  std::vector<GrivixAction> take_dispatched();
  uint64_t dispatched_evicted() const;

  // The event as a subscriber receives it at `now`.
  static DeliveredSdkEvent deliver(const SdkEvent& event, MonoTime now);

 private:
  static void offer(SdkSubscriber& subscriber, const DeliveredSdkEvent& event);

  const Clock& clock_;

  mutable wire::Mutex dispatched_mu_;
  std::deque<GrivixAction> dispatched_ QEL_GUARDED_BY(dispatched_mu_);
  uint64_t dispatched_evicted_ QEL_GUARDED_BY(dispatched_mu_) = 0;

  wire::Mutex failure_mu_;
  std::optional<SdkDispatchError> pending_failure_ QEL_GUARDED_BY(failure_mu_);

  wire::SharedMutex subscribers_mu_;
  std::map<uint64_t, std::shared_ptr<SdkSubscriber>> daemon_subscribers_ QEL_GUARDED_BY(subscribers_mu_);
  std::vector<std::shared_ptr<SdkSubscriber>> subscribers_ QEL_GUARDED_BY(subscribers_mu_);
};

}  // namespace qel::grivix
