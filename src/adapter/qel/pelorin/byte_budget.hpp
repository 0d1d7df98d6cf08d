#pragma once
// The byte budget of a node's pending calls, and the permits that hold bytes of it.
//
// Bytes in flight are counted three ways: per call slot (caller, call, slot, kind), per caller and
// for the whole node, each against its limit. A `BytePermit` holds bytes counted in all three and
// gives them back exactly once, when it is released or dropped; releasing it again does nothing.
// Waiting for room: a request waits first for room in its call slot and its caller's share (woken
// whenever bytes come back), then in line for the node's bytes (an async counting semaphore, so a
// large request at the head is not overtaken by small ones behind it).
//
// Fatal: a release that finds fewer bytes counted than the permit holds means the accounting is
// corrupt (a permit released twice, or against the wrong call, caller or node) and ends the
// process with "BUG:" and the text of the count that came up short.
//
// Thread-safety: a budget is shared and safe from any thread; one mutex guards its counts and is
// held only for their updates (waiters are woken after it is released). A permit belongs to one
// holder at a time; the pending-call table keeps it in a `Waiter` slot with a mutex of its own.

#include "src/runtime/notify.hpp"
#include "src/runtime/semaphore.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qel::pelorin {

using CallerId = std::array<uint8_t, 32>;

// What a permit's bytes are counted under: one slot of one call.
struct PermitKey {
  CallerId caller_id{};
  uint64_t call_id = 0;
  uint64_t slot = 0;
  uint8_t kind = 0;

  friend bool operator==(const PermitKey&, const PermitKey&) = default;
  // Canonical bytes for keyed hashing: caller, call and slot (little-endian), kind.
  std::array<uint8_t, 49> key_bytes() const noexcept;
};

struct ByteLimits {
  uint64_t per_call = 16ull << 20;
  uint64_t per_caller = 64ull << 20;
  uint64_t node = 512ull << 20;
};

struct BudgetError {
  enum class Kind : uint8_t {
    TooLarge,   // more than a limit: it could never be granted
    Exhausted,  // no room now (try_acquire only)
    Closed,     // the budget was closed
  };
  Kind kind = Kind::Closed;
  uint64_t bytes = 0;  // TooLarge: requested
  uint64_t max = 0;    // TooLarge: the smallest limit it exceeds

  std::string text() const;
  friend bool operator==(const BudgetError&, const BudgetError&) = default;
};

class ByteBudget;

class BytePermit {
 public:
  BytePermit() = default;
  BytePermit(BytePermit&& other) noexcept;
  BytePermit& operator=(BytePermit&& other) noexcept;
  BytePermit(const BytePermit&) = delete;
  BytePermit& operator=(const BytePermit&) = delete;
  ~BytePermit();

  // The budget the bytes are counted in (null for an empty permit).
  const std::shared_ptr<ByteBudget>& budget() const noexcept { return budget_; }
  const PermitKey& key() const noexcept { return key_; }
  uint64_t bytes() const noexcept { return bytes_; }
  // True once the bytes went back (or for an empty permit).
  bool released() const noexcept { return released_; }

 private:
  friend class ByteBudget;
  friend bool release_byte_permit(BytePermit& permit);
  BytePermit(std::shared_ptr<ByteBudget> budget, const PermitKey& key, uint64_t bytes) noexcept
      : budget_(std::move(budget)), key_(key), bytes_(bytes), released_(false) {}

  std::shared_ptr<ByteBudget> budget_;
  PermitKey key_;
  uint64_t bytes_ = 0;
  bool released_ = true;
};

// Gives the permit's bytes back to its budget and wakes the tasks waiting for room; true when this
// call released it, false when it had been released before (nothing happens then). Fatal when the
// budget holds fewer bytes than the permit (see above).
bool release_byte_permit(BytePermit& permit);

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
  struct Private {};

 public:
  static std::shared_ptr<ByteBudget> create(ByteLimits limits = {});
  ByteBudget(Private, ByteLimits limits);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  const ByteLimits& limits() const noexcept { return limits_; }

  // Counts `bytes` under `key` now when there is room and nobody waits for the node's bytes;
  // otherwise Exhausted (TooLarge above a limit, Closed once closed).
  Result<BytePermit, BudgetError> try_acquire(const PermitKey& key, uint64_t bytes);
  // Waits for room, then counts `bytes` under `key`. Fails at once with TooLarge above a limit, and
  // with Closed when the budget is closed before the bytes are granted. A wait that is cancelled
  // (its task aborted) counts nothing.
  asio::awaitable<Result<BytePermit, BudgetError>> acquire(PermitKey key, uint64_t bytes);

  // As `try_acquire`, without a permit: the caller owes the bytes and hands them to exactly one
  // permit with `adopt`. For a call layer that charges bytes before it knows who will hold them.
  Status<BudgetError> try_take(const PermitKey& key, uint64_t bytes);
  // A permit over `bytes` already counted under `key` (by `try_take`). Adopting bytes twice breaks
  // the accounting, which is fatal when the second permit is released.
  BytePermit adopt(const PermitKey& key, uint64_t bytes);

  // Fails every waiting and later acquire with Closed; permits already held stay valid.
  void close();

  // Bytes counted now.
  uint64_t call_bytes(const PermitKey& key) const;
  uint64_t caller_bytes(const CallerId& caller) const;
  uint64_t node_total() const;
  // Permits released by the completion of their call (each counted once).
  uint64_t released_by_completion() const noexcept { return released_by_completion_.load(); }
  void count_released_by_completion() noexcept { released_by_completion_.fetch_add(1); }

 private:
  friend bool release_byte_permit(BytePermit& permit);

  std::optional<BudgetError> too_large(uint64_t bytes) const;
  bool fits_locked(const PermitKey& key, uint64_t bytes) const QEL_REQUIRES(mutex_);
  void charge_locked(const PermitKey& key, uint64_t bytes) QEL_REQUIRES(mutex_);
  // Takes back bytes counted per call and per caller (not the node's); fatal when short.
  void uncharge_locked(const PermitKey& key, uint64_t bytes) QEL_REQUIRES(mutex_);
  // Takes back bytes of a call and its caller, then wakes the tasks waiting for room.
  void give_back_call_charge(const PermitKey& key, uint64_t bytes);
  void release(const PermitKey& key, uint64_t bytes);
  class CallCharge;

  const ByteLimits limits_;
  mutable wire::Mutex mutex_;
  std::unordered_map<PermitKey, uint64_t, wire::SipHasher> per_call_ QEL_GUARDED_BY(mutex_);
  std::unordered_map<CallerId, uint64_t, wire::SipHasher> per_caller_ QEL_GUARDED_BY(mutex_);
  uint64_t node_total_ QEL_GUARDED_BY(mutex_) = 0;
  bool closed_ QEL_GUARDED_BY(mutex_) = false;
  runtime::Notify released_;  // woken whenever bytes come back or the budget closes
  runtime::Semaphore node_bytes_;
  std::atomic<uint64_t> released_by_completion_{0};
};

}  // namespace qel::pelorin
