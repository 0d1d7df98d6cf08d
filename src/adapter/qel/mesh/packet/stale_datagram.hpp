#pragma once
// Datagrams that waited in the node's socket for longer than their senders wait on them. A node
// whose process was stopped (SIGSTOP, a debugger, a paused machine) finds, when it runs again,
// what its peers sent meanwhile still queued, and reads it in a burst as if it had just come. Two
// kinds speak of a past the node did not live through, and are dropped as if lost on the way:
//   - a handshake datagram (a first message, or a reply) that waited longer than the handshake
//     time-out: its initiator has given up on it. Answered, a first message would install a
//     session its initiator does not hold (and a dial of this node's own would give way to it);
//     read, a reply would complete a dial whose session the responder may have replaced since.
//   - a heartbeat that waited longer than the dead mark (three liveness intervals): it says nothing
//     of whether its peer is there now (the peer has held this node dead meanwhile), and read, it
//     would count the peer as heard and could put back a stand-by session the peer has left.
// Everything else is read on waking: a migration message, stream data or stream control that
// waited still belongs to its session, whose replay window guards it, and what its sender does
// with the answer is its own affair.
// A heartbeat is told by its header's flag (which the packet's authentication covers), so it goes
// before it is opened. How long a datagram waited is the kernel's receive time against the
// system's wall clock (`Clock::system()`: real time, whatever clock the node otherwise reads). A
// datagram whose receive time is unknown (no timestamp, a relay tunnel's) never counts as waiting.
// Pure.

#include "wire/src/clock.hpp"

#include <cstdint>
#include <span>

namespace qel::mesh {

struct StaleLimits {
  Nanos handshake = Nanos::max();  // the handshake time-out
  Nanos heartbeat = Nanos::max();  // the dead mark: three liveness intervals
};

// Whether `datagram`, taken in by the kernel at `arrived_ns` (0: unknown), has waited past its limit
// at `now_ns` (both wall-clock nanoseconds since the Unix epoch).
bool waited_too_long(std::span<const uint8_t> datagram, uint64_t arrived_ns, uint64_t now_ns,
                     const StaleLimits& limits) noexcept;

// Whether `datagram` is a handshake datagram: a sealed packet, straight or behind a route header,
// whose flags name a handshake.
bool is_handshake_datagram(std::span<const uint8_t> datagram) noexcept;

// Whether `datagram` is a heartbeat: a sealed packet, straight or behind a route header, whose
// flags name a heartbeat (and not a handshake).
bool is_heartbeat_datagram(std::span<const uint8_t> datagram) noexcept;

}  // namespace qel::mesh
