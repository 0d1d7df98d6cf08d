#pragma once
// Whether a session carries work worth keeping it for: a stream with reliable packets still
// awaiting acknowledgement, or any stream other than the control streams listed below (an
// application stream). A session with only idle control streams, or none, is not in use.
//
// The control streams here are the ids of single-message subprotocols (each sent on the stream of
// its own id); the stream-control ids 0x0B01 to 0x0B03 are not among them. Thread-safe: one shard
// read lock of the session's stream table at a time, and each stream's mode lock inside it.

#include "wire/src/peer_session.hpp"

#include <array>
#include <cstdint>

namespace qel::mesh {

inline constexpr std::array<uint16_t, 26> kControlOnlyStreamIds = {
    0x0400, 0x0401, 0x0500, 0x0600, 0x0700, 0x0701, 0x0702, 0x0800, 0x0801, 0x0900,
    0x0A00, 0x0A01, 0x0A02, 0x0B00, 0x0C00, 0x0C01, 0x0C02, 0x0C03, 0x0C04, 0x0D00,
    0x0D01, 0x0D02, 0x0E00, 0x0F00, 0x1000, 0x1100};

bool is_control_only_stream(uint64_t stream_id) noexcept;

bool session_in_use(const wire::PeerSession& session);

}  // namespace qel::mesh
