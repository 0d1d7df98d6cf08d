#pragma once
// Seeing, from a test, that someone is blocked waiting for a file lock.

#include <chrono>
#include <string>

namespace qel::test {

// Whether some thread (of any process) is blocked waiting for a lock on the file at `path`, as the
// kernel's lock table (/proc/locks) shows it.
bool lock_waiter_blocked(const std::string& path);

// Waits (in real time, bounded) until a thread is blocked waiting for a lock on `path`; whether
// one was. The signal that a blocking lock call is really waiting, not merely not yet through.
bool wait_for_lock_waiter(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qel::test
