#include "src/adapter/qel/mesh/node/node_start.hpp"

namespace qel::mesh {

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
  return "unknown loop";
}

bool node_loop_built(NodeLoop loop) noexcept {
  switch (loop) {
    case NodeLoop::UdpReceive:
    case NodeLoop::ReceiveTask:
    case NodeLoop::Maintenance:
    case NodeLoop::StreamControlSender:
    case NodeLoop::FlushTask:
    case NodeLoop::RouterSend:
    case NodeLoop::OrgRouting:
    case NodeLoop::ChangeWatcher:
    case NodeLoop::HourlyExpiry:
    case NodeLoop::ChannelGuard:
    case NodeLoop::ConnectScheduler:
      return true;
    default:
      return false;
  }
}

}  // namespace qel::mesh

// ---- MeshNode::start ----------------------------------------------------------------------

#include "src/adapter/qel/channel/guard_loop.hpp"
#include "src/adapter/qel/mesh/node/connect_scheduler.hpp"
#include "src/adapter/qel/mesh/streams/flush_task.hpp"
#include "src/adapter/qel/mesh/upkeep/maintenance.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/packet/receive_path.hpp"
#include "src/runtime/runtime.hpp"

#include <vector>

namespace qel::mesh {

namespace {

using Handle = runtime::JoinHandle<void>;

}  // namespace

asio::awaitable<void> MeshNode::announce_capabilities(wire::Duration) { co_return; }

void MeshNode::start() {
  const std::shared_ptr<SelfReferenceCell<MeshNode>>& cell = tables_->loops.self_reference;
  if (!cell->is_set()) (void)cell->set(weak_from_this());
  if (!spawn_background_tasks()) return;
  // Holds the node weakly: it never keeps the node alive.
  runtime::spawn_detached(connect_scheduler_task(weak_from_this(), tables_->loops.shutdown));
}

bool MeshNode::spawn_background_tasks() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;

  runtime::Runtime& rt = runtime::Runtime::current();
  NodeTables& t = *tables_;
  const runtime::ShutdownSignal shutdown = t.loops.shutdown;
  const auto stand_in = [&](NodeLoop loop) -> std::optional<Handle> {
    if (!stand_ins_) return std::nullopt;
    auto body = stand_ins_(loop);
    if (!body) return std::nullopt;
    return rt.spawn(std::move(*body));
  };

  // 1, 2: the receive loops, each with a context of its own.
  std::optional<Handle> udp_receive =
      rt.spawn(udp_receive_loop(std::make_shared<const ReceiveContext>(ReceiveContext::from_node(*this)), shutdown));
  std::optional<runtime::mpsc::Receiver<InboundDatagram>> inbound;
  {
    std::lock_guard lock(t.loops.inbound_receiver->mu);
    auto& slot = t.loops.inbound_receiver->receiver;
    if (slot) {
      inbound.emplace(std::move(*slot));
      slot.reset();
    }
  }
  if (inbound) {
    rt.spawn_detached(receive_task(std::make_shared<const ReceiveContext>(ReceiveContext::from_node(*this)),
                                   std::move(*inbound), shutdown));
  }
  // 3 to 5.
  std::optional<Handle> maintenance = rt.spawn(maintenance_task(
      MaintenanceContext::of(t, instance_, std::make_shared<TransportMaintenanceSender>(transport_))));
  std::optional<Handle> stream_control = rt.spawn(stream_control_sender(stream_control_context()));
  std::optional<Handle> flush = rt.spawn(flush_task(stream_control_context()));

  // The router's send loop runs once per router: a router already running stops the start here.
  if (!router_->claim_running()) return false;  // 1, 3, 4 and 5 run on, untracked
  // Shutdown sets its flag before it stops the router: a claim made after that stop is undone
  // here, so the send loop ends at its first look, as every loop of a node already shut down.
  if (shutdown.is_set()) router_->stop();
  std::optional<Handle> router_send = rt.spawn(adapter::router_send_loop(router_));
  std::optional<Handle> capability_expiry = stand_in(NodeLoop::OrgCapabilityExpiry);
  std::optional<Handle> capability_refresh = stand_in(NodeLoop::OrgCapabilityRefresh);

  // 9: once per node, and never once shutdown has begun (shutdown aborts it under the same lock).
  if (t.org_routing.started->exchange(1, std::memory_order_acq_rel) == 0) {
    std::lock_guard lock(t.org_routing.task->mu);
    if (!shutdown.is_set()) t.org_routing.task->task = rt.spawn(org_routing_loop(org_routing_context(t)));
  }

  std::optional<Handle> nat_probe = stand_in(NodeLoop::NatProbe);
  std::optional<Handle> watcher = rt.spawn(change_watcher<MeshNode>(
      ChangeWatcherSettings{t.config.change_debounce, t.config.nat_probe_interval, t.config.announce_ttl_base},
      t.loops.self_reference, t.capabilities.change_signal->subscribe(), shutdown));
  std::optional<Handle> hourly = rt.spawn(hourly_expiry_loop(t.loops.sweep_table, shutdown));

  bool sensing_delivery = false;
  {
    std::lock_guard lock(t.sensing.delivery_state->mu);
    sensing_delivery = t.sensing.delivery_state->state.has_value();
  }
  std::optional<Handle> delivery = sensing_delivery ? stand_in(NodeLoop::SensingDelivery) : std::nullopt;
  std::optional<Handle> guard = rt.spawn(channel::channel_guard_loop(
      channel::ChannelGuardTables{t.identity.bindings, t.channels.roster, t.channels.guard, t.channels.accepted_chains,
                                  t.channels.auth, t.channels.configs},
      t.derived.channel_guard_period, shutdown));

  std::lock_guard lock(t.loops.tracked_tasks->mu);
  for (std::optional<Handle>* h : {&udp_receive, &maintenance, &stream_control, &flush, &router_send,
                                   &capability_expiry, &capability_refresh, &nat_probe, &watcher, &hourly, &delivery,
                                   &guard}) {
    if (*h) t.loops.tracked_tasks->handles.push_back(std::move(**h));
  }
  return true;
}

}  // namespace qel::mesh
