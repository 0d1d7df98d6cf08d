/*
 * Builds the node's route record from its route state and capability status, then sends it to
 * every unblocked session address over one or more passes. The broadcast action loads its job from
 * a swap slot each time it is called. A broadcast made before the job is installed therefore sends
 * nothing.
 */
#include "src/adapter/qel/mesh/upkeep/status_broadcast.hpp"

#include "src/adapter/qel/behavior/capability_views.hpp"
#include "src/runtime/time.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace qel::mesh {

RouteRecordBytes build_route_record(RouteState& state) {
  RouteRecord r;
  r.sequence = state.take_record_sequence();
  behavior::CapabilityStatusFields status;
  // Without a capability, the status keeps its defaults and the packed summary below falls back to
  // 0.
  if (const auto& capability = state.capability()) status = capability->read();
  state.count_record_built();
  r.origin = state.own_key();
  r.ttl = state.config().record_ttl;
  r.hop_count = 0;
  r.timestamp_us = unix_nanos(state.clock().wall()) / 1000;
  r.summary_value = status.fingerprint;
  // The 64-bit counter saturates instead of wrapping. For example, 2^32 + 5 becomes 2^32 - 1.
  r.summary_version = static_cast<uint32_t>(
      std::min<uint64_t>(status.update_counter, std::numeric_limits<uint32_t>::max()));
  r.status_byte = state.status_byte();
  r.state_byte = 0;
  r.capability_summary = behavior::capability_summary_bytes(status.packed_summary.value_or(0));
  return r.encode();
}

asio::awaitable<void> status_broadcast(StatusBroadcastJob job, uint8_t passes) {
  std::vector<wire::PeerAddr> to;
  for (uint8_t pass = 0; pass < passes; ++pass) {
    if (pass > 0) co_await runtime::sleep(kBroadcastPassGap);
    // The record is rebuilt on every pass, so each pass carries a new sequence and a current
    // timestamp.
    const RouteRecordBytes record = build_route_record(*job.routes);
    to.clear();
    job.sessions->for_each([&](const auto&, const SessionTableEntry& e) { to.push_back(e.route.addr); });
    // Blocked addresses are dropped from the snapshot before any send starts.
    std::erase_if(to, [&](const wire::PeerAddr& a) { return job.blocked->contains(a); });
    // One buffer for every peer of the pass.
    const wire::SharedBytes datagram = wire::SharedBytes::copy_of(record);
    // Sends are awaited one at a time and their results are discarded, so one failing peer does
    // not cut the pass short.
    for (const wire::PeerAddr& addr : to) (void)co_await job.transport->send_to(datagram, addr);
  }
}

namespace {

asio::awaitable<void> broadcast_from(std::shared_ptr<StatusBroadcastCell> cell, uint8_t passes) {
  // The job is read once per broadcast, so a job installed later applies only to later broadcasts.
  const std::shared_ptr<const StatusBroadcastJob> job = cell->load();
  if (job) co_await status_broadcast(*job, passes);
}

}  // namespace

RouteRecordBroadcast broadcast_through(std::shared_ptr<StatusBroadcastCell> cell) {
  return [cell](uint8_t passes) { return broadcast_from(cell, passes); };
}

}  // namespace qel::mesh
