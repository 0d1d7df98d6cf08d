#pragma once
// Feeding a restored daemon the events that reached it while it moved, and the chain rule by which
// a daemon's head link advances when it emits.
//
// Each emitted payload advances the head: same origin, the horizon of what the daemon has
// observed, sequence + 1, and as parent the XXH3-64 of the old head's 32 bytes followed by the
// previous emitted payload. The horizon is a 64-bit Bloom filter of the observed origins, three
// bits each, kept up to date as origins are first observed (an event costs the same whatever the
// daemon observed before). Replay takes buffered events in sequence order from `replayed_through` +
// 1 while they are contiguous, one at a time; an event the daemon fails on stays in the buffer with
// everything after it, untouched, and is retried by the next replay. Replayed outputs are not
// delivered.

#include "src/adapter/qel/behavior/lifecycle/causal_link.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_error.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/grivix/daemon_error.hpp"
#include "src/adapter/qel/grivix/daemon_host.hpp"
#include "src/adapter/qel/grivix/daemon_registry.hpp"
#include "src/adapter/qel/grivix/migration_bookkeeping.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace qel::grivix {

inline constexpr uint64_t kMaxBufferedEventBytes = 64ull << 20;

uint64_t observed_horizon(const std::map<uint64_t, uint64_t>& observed);
// The bits one origin sets in a horizon.
uint64_t origin_horizon_bits(uint64_t origin);
uint64_t chain_parent(const lifecycle::CausalLink& head, std::span<const uint8_t> last_payload);

// Hands one event to the host's process and advances the host's bookkeeping and head link for each
// payload it emits. Called with the host locked.
Status<DaemonError> process_daemon_event(DaemonHost::Fields& host, const lifecycle::CausalEvent& event);

// Adds events to the entry's buffer (fewer than `lifecycle::kMaxBufferedEvents` events and at most
// `kMaxBufferedEventBytes` of payload) (phase Replay), replacing one of the same sequence. BufferFull
// for the first event that does not fit; it and the rest of `events` are dropped. Called under the
// entry's mutex.
Status<lifecycle::MigrationError> buffer_incoming_events(IncomingMigration& entry,
                                                         std::vector<lifecycle::CausalEvent> events);

// Replays the entry's contiguous buffered events into the daemon's host. Called under the entry's
// mutex.
Status<lifecycle::MigrationError> replay_buffered_events(DaemonRegistry& registry, IncomingMigration& entry);

}  // namespace qel::grivix
