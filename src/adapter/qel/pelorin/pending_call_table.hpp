#pragma once
// A node's table of mesh calls waiting for an answer, kept in the node's registry entry.
//
// Every call is completed at most once, and only by the party recorded as its owner. Completion
// has two halves. Under the table's lock it marks the call completed, stores the outcome, gives
// back the byte permits of the call's waiters and wakes the table; what the caller sees, handing
// the outcome to the call's one-shot signal (the first outcome wins) and running its completion
// callback, is collected in `CallCompletions` and runs only once the completer has released every
// lock it holds, so a callback may take any of them again (install a session, bind an origin,
// complete another call).
//
// Thread-safety: the table has no lock of its own. The registry entry's mutex guards it; every
// function here that touches calls expects the caller to hold that mutex. Lock order: the table's
// lock, then one waiter's lock at a time, then the byte budget's. A signal has its own lock and
// may be read from any thread.
//
// Fatal: only through the byte budget, when a waiter's permit finds the accounting corrupt.

#include "src/adapter/qel/identity/owner_binding.hpp"
#include "src/adapter/qel/pelorin/byte_budget.hpp"
#include "src/adapter/qel/pelorin/watch_events.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/take_slot.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/mutex.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qel::pelorin {

// The outcome of a call: none yet, an answer (bytes and two u16 values), or one of nine kinds
// without data. Only the kinds this node produces itself are named; the others belong to the
// call layer.
struct CallOutcome {
  enum class Kind : uint8_t {
    Empty = 0,
    Data = 1,
    Reserved2 = 2,
    CallerRevoked = 3,   // the caller's binding fell below a revocation floor
    AuthorityReset = 4,  // the node's revocation state was reset
    Reserved5 = 5,
    PeerChanged = 6,     // the call went to a peer or session the node no longer holds
    Reserved7 = 7,
    PeerReset = 8,       // the peer's session was reset
    Abandoned = 9,       // the node or the caller went away
    OwnerDropped = 10,   // the subscription that owned the call was released
  };

  Kind kind = Kind::Empty;
  std::vector<uint8_t> data;  // Data only
  uint16_t first = 0;         // Data only
  uint16_t second = 0;        // Data only

  static CallOutcome of(Kind k) { return CallOutcome{k, {}, 0, 0}; }
  friend bool operator==(const CallOutcome&, const CallOutcome&) = default;
};

// The caller's one-shot view of its call's outcome.
class CallSignal {
 public:
  std::optional<CallOutcome> get() const;
  // Woken (notify_waiters) on every delivery.
  runtime::Notify& ready() { return ready_; }

 private:
  friend void deliver_call_result(CallSignal& signal, CallOutcome outcome);
  mutable wire::Mutex mutex_;
  std::optional<CallOutcome> outcome_ QEL_GUARDED_BY(mutex_);
  runtime::Notify ready_;
};

// Stores the outcome in the signal unless one is already there (the first outcome wins); wakes
// the reader either way.
void deliver_call_result(CallSignal& signal, CallOutcome outcome);

// A task waiting on a call, with the bytes it holds for it. Completing the call takes the permit
// out and releases it.
using Waiter = runtime::TakeSlot<std::optional<BytePermit>>;

struct PendingCallKey {
  CallerId caller_id{};
  uint64_t call_id = 0;
  friend bool operator==(const PendingCallKey&, const PendingCallKey&) = default;
  std::array<uint8_t, 40> key_bytes() const {
    std::array<uint8_t, 40> b{};
    for (size_t i = 0; i < 32; ++i) b[i] = caller_id[i];
    for (size_t i = 0; i < 8; ++i) b[32 + i] = static_cast<uint8_t>(call_id >> (8 * i));
    return b;
  }
};

inline constexpr uint8_t kCallCompleted = 3;

struct PendingCall {
  uint64_t peer = 0;
  uint64_t session = 0;
  std::optional<std::array<uint8_t, 32>> peer_key;
  uintptr_t owner = 0;  // identity of the party allowed to complete the call
  uint8_t completed = 0;
  CallOutcome outcome;
  std::vector<std::shared_ptr<Waiter>> waiters;  // emptied by completion
  std::shared_ptr<CallSignal> signal = std::make_shared<CallSignal>();
  std::function<void(const CallOutcome&)> on_complete;  // handed to the completions when completed
  std::optional<identity::OwnerBinding> caller_binding;  // the caller's owner binding, when it has one
};

struct PendingCallTable {
  // Woken (notify_waiters) whenever a call is completed.
  runtime::Notify wake;
  std::unordered_map<PendingCallKey, PendingCall, wire::SipHasher> calls;
};

// The caller-facing halves of completed calls, collected under the table's lock and run, in
// completion order, after every lock is released: `run` delivers each outcome to its call's signal
// and runs the call's callback. Declare it before the locks it is filled under: the destructor runs
// whatever is left, so an early return still completes, after those locks are gone. Not
// thread-safe; one completer owns it.
class CallCompletions {
 public:
  CallCompletions() = default;
  CallCompletions(CallCompletions&&) = default;
  CallCompletions& operator=(CallCompletions&&) = delete;
  CallCompletions(const CallCompletions&) = delete;
  CallCompletions& operator=(const CallCompletions&) = delete;
  ~CallCompletions() { run(); }

  void add(std::shared_ptr<CallSignal> signal, std::function<void(const CallOutcome&)> on_complete,
           CallOutcome outcome);
  // The caller holds no lock.
  void run();
  size_t size() const { return items_.size(); }

 private:
  struct Item {
    std::shared_ptr<CallSignal> signal;
    std::function<void(const CallOutcome&)> on_complete;
    CallOutcome outcome;
  };
  std::vector<Item> items_;
};

// Completes the call under `key` when `completer` owns it and it is not completed yet; true when
// this call completed it: the call is marked completed with `outcome`, the permits its waiters
// hold are released (each not released before counted in its budget's released-by-completion
// counter), the table is woken, and the signal and callback wait in `completions`. Otherwise
// (no such call, another owner, already completed) the outcome is dropped and nothing changes.
// The caller holds the table's lock.
bool complete_pending_call(PendingCallTable& table, const PendingCallKey& key, uintptr_t completer, CallOutcome outcome,
                           CallCompletions& completions);

// Completes every call not yet completed and selected by `select` with a copy of `outcome`, each
// through its own owner; returns how many it completed. The caller holds the table's lock.
size_t complete_pending_calls_where(PendingCallTable& table, const std::function<bool(const PendingCall&)>& select,
                                    const CallOutcome& outcome, CallCompletions& completions);

// Completes every call not yet completed with a copy of `outcome`; returns how many. The caller
// holds the table's lock.
size_t fail_all_pending_calls(PendingCallTable& table, const CallOutcome& outcome, CallCompletions& completions);

// Records `event` in `history` (a repeat is kept once) and completes with `PeerReset` every call
// not yet completed that went to the event's peer, session and session value (absent matches
// absent only), also when the event was a repeat; returns how many it completed. The caller holds
// the table's lock, which also guards `history`.
size_t record_watch_event(PendingCallTable& table, WatchEventHistory& history, const WatchEvent& event,
                          CallCompletions& completions);

}  // namespace qel::pelorin
