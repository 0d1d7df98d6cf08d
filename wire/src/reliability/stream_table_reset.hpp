#pragma once
// Returns a stream table to empty through its own operations, for a session that is reused from a
// clean state many times over (tests and fuzz targets that run each input against one session
// instead of building a session per input). A live session never calls it: nothing on a node's
// send or receive path changes.
//
// Every stream is closed as `close_stream` closes one (its entry leaves the table, its held packets
// are dropped), the pending resets are taken and dropped, and the close records are forgotten by
// moving `clock` past the time the table remembers a close and sweeping. `clock` must be the
// table's own clock. Generations keep counting, so a reservation made before the reset never
// matches a stream opened after it. Not thread-safe against other users of the table: call it
// while nothing else holds the session.

#include "wire/src/clock.hpp"
#include "wire/src/reliability/stream_table.hpp"

#include <cstddef>

namespace qel::wire {

// Empties `table` (see above); returns the number of streams closed.
std::size_t reset_stream_table(StreamTable& table, ManualClock& clock);

}  // namespace qel::wire
