#pragma once
// The node's long-lived loops in the order node start spawns them, and which of them it keeps
// track of. `MeshNode::start` (mesh_node.hpp) follows this table:
//
//   #   loop                         handle            spawned
//   1   UDP receive loop             tracked           always
//   2   receive task                 released          when the inbound receiver is still in its slot
//   3   maintenance task             tracked           always
//   4   stream control sender        tracked           always
//   5   flush task                   tracked           always
//       -- the router's running flag is claimed here; when it was set already, start stops and
//          releases the handles of 1, 3, 4 and 5 (the loops run on untracked)
//   6   router send loop             tracked           always
//   7   periodic node sweep          tracked           always (its period: zero counts as 1 s)
//   8   org capability refresh task  tracked           always
//   9   organisation routing loop    in its slot       once per node, never after shutdown
//   10  NAT probe loop               tracked           always (its period: zero counts as 1 s)
//   11  change watcher               tracked           always
//   12  hourly expiry loop           tracked           always
//   13  sensing delivery loop        tracked           when the node's sensing window is enabled
//   14  channel guard loop           tracked           always (its period: zero counts as 1 s)
//   then the connect scheduler, its handle released at once.
//
// A stand-in installed for tests of start itself (`MeshNode::set_loop_stand_ins`) takes the place
// of loops 7, 8, 10 and 13 when it gives a body.

#include "src/runtime/task.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace qel::mesh {

enum class NodeLoop : uint8_t {
  UdpReceive = 1,
  ReceiveTask = 2,
  Maintenance = 3,
  StreamControlSender = 4,
  FlushTask = 5,
  RouterSend = 6,
  OrgCapabilityExpiry = 7,
  OrgCapabilityRefresh = 8,
  OrgRouting = 9,
  NatProbe = 10,
  ChangeWatcher = 11,
  HourlyExpiry = 12,
  SensingDelivery = 13,
  ChannelGuard = 14,
  ConnectScheduler = 15,
};

inline constexpr size_t kNodeLoopCount = 15;

const char* node_loop_name(NodeLoop loop) noexcept;

// A stand-in body for a loop (see above), or nothing. Called by start, on its thread, at
// the loop's place in the order.
using LoopStandIns = std::function<std::optional<asio::awaitable<void>>(NodeLoop)>;

}  // namespace qel::mesh
