#pragma once
// Migration messages (subprotocol 0x0500) on the receiving side.
//
// With a migration handler installed, each event goes to the handler with the sender's node id.
// What it answers is worked off in order through a queue of its own per event: a message for
// another node is sent there (dropped when that node has no session, or its session address is
// blocked); a message for this node goes straight back into the handler, with this node as the
// sender, and its answers join the back of the queue. At most 32 messages per event re-enter the
// handler: the 33rd, and everything still queued behind it, is dropped. A handler error drops the
// event (or the re-entered message) and answers nothing.
//
// Without a handler, a TakeSnapshot (type 0) or SnapshotReady (type 1) that decodes is answered
// with MigrationFailed (type 6) carrying the request's daemon origin and reason code 2 (the node
// has no migration handler); every other message, and anything that does not decode, is dropped.
//
// The handler runs on the receiving task (it must accept concurrent calls: packets of different
// sessions arrive on different tasks); the sends go out through the `MigrationOutlet`, which never
// waits. What one event makes for one peer goes out as one batch, in order. The node's outlet
// (migration_outlet.hpp) queues what it sends each peer and sends it in order: on the reliable
// migration stream to a peer that announces it takes it (resent when lost, paced by the peer's
// credit), otherwise as single 0x0500 datagrams (`kMigrationBurstBytes` at a time, then a wait of
// `kMigrationBurstGap`; nothing resent).

#include "src/adapter/qel/behavior/lifecycle/migration_error.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qel::mesh {

inline constexpr size_t kMigrationLocalReentryLimit = 32;

// The pacing of migration datagrams: messages to one peer go out at most this many bytes back to
// back, then wait `kMigrationBurstGap` on the node's clock: a 16 MiB snapshot is about 2,400
// datagrams, which sent at once overflow a 4 MiB receive buffer on loopback (single datagrams are
// never resent). A burst stays well under a socket buffer and the gap leaves the peer time to
// drain it. On the migration stream the peer's credit paces instead.
inline constexpr size_t kMigrationBurstBytes = 256 * 1024;
inline constexpr Nanos kMigrationBurstGap = std::chrono::milliseconds(2);

// Answers one migration message with the messages to send (each encoded, with the node it goes
// to), or an error that drops it.
class MigrationHandler {
 public:
  virtual ~MigrationHandler() = default;
  virtual Result<std::vector<lifecycle::OutboundMessage>, lifecycle::MigrationError> handle_migration_message(
      std::span<const uint8_t> message, uint64_t sender) = 0;
};

// Puts one migration message on the wire to a session's peer, without waiting.
class MigrationOutlet {
 public:
  virtual ~MigrationOutlet() = default;
  virtual void send(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                    std::vector<uint8_t> message) = 0;
  // Puts `messages` on the wire to one peer in their order, paced. By default each goes as `send`
  // sends it.
  virtual void send_all(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                        std::vector<std::vector<uint8_t>> messages) {
    for (std::vector<uint8_t>& m : messages) send(session, to, std::move(m));
  }
  // The same to the peer `node` (the session's), which an outlet may need; by default `send_all`.
  // Migration delivery sends everything through this one.
  virtual void send_all_to(uint64_t node, std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                           std::vector<std::vector<uint8_t>> messages) {
    (void)node;
    send_all(std::move(session), to, std::move(messages));
  }
};

// The answer of a node without a migration handler to `message`: the encoded MigrationFailed with
// reason 2 for a TakeSnapshot or SnapshotReady that decodes, else none.
std::optional<std::vector<uint8_t>> unsupported_migration_answer(std::span<const uint8_t> message);

void deliver_migration(std::span<const wire::SharedBytes> events, uint64_t sender, const DeliveryRefs& ctx,
                       MigrationOutlet& outlet);

// A migration message this node starts (not an answer): sent to `destination` as an answer would
// be, or, when that is this node, delivered as an event received from itself. False when it could
// not leave: `destination` has no session or its address is blocked.
bool originate_migration_message(uint64_t destination, std::vector<uint8_t> message, const DeliveryRefs& ctx,
                                 MigrationOutlet& outlet);

// Messages this node starts, each as `originate_migration_message` would (a message for this node
// re-enters with a re-entry limit of its own), except that everything bound for one peer leaves
// as one paced batch. False when any could not leave.
bool originate_migration_messages(std::vector<lifecycle::OutboundMessage> messages, const DeliveryRefs& ctx,
                                  MigrationOutlet& outlet);

}  // namespace qel::mesh
