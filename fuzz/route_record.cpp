// Route records arrive from peers as 72-byte datagrams: any 72 bytes decode, re-encode to the
// same bytes, and update a route entry, the link table and a latency estimate without fault.
#include "src/adapter/qel/mesh/routing/route_entry.hpp"
#include "src/adapter/qel/mesh/routing/route_state.hpp"

#include <cstdint>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::mesh;
  if (size < RouteRecord::kLen) return 0;
  const std::span<const uint8_t, RouteRecord::kLen> bytes(data, RouteRecord::kLen);
  const RouteRecord r = RouteRecord::decode(bytes);
  const auto again = r.encode();
  if (std::memcmp(again.data(), data, RouteRecord::kLen) != 0) __builtin_trap();

  static qel::ManualClock clock;
  static RouteState state(NodeKey::from_node_id(1), clock, RouteConfig{.link_limit = 64});
  const auto from = qel::wire::PeerAddr::direct(qel::wire::SocketAddr::v4({127, 0, 0, 1}, 9000));
  RouteEntry e = RouteEntry::from_record(r, from, clock);
  const uint8_t hops = e.hops;
  e.apply_record(r, from, clock);
  if (e.hops > hops || e.hops == 0) __builtin_trap();
  const NodeKey sender = NodeKey::from_node_id(2 + (data[RouteRecord::kLen - 1] & 7));
  state.links().upsert(state.own_key(), sender, 0);
  state.links().upsert(sender, r.origin, record_age_us(clock, r.timestamp_us));
  if (state.links().count() > state.links().limit()) __builtin_trap();
  (void)estimate_latency(state, r.origin.node_id());
  return 0;
}
