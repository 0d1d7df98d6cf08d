#pragma once
// Adjacency reports: when a node loses a peer it tells its other peers on subprotocol 0x0C01, and
// a node that hears such a report forgets the reporter's link to the lost node, drops the lost
// node's candidates that led through the reporter and, when the lost node has no address left,
// looks for another way to it (path repair) or passes the report on.
//
// The report: one 16-byte event of a sealed packet with subprotocol 0x0C01 on stream 0x0C01, the
// neighbour's node id then the sender's report sequence, both u64 little-endian
// (`AdjacencyReportLayout`). A packet may carry several; events of another length are ignored.
//
// Receiving (`receive_adjacency_report`, one event from session peer S about node N): ignored when
// reports are switched off, when N is S or this node, or when S has no session. The report is
// recorded under (S, N): a report changes only its reporter's entries. A report not newer than the
// last from S about N changes nothing else. A newer one removes the link S -> N, withdraws N's
// candidates through S (and, when S's session address is a socket address, N's primary at that
// address); with sensing on, a node N cut off by that has its sensing subscriptions and deliveries
// ended and the capability generation raised. When N was left without a preferred address: N's
// own live session address, when it has one other than S's, becomes N's second candidate;
// otherwise a path repair starts, unless 64 are running.
//
// Sending (`send_adjacency_report`, about N, passing over an optional excluded node): at most once
// per second per (N, excluded); to every session peer but N, the excluded node and peers at a
// blocked address, one after another, each awaited; the event carries the node's next report
// sequence. The sends go through an `AdjacencyReportSender`: the node's own is the cell in its
// upkeep tables, which sends nothing until the send path is installed into it. When a peer dies,
// the peer event hook starts a report about it (`departure_reporter`).
//
// Thread-safety: both receive tasks may receive reports at once; every table touched is sharded
// or locked on its own, no lock is held across a send or an await, and the counters are atomic.
// Repairs and reports the receive side starts run as tasks of their own on the calling thread's
// runtime, which must exist.

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/adjacency_report_sender.hpp"
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"
#include "src/adapter/qel/mesh/routing/path_repair.hpp"
#include "src/adapter/qel/mesh/core/peer_list.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/upkeep/upkeep_tables.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/codec/fixed.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace qel::adapter {
class Transport;
}  // namespace qel::adapter

namespace qel::mesh {

struct NodeTables;
class InboundHandler;  // inbound_branches.hpp

// Send credit one report costs: the 4-byte length prefix and the 16-byte event, plus 84.
inline constexpr uint32_t kAdjacencyReportCharge = 104;

using AdjacencyReportBytes = std::array<uint8_t, AdjacencyReportLayout::kLen>;

struct AdjacencyReport {
  uint64_t neighbour = 0;
  uint64_t sequence = 0;

  // An event of exactly 16 bytes, or nothing.
  static std::optional<AdjacencyReport> decode(std::span<const uint8_t> event) noexcept;
  AdjacencyReportBytes encode() const noexcept;
  friend bool operator==(const AdjacencyReport&, const AdjacencyReport&) = default;
};

// What sending a report uses. A value of shared handles.
struct AdjacencyReporter {
  const Clock* clock = nullptr;
  std::shared_ptr<const SessionTable> sessions;
  std::shared_ptr<const BlockedAddrSet> blocked;
  UpkeepTables upkeep;
  std::shared_ptr<AdjacencyReportSender> sender;  // null: reports go nowhere

  static AdjacencyReporter of(const NodeTables& tables, std::shared_ptr<AdjacencyReportSender> sender);
  // Through the node's own sender cell.
  static AdjacencyReporter of(const NodeTables& tables);
};

// Sends the report about `neighbour` (see above). Returns the number of peers it was sent to
// successfully; 0 when the rate limit held it back or nobody was left to tell.
asio::awaitable<size_t> send_adjacency_report(AdjacencyReporter reporter, uint64_t neighbour,
                                              std::optional<uint64_t> excluded);
// Starts that send, with no excluded node, as a task of the calling thread's runtime; for the
// peer event hook, which must not wait.
void spawn_adjacency_report(const AdjacencyReporter& reporter, uint64_t neighbour);

// What receiving a report uses: the node's settings and groups, and the reporter that path
// repairs forward through. A value of shared handles.
struct AdjacencyContext {
  uint64_t node_id = 0;
  bool reports_enabled = true;
  bool sensing_enabled = false;
  SessionTables sessions;
  AddressTables addresses;
  RouteTables routes;
  LivenessTables liveness;
  UpkeepTables upkeep;
  sensing::SensingTables sensing;
  behavior::CapabilityTables capabilities;
  AdjacencyReporter reporter;

  static AdjacencyContext of(const NodeTables& tables, std::shared_ptr<AdjacencyReportSender> sender);
  // Through the node's own sender cell.
  static AdjacencyContext of(const NodeTables& tables);
};

enum class AdjacencyOutcome : uint8_t {
  Ignored,         // switched off, not 16 bytes, about S itself or this node, or S has no session
  NotNewer,        // the same or a lower sequence: only the entry's stamp moved
  Applied,         // newer; N still has a preferred address (or had nothing through S)
  SecondaryNoted,  // N's own session address became its second candidate
  RepairStarted,
  RepairRefused,   // 64 path repairs are running already
};

AdjacencyOutcome receive_adjacency_report(const AdjacencyContext& ctx, uint64_t sender, std::span<const uint8_t> event);

// The dispatcher's 0x0C01 branch: every event of a message goes to `receive_adjacency_report`
// with the message's sender, over `ctx` (built once, when the handler is).
std::shared_ptr<InboundHandler> adjacency_report_handler(AdjacencyContext ctx);

// The path-repair task: `repair_path`, and when it merged nothing the report about N is passed
// on with S as the excluded node. Holds its slot until it ends. Returns whether it merged.
asio::awaitable<bool> path_repair_task(PathRepair repair, AdjacencyReporter reporter,
                                       std::shared_ptr<PathRepairSlot> slot);

}  // namespace qel::mesh
