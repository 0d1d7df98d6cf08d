#pragma once
// The maintenance loop: the node's housekeeping, one task per node, ticking every heartbeat
// interval until the node shuts down.
//
// A tick, in this order:
//  1. builds the node's route record once (the next record sequence; every peer of the tick gets
//     the same 72 bytes);
//  2. snapshots the session peers whose address is not blocked (liveness is not consulted: a
//     suspect or dead peer still gets heartbeats while its session exists);
//  3. sends each of them, one after another and each awaited, its heartbeat and then the record;
//     failures are dropped. The peers whose node announced or proved itself go first; the others
//     get what is left of `unvouched_budget` (half a tick), in turn: a tick that runs out of it
//     stops there and the next one begins where it stopped. So however many sessions a holder of
//     the mesh key opens, the heartbeats of the node's announced peers keep their period, and
//     every session still gets its heartbeats (only less often while there are too many);
//  4. sweeps the address book of candidates older than `stale_after` (3 liveness intervals);
//  5. sweeps the route state of route entries, seen records and links older than `stale_after`;
//  6. with sensing enabled, runs the sensing tick (a hook: nothing until sensing has one);
//  7. drops hints noted 40 s ago or more;
//  8. closes the streams of every session idle longer than the stream idle timeout, and the least
//     recently active ones past the per-session maximum; drops the shard-queue entries nobody
//     took within `shard_entry_max_age` (the long maintenance period);
//  9. back from a pause (the sweep before lies the dead mark or more ago), first waits until the
//     receive loop has read the socket through (at most `backlog_wait`): what piled up meanwhile is
//     read, and what answers in the next steps finds room; then runs the liveness sweep of the peer
//     table (the peer event hook hears each new death), then
//     the teardown of peers dead and silent for longer than `remove_after` (30 intervals), and of
//     sessions never heard by heartbeat and silent as long since their install;
// 10. when the sweep came after a pause (the node was away past the dead mark), calls
//     `after_pause`: the peers it lost meanwhile are in its way back by now, to be dialled.
//
// The loop waits one tick (a fresh timer each time: the period is the tick plus the time the
// previous tick took; missed ticks are not caught up) or for shutdown, whichever comes first.
// Shutdown during the wait ends the loop at once; a tick in progress (its sends included) always
// finishes first. Durations that saturated at their largest value age nothing out.
//
// The tick reads the shared tables through the handles it holds and owns none of them; it holds no
// table lock across an await. Its datagrams leave through a `MaintenanceSender`.

#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/adapter/qel/mesh/core/shard_queues.hpp"
#include "src/adapter/qel/mesh/core/peer_list.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "src/adapter/qel/mesh/routing/route_state.hpp"
#include "src/adapter/qel/mesh/streams/flush_wake.hpp"
#include "src/adapter/qel/mesh/upkeep/dead_peer_teardown.hpp"
#include "src/adapter/qel/transport.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qel::mesh {

struct DerivedConfig;
struct MeshNodeConfig;
struct NodeTables;

// Where the tick's datagrams leave. Errors are the sender's to drop: the tick never sees them.
class MaintenanceSender {
 public:
  virtual ~MaintenanceSender() = default;
  // The peer's 84-byte heartbeat, built on its session's packet pool.
  virtual asio::awaitable<void> send_heartbeat(const PeerListEntry& peer) = 0;
  // The tick's route record, as a bare datagram.
  virtual asio::awaitable<void> send_route_record(const PeerListEntry& peer, const wire::SharedBytes& record) = 0;
};

// Both through `Transport::send_to` to the peer's session address.
class TransportMaintenanceSender final : public MaintenanceSender {
 public:
  explicit TransportMaintenanceSender(std::shared_ptr<adapter::Transport> transport) : transport_(std::move(transport)) {}
  asio::awaitable<void> send_heartbeat(const PeerListEntry& peer) override;
  asio::awaitable<void> send_route_record(const PeerListEntry& peer, const wire::SharedBytes& record) override;

 private:
  std::shared_ptr<adapter::Transport> transport_;
};

// The loop's settings, fixed when it is spawned.
struct MaintenanceSettings {
  Nanos tick = std::chrono::seconds(5);            // heartbeat_interval (zero counts as 1 s)
  Nanos stale_after = std::chrono::seconds(90);    // 3 x liveness_interval
  Nanos remove_after = std::chrono::seconds(900);  // 30 x liveness_interval
  uint64_t stream_idle_timeout_ns = 300'000'000'000;
  uint64_t max_streams_per_session = 4096;
  Nanos shard_entry_max_age = std::chrono::seconds(300);  // maintenance_long_period
  Nanos unvouched_budget = std::chrono::milliseconds(2500);  // half a tick: sends to unvouched peers
  Nanos backlog_wait = std::chrono::seconds(30);             // liveness_interval
  bool sensing_enabled = false;

  // From the node's option record and the values derived from it.
  static MaintenanceSettings of(const MeshNodeConfig& config, const DerivedConfig& derived);
};

// Subsystem 5's sensing tick; empty until it exists.
using SensingTickFn = std::function<void()>;

struct MaintenanceContext {
  MaintenanceSettings settings;
  TeardownContext tables;  // every group the tick reads, and where teardown reports
  std::shared_ptr<MaintenanceSender> sender;
  SensingTickFn sensing_tick;
  runtime::ShutdownSignal shutdown;
  std::shared_ptr<ShardQueues> shard_queues;  // null: none to age
  std::shared_ptr<FlushWake> flush;           // poked after the stream sweep; null: none
  // Where the next tick's sends to unvouched peers begin; null: always at the first.
  std::shared_ptr<std::atomic<size_t>> unvouched_cursor;
  // Step 10; empty: nothing.
  std::function<void()> after_pause;

  // Over the node's own tables (`instance` names its registry entry).
  static MaintenanceContext of(const NodeTables& tables, uint64_t instance, std::shared_ptr<MaintenanceSender> sender,
                               SensingTickFn sensing_tick = {}, NodeRegistry* registry = nullptr);
};

// What one tick did.
struct MaintenanceTickReport {
  uint64_t record_sequence = 0;
  size_t peers_sent = 0;
  AddressBookSweep book;
  RouteSweep routes;
  size_t hints_removed = 0;
  size_t shard_entries_expired = 0;
  LivenessSweep liveness;
  TeardownReport teardown;
};

asio::awaitable<MaintenanceTickReport> maintenance_tick(const MaintenanceContext& ctx);

// The loop (see above); a task body for node start.
asio::awaitable<void> maintenance_task(MaintenanceContext ctx);

}  // namespace qel::mesh
