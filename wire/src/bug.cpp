/*
 * Holds one process-wide panic hook behind a mutex. panic copies the hook under the lock, calls
 * it, then aborts. fatal writes straight to standard error and aborts without the hook. A
 * per-thread flag makes a panic raised inside the hook abort at once instead of running the hook
 * again.
 */
#include "wire/src/bug.hpp"

#include "wire/src/mutex.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qel {
namespace {

void default_hook(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Function-local statics are created on first use, and C++ makes their initialization thread-safe.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

thread_local bool in_panic = false;

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  wire::MutexLock lock(hook_mutex());
  PanicHook previous = std::move(hook_slot());
  // Passing an empty hook puts the default hook back, so the slot is never left empty.
  hook_slot() = hook ? std::move(hook) : PanicHook(default_hook);
  return previous;
}

void fatal(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

void panic(std::string_view message) {
  if (!in_panic) {
    in_panic = true;
    PanicHook hook;
    {
      wire::MutexLock lock(hook_mutex());
      // The hook is copied under the lock but called after it is released, so a hook that calls
      // set_panic_hook cannot deadlock on the mutex.
      hook = hook_slot();
    }
    hook(message);
  }
  std::abort();
}

}  // namespace qel
