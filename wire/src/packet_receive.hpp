#pragma once
// The receive checks of session datagrams that need the session: heartbeats and data packets.
//
// A datagram that fails a check changes no session state: the replay window is updated only after
// the tag verified, and the stamps only after the window accepted the counter. `now_ns` is the
// wall-clock time in nanoseconds since the Unix epoch (the caller's cached clock).

#include "wire/src/packet.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qel::wire {

// True when the bytes after the header are exactly the 16-byte tag, the tag verifies over an empty
// plaintext and the replay window accepts the counter; then both stamps are set to `now_ns`.
bool accept_heartbeat(PeerSession& session, const ParsedPacket& packet, uint64_t now_ns);

// Why a sealed data packet was dropped, in the order the rules are checked.
enum class DataPacketDrop : uint8_t {
  SessionClosed = 0,
  LengthMismatch = 1,  // the bytes after the header are not payload_len + 16
  Authentication = 2,  // the tag does not verify (or fewer than 16 bytes)
  Replay = 3,          // the replay window refused the counter
};
inline constexpr std::size_t kDataPacketDropKinds = 4;
std::string_view data_packet_drop_name(DataPacketDrop drop);

// The receive rules of a sealed data packet, in order: dropped when the session is closed; when
// neither the handshake nor the heartbeat flag is set and the bytes after the header are not
// payload_len + 16; when opening fails; when the replay window refuses the counter. Otherwise sets
// both stamps and returns the plaintext (payload_len bytes, decrypted in place when the packet
// held its buffer alone) for the caller to split into events and dispatch. A dropped packet
// changes nothing in the session.
Result<SharedBytes, DataPacketDrop> accept_data_packet(PeerSession& session, ParsedPacket packet, uint64_t now_ns);

// The same rules in two steps, for packets opened apart (several at once, on other threads):
// `refuse_before_opening` is the session and length rules over the header and the number of bytes
// after it; `admit_opened` the replay window and the stamps, for a packet whose tag verified (the
// session is checked again: it may have closed while the packet was being opened).
std::optional<DataPacketDrop> refuse_before_opening(const PeerSession& session, std::span<const uint8_t, kHeaderLen> header,
                                                    std::size_t after_header);
std::optional<DataPacketDrop> admit_opened(PeerSession& session, uint64_t counter, uint64_t now_ns);

}  // namespace qel::wire
