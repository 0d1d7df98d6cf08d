/*
 * Counts each permit's bytes per call slot and per caller in maps under the mutex, and node-wide
 * twice: in `node_total_` and as permits taken from the semaphore `node_bytes_`, which starts with
 * the node limit. Taking charges call and caller first, then the semaphore, then `node_total_`.
 * `release` undoes all three, then wakes `released_`. `acquire` waits in two stages, with a
 * `CallCharge` guard between them that gives the call and caller charge back if the second stage
 * fails or is abandoned.
 */
#include "src/adapter/qel/pelorin/byte_budget.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace qel::pelorin {

// Offsets: caller id at 0..31, call id at 32..39, slot at 40..47, kind at 48.
std::array<uint8_t, 49> PermitKey::key_bytes() const noexcept {
  std::array<uint8_t, 49> b{};
  std::memcpy(b.data(), caller_id.data(), caller_id.size());
  wire::store_le<uint64_t>(b.data() + 32, call_id);
  wire::store_le<uint64_t>(b.data() + 40, slot);
  b[48] = kind;
  return b;
}

std::string BudgetError::text() const {
  switch (kind) {
    case Kind::TooLarge:
      return fmt::format("byte permit too large: {} bytes (max {})", bytes, max);
    case Kind::Exhausted:
      return "byte budget exhausted";
    case Kind::Closed:
      break;
  }
  return "byte budget closed";
}

// ---------------------------------------------------------------------------------------------
// BytePermit

BytePermit::BytePermit(BytePermit&& other) noexcept
    : budget_(std::move(other.budget_)),
      key_(other.key_),
      bytes_(other.bytes_),
      released_(std::exchange(other.released_, true)) {}

// The permit being overwritten gives its own bytes back first. Marking the source released keeps
// its destructor from returning the same bytes a second time.
BytePermit& BytePermit::operator=(BytePermit&& other) noexcept {
  if (this != &other) {
    release_byte_permit(*this);
    budget_ = std::move(other.budget_);
    key_ = other.key_;
    bytes_ = other.bytes_;
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

BytePermit::~BytePermit() { release_byte_permit(*this); }

// Default-built and moved-from permits are already marked released, so they return false and touch
// no budget.
bool release_byte_permit(BytePermit& permit) {
  if (permit.released_) return false;
  permit.released_ = true;
  if (permit.budget_) permit.budget_->release(permit.key_, permit.bytes_);
  return true;
}

// ---------------------------------------------------------------------------------------------
// ByteBudget

std::shared_ptr<ByteBudget> ByteBudget::create(ByteLimits limits) {
  return std::make_shared<ByteBudget>(Private{}, limits);
}

ByteBudget::ByteBudget(Private, ByteLimits limits) : limits_(limits), node_bytes_(limits.node) {}

std::optional<BudgetError> ByteBudget::too_large(uint64_t bytes) const {
  // Example with the defaults (16, 64 and 512 MiB): 20 MiB is TooLarge with max 16 MiB, however
  // little is held now.
  const uint64_t max = std::min({limits_.per_call, limits_.per_caller, limits_.node});
  if (bytes > max) return BudgetError{BudgetError::Kind::TooLarge, bytes, max};
  return std::nullopt;
}

bool ByteBudget::fits_locked(const PermitKey& key, uint64_t bytes) const {
  // No count exceeds its limit, so the differences below cannot wrap.
  auto call = per_call_.find(key);
  auto caller = per_caller_.find(key.caller_id);
  const uint64_t in_call = call == per_call_.end() ? 0 : call->second;
  const uint64_t in_caller = caller == per_caller_.end() ? 0 : caller->second;
  // Example: per_call 16 MiB with 10 MiB held in the slot leaves room for 6 MiB.
  return bytes <= limits_.per_call - in_call && bytes <= limits_.per_caller - in_caller;
}

void ByteBudget::charge_locked(const PermitKey& key, uint64_t bytes) {
  // A zero charge creates no map entry; uncharging zero later finds none and stops early in
  // `take`.
  if (bytes == 0) return;
  per_call_[key] += bytes;
  per_caller_[key.caller_id] += bytes;
}

void ByteBudget::uncharge_locked(const PermitKey& key, uint64_t bytes) {
  const auto take = [bytes](auto& map, const auto& k, const char* what) {
    auto it = map.find(k);
    const uint64_t held = it == map.end() ? 0 : it->second;
    // A zero release against no entry passes this check, since 0 < 0 is false.
    if (held < bytes) bug("{}", what);
    if (it == map.end()) return;  // a permit of 0 bytes without an entry
    if (held == bytes) {
      map.erase(it);
    } else {
      it->second = held - bytes;
    }
  };
  take(per_call_, key, "byte permit released twice, or against the wrong call");
  take(per_caller_, key.caller_id, "byte permit released twice, or against the wrong caller");
}

void ByteBudget::release(const PermitKey& key, uint64_t bytes) {
  {
    wire::MutexLock lock(mutex_);
    uncharge_locked(key, bytes);
    if (node_total_ < bytes) bug("byte permit released twice against the node budget");
    node_total_ -= bytes;
  }
  // The semaphore gets its bytes back only after the mutex is released. Waking `released_` then
  // lets room waiters in `acquire` recheck their slot and caller.
  node_bytes_.add_permits(bytes);
  released_.notify_waiters();
}

Status<BudgetError> ByteBudget::try_take(const PermitKey& key, uint64_t bytes) {
  if (auto err = too_large(bytes)) return Err{*err};
  wire::MutexLock lock(mutex_);
  if (closed_) return Err{BudgetError{BudgetError::Kind::Closed}};
  if (!fits_locked(key, bytes)) return Err{BudgetError{BudgetError::Kind::Exhausted}};
  // Call and caller room is checked before the semaphore, so a node-wide shortage leaves their
  // counts untouched. Zero bytes skip the semaphore.
  if (bytes != 0 && !node_bytes_.try_take(bytes)) return Err{BudgetError{BudgetError::Kind::Exhausted}};
  charge_locked(key, bytes);
  node_total_ += bytes;
  return Unit{};
}

BytePermit ByteBudget::adopt(const PermitKey& key, uint64_t bytes) { return BytePermit(shared_from_this(), key, bytes); }

Result<BytePermit, BudgetError> ByteBudget::try_acquire(const PermitKey& key, uint64_t bytes) {
  if (auto taken = try_take(key, bytes); !taken) return Err{taken.error()};
  return adopt(key, bytes);
}

// Bytes counted for a call and its caller while the request waits in line for the node's bytes;
// given back unless the request is granted (it fails, or its task is aborted in the wait).
class ByteBudget::CallCharge {
 public:
  CallCharge(std::shared_ptr<ByteBudget> budget, const PermitKey& key, uint64_t bytes)
      : budget_(std::move(budget)), key_(key), bytes_(bytes) {}
  CallCharge(const CallCharge&) = delete;
  CallCharge& operator=(const CallCharge&) = delete;
  ~CallCharge() {
    if (budget_) budget_->give_back_call_charge(key_, bytes_);
  }
  void keep() noexcept { budget_.reset(); }

 private:
  std::shared_ptr<ByteBudget> budget_;
  PermitKey key_;
  uint64_t bytes_;
};

asio::awaitable<Result<BytePermit, BudgetError>> ByteBudget::acquire(PermitKey key, uint64_t bytes) {
  std::shared_ptr<ByteBudget> self = shared_from_this();
  if (auto err = too_large(bytes)) co_return Err{*err};

  // Room in the call slot and the caller's share first: only this caller's own calls compete there.
  for (;;) {
    // Taken before the locked check and awaited only when the bytes do not fit; each wakeup reruns
    // the check, including the closed test.
    auto released = released_.notified();
    {
      wire::MutexLock lock(mutex_);
      if (closed_) co_return Err{BudgetError{BudgetError::Kind::Closed}};
      if (fits_locked(key, bytes)) {
        // From here until `keep`, the charge is owned by the guard below, whose destructor gives
        // it back on any early return.
        charge_locked(key, bytes);
        break;
      }
    }
    co_await std::move(released);
  }
  CallCharge charge(self, key, bytes);

  // Then the node's bytes, in line with every other caller.
  if (bytes != 0) {
    auto granted = co_await node_bytes_.acquire(bytes);
    // Returning here drops `charge`, which uncharges the call and caller.
    if (!granted) co_return Err{BudgetError{BudgetError::Kind::Closed}};
    // After `forget`, the permit returned below gives the semaphore bytes back through `release`.
    granted->forget();  // the permit below gives them back
  }
  {
    wire::MutexLock lock(mutex_);
    // Raised only once the semaphore granted, so `node_total_` never counts bytes still waiting.
    node_total_ += bytes;
  }
  charge.keep();
  co_return adopt(key, bytes);
}

void ByteBudget::give_back_call_charge(const PermitKey& key, uint64_t bytes) {
  {
    wire::MutexLock lock(mutex_);
    uncharge_locked(key, bytes);
  }
  released_.notify_waiters();
}

// `closed_` stops `try_take` and the room loop. Closing the semaphore fails node waits. The notify
// wakes room waiters so they see `closed_`.
void ByteBudget::close() {
  {
    wire::MutexLock lock(mutex_);
    closed_ = true;
  }
  node_bytes_.close();
  released_.notify_waiters();
}

uint64_t ByteBudget::call_bytes(const PermitKey& key) const {
  wire::MutexLock lock(mutex_);
  auto it = per_call_.find(key);
  return it == per_call_.end() ? 0 : it->second;
}

uint64_t ByteBudget::caller_bytes(const CallerId& caller) const {
  wire::MutexLock lock(mutex_);
  auto it = per_caller_.find(caller);
  return it == per_caller_.end() ? 0 : it->second;
}

uint64_t ByteBudget::node_total() const {
  wire::MutexLock lock(mutex_);
  return node_total_;
}

}  // namespace qel::pelorin
