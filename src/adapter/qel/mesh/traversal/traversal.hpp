#pragma once
// Hole punching through an introducer (subprotocol 0x0D01 and the 14-byte "PH" punch packet).
//
// Roles, all on the 0x0D01 branch (`traversal_handler`):
//   - introducer (tag 1 from a session peer, the requester): within 4 requests per requester per
//     10 s, with an announced reflexive address of the target, a requester on a direct session
//     whose reported address has the IP it is seen from, and a session with the target, it sends
//     both sides an introduction (tag 2: the other's node id and address, a punch time 500 ms
//     ahead); else it refuses (tag 4, to the requester). It relays a confirmation (tag 3) to its
//     destination only when the confirmation's origin is the peer that sent it.
//   - requester (tag 2 matching a pending request of this node, from its introducer): hands the
//     introduction to the waiting `request_punch` and punches.
//   - target (an unsolicited tag 2): punches when `accept_introduction` lets it (within 4
//     introductions per introducer per 10 s, at most 8 target punches in flight).
// Either side punches only at an address it believes is the introduced node's (see
// `punch_address_believed`); anything else is refused and counted, with no datagram sent.
//
// A punch (`start_punch`) fires "PH" packets (the magic, this node's id little-endian, 0) at the
// peer's address at the punch time, 100 ms and 250 ms after it, then every 250 ms until 5 s after
// the task started (the delay is capped at 5 s), and waits up to 5 s for the peer's "PH" from that
// address (the receive path's punch waiter). Heard: a confirmation (origin this node, destination
// the peer) goes to the introducer, which relays it to the peer.
//
// `request_punch` is the requester's own operation: it registers the request and the expected
// confirmation, sends tag 1 and waits for the answer and then for the confirmation.
//
// Thread-safe. The branch runs on the receive task and never waits; punches are tasks.

#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/announcement_hooks.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/packet/punch_waiters.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/mesh/traversal/traversal_message.hpp"
#include "src/adapter/qel/mesh/traversal/traversal_tables.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qel::mesh {

inline constexpr Nanos kPunchLead = std::chrono::milliseconds(500);
inline constexpr Nanos kPunchWindow = std::chrono::seconds(5);
inline constexpr Nanos kTraversalRateWindow = std::chrono::seconds(10);
inline constexpr uint32_t kMaxRequestsPerWindow = 4;
inline constexpr uint32_t kMaxIntroductionsPerWindow = 4;
inline constexpr uint64_t kMaxTargetPunches = 8;
inline constexpr Nanos kPunchRepeat = std::chrono::milliseconds(250);
inline constexpr std::array<Nanos, 3> kPunchShotOffsets = {Nanos{0}, std::chrono::milliseconds(100),
                                                           std::chrono::milliseconds(250)};

// What the traversal roles run on: shared handles of the node's tables.
struct TraversalContext {
  uint64_t node_id = 0;
  const Clock* clock = nullptr;  // the wall clock of punch times; waits follow the runtime's clock
  SessionTables sessions;
  AddressTables addresses;
  TraversalTables traversal;
  std::shared_ptr<PunchWaiterTable> punch_waiters;
  std::shared_ptr<AnnouncementHookSlot> announcements;
  std::shared_ptr<adapter::Transport> transport;

  SendRefs send_refs() const noexcept {
    return SendRefs{*sessions.table, *sessions.address_index, *addresses.book, *addresses.blocked, node_id};
  }
};

enum class PunchRole : uint8_t { Requester, Target };

// The 14-byte "PH" packet of `node_id`.
wire::SharedBytes punch_packet(uint64_t node_id);

// Counts a request of `peer` in its window (a new window when `window` has passed since the
// current one began; a start in the future counts as no time passed); whether it is allowed.
bool traversal_rate_allow(RateWindowMap& windows, uint64_t peer, Nanos window, uint32_t limit, MonoTime now);

// Whether `addr` may be punched at for `peer`: it has the family and IP of the peer's announced
// reflexive address or, when the peer announced none, of an address this node holds for it (its
// session, or a candidate of the address book).
bool punch_address_believed(const TraversalContext& ctx, uint64_t peer, const wire::SocketAddr& addr);

// A target-role punch in flight; releasing it lowers the count.
class PunchSlot {
 public:
  explicit PunchSlot(std::shared_ptr<std::atomic<uint64_t>> count) : count_(std::move(count)) {}
  PunchSlot(PunchSlot&&) noexcept = default;
  PunchSlot& operator=(PunchSlot&&) = delete;
  PunchSlot(const PunchSlot&) = delete;
  ~PunchSlot() {
    if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> count_;
};

// The target's decision on an unsolicited introduction from `introducer`: a slot, or nothing
// (refused: an address not believed, the introducer over its rate, or 8 punches in flight).
std::optional<PunchSlot> accept_introduction(const TraversalContext& ctx, const Introduction& intro,
                                             uint64_t introducer, MonoTime now);

// Starts the punch at `intro.peer` (see above); returns whether it started.
bool start_punch(const TraversalContext& ctx, uint64_t introducer, const Introduction& intro, PunchRole role,
                 std::optional<PunchSlot> slot);

// The 0x0D01 branch.
std::shared_ptr<InboundHandler> traversal_handler(TraversalContext ctx);

struct PunchOutcome {
  enum class Kind : uint8_t {
    Confirmed,    // the target heard this node's punch and said so through the introducer
    Unconfirmed,  // introduced, no confirmation within the punch window
    Refused,      // the introducer refused (see `reason`)
    NoAnswer,     // no answer from the introducer in time
    SendFailed,   // the request could not be sent (see `detail`)
  };
  Kind kind = Kind::NoAnswer;
  RefusalReason reason = RefusalReason::Unknown;
  std::optional<Introduction> introduction;
  std::string detail;
};

// Asks `introducer` to introduce this node to `target`, reporting `public_addr` as this node's
// address, and waits for the answer (at most `answer_timeout`) and, once introduced, for the
// confirmation (at most the punch lead and window). A task of the node's runtime.
asio::awaitable<PunchOutcome> request_punch(TraversalContext ctx, uint64_t introducer, uint64_t target,
                                            wire::SocketAddr public_addr,
                                            Nanos answer_timeout = std::chrono::seconds(5));

}  // namespace qel::mesh
