#pragma once
// Running work that would deadlock on a fault, so that the test fails instead of hanging.

#include <chrono>
#include <functional>

namespace qel::test {

// Runs `work` on a thread of its own and waits (in real time) up to `limit` for it to return;
// whether it did. When the limit passes, the thread is detached and left where it is blocked:
// `work` must own, through shared references it captures, everything it touches, so that the
// failing test can unwind while the thread stays blocked on state nobody frees.
bool returns_within(std::function<void()> work, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qel::test
