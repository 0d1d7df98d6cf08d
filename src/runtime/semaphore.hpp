#pragma once
// An asynchronous counting semaphore, for limits on concurrent work and byte budgets.
//
// `acquire(n)` waits until n permits can be taken at once and yields a `SemaphorePermit` that
// returns them when destroyed. Waiters are served strictly in arrival order: a large request at
// the head is not overtaken by smaller ones behind it, and `try_acquire` fails while anyone
// waits. A wait cancelled after permits were set aside for it gives them back (to the next waiters
// in line). Acquiring more permits than will ever be available waits forever.
//
// `close` fails every waiting and later acquire with Closed; permits already held stay valid.
// Thread-safe: one mutex guards the count and the waiters. Permits keep the semaphore's state
// alive, so they may outlive the `Semaphore` object.

#include "src/runtime/wait.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace qel::runtime {

struct AcquireError {
  enum class Kind { NoPermits, Closed };
  Kind kind = Kind::Closed;

  std::string text() const { return kind == Kind::NoPermits ? "no permits available" : "semaphore closed"; }
  friend bool operator==(const AcquireError&, const AcquireError&) = default;
};

class SemaphorePermit {
 public:
  struct State;

  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<State> st, size_t count) noexcept : st_(std::move(st)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : st_(std::move(other.st_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  size_t count() const noexcept { return count_; }
  // Keeps the permits from returning: the semaphore is that much smaller for good.
  void forget() noexcept { count_ = 0; }
  // Returns `n` of the held permits now (at most all of them).
  void release(size_t n) noexcept;

 private:
  std::shared_ptr<State> st_;
  size_t count_ = 0;
};

class Semaphore {
 public:
  using AcquireResult = Result<SemaphorePermit, AcquireError>;

  explicit Semaphore(size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // NoPermits unless `n` permits are free and nobody waits; Closed once closed.
  AcquireResult try_acquire(size_t n = 1);
  // As `try_acquire`, without a permit object: the caller owes `n` permits and gives them back
  // with `add_permits`.
  Status<AcquireError> try_take(size_t n = 1);
  // Waits for `n` permits; fails only with Closed.
  Wait<AcquireResult> acquire(size_t n = 1);
  std::shared_ptr<WaitOp<AcquireResult>> acquire_op(size_t n = 1);

  void add_permits(size_t n);
  void close();
  bool is_closed() const;
  size_t available() const;
  size_t waiters() const;

 private:
  std::shared_ptr<SemaphorePermit::State> st_;
};

}  // namespace qel::runtime
