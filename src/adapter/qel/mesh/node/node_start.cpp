/*
 * Maps each `NodeLoop` to a fixed display name; the returned strings are literals that stay valid
 * for the whole program.
 */
#include "src/adapter/qel/mesh/node/node_start.hpp"

namespace qel::mesh {

// Every enumerator has its own case; an enumerator added without one falls through to the fallback
// below.
const char* node_loop_name(NodeLoop loop) noexcept {
  switch (loop) {
    case NodeLoop::UdpReceive: return "udp_receive_loop";
    case NodeLoop::ReceiveTask: return "receive_task";
    case NodeLoop::Maintenance: return "maintenance_task";
    case NodeLoop::StreamControlSender: return "stream_control_sender";
    case NodeLoop::FlushTask: return "flush_task";
    case NodeLoop::RouterSend: return "router send loop";
    case NodeLoop::OrgCapabilityExpiry: return "org_capability_expiry_loop";
    case NodeLoop::OrgCapabilityRefresh: return "org_capability_refresh_task";
    case NodeLoop::OrgRouting: return "organisation routing loop";
    case NodeLoop::NatProbe: return "nat_probe_loop";
    case NodeLoop::ChangeWatcher: return "change_watcher";
    case NodeLoop::HourlyExpiry: return "hourly_expiry_loop";
    case NodeLoop::SensingDelivery: return "sensing_delivery_loop";
    case NodeLoop::ChannelGuard: return "channel guard loop";
    case NodeLoop::ConnectScheduler: return "connect_scheduler";
  }
  // Reached only for a value outside the fifteen enumerators, such as one cast from 0 or 16.
  return "unknown loop";
}

}  // namespace qel::mesh
