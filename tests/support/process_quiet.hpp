#pragma once
// Waiting until the test process has nothing left to do: every thread but the caller asleep, and
// none of them woken in between. A manual clock moved only then moves after the runtime has acted
// on the last move (datagrams forwarded, received and answered, tasks parked again), however
// slowly a loaded machine runs it, so simulated time never outruns the real work.
//
// Reads the threads' states and context-switch counts from /proc. Where those cannot be read it
// falls back to a short real-time wait. `thread_count` reads how many threads there are.

#include <chrono>
#include <cstddef>
#include <functional>

namespace qel::test {

// Waits (in real time, at most `limit`) until every other thread of the process is asleep at two
// looks a millisecond or more apart and none ran between them, or until `done` (if given) holds.
// Returns whether either happened.
bool wait_quiet(std::chrono::milliseconds limit = std::chrono::seconds(10), const std::function<bool()>& done = {});

// The threads the process has now; 0 where /proc cannot be read.
size_t thread_count();

}  // namespace qel::test
