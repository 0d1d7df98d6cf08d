#pragma once
// A loopback mesh for tests: N real `MeshNode`s in one process, each bound to 127.0.0.1:0, all
// with one mesh pre-shared key, on one runtime under a manual clock.
//
//   MeshKit kit(3);                 // nodes 0, 1, 2, constructed (not started)
//   kit.connect(0, 1);              // a session between them, over a disturbable link
//   kit.connect(1, 2);
//   kit.start_all();
//   kit.link(0, 1).proxy->set_hook(...);   // drop, duplicate, delay or hold what crosses
//   kit.clock().advance(5s);        // timers follow the manual clock
//
// Two ways to give two nodes a session, both over a link proxy (`LinkProxy`) whose sockets stand
// for each node to the other, so everything the two nodes send each other crosses it: it captures
// every datagram and lets the test's hook disturb it.
//   - `connect` installs both ends directly from one pair of `SessionKeys` (`make_session_pair`):
//     the session table entry, the session-id and address indexes, the peer-address map and the
//     address book's rank-1 candidate; nodes need not run, and `open_captured` reads captured
//     packets with a side's keys. For tests of what travels over a session.
//   - `handshake` has node a dial node b for real (`MeshNode::connect`): both must be started.
//     The keys stay inside the nodes (the link's `keys` are empty). For tests of sessions being
//     made.
// The NAT probe loop is off (its interval the largest duration) unless `configure` sets one: its
// probes and its re-announcement at start would cross every link.
// `restart` replaces a node by a new one with the same identity (a new Noise static key and port).
// Every node reports its completion signals to a log of its own (`completions(i)`; a restarted
// node starts a new one): wait on those rather than on the first table an update writes.
//
// The kit shuts its nodes down and releases them, then its proxies, then its runtime. Not
// thread-safe: one test thread drives it.

#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/completion_log.hpp"
#include "tests/support/link_proxy.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <utility>
#include <vector>

namespace qel::test {

struct MeshKitOptions {
  // Adjusts node i's option record before it is built (the kit has set the key and address).
  std::function<void(size_t i, mesh::MeshNodeConfig& config)> configure;
  size_t workers = 2;
};

struct KitLink {
  size_t a = 0;
  size_t b = 0;
  std::shared_ptr<LinkProxy> proxy;
  SessionPair keys;  // keys.a is node a's side, keys.b node b's
  uint64_t session_id = 0;

  // The keys of the side that receives in direction `d`.
  const wire::SessionKeys& receiver_keys(LinkDirection d) const { return d == LinkDirection::AtoB ? keys.b : keys.a; }
};

class MeshKit {
 public:
  explicit MeshKit(size_t nodes, MeshKitOptions options = {});
  ~MeshKit();
  MeshKit(const MeshKit&) = delete;
  MeshKit& operator=(const MeshKit&) = delete;

  size_t size() const { return nodes_.size(); }
  mesh::MeshNode& node(size_t i) { return *nodes_.at(i); }
  const std::shared_ptr<mesh::MeshNode>& node_ptr(size_t i) { return nodes_.at(i); }
  uint64_t id(size_t i) { return node(i).node_id(); }
  ManualClock& clock() { return runtime_.clock; }
  runtime::Runtime& rt() { return runtime_.rt; }
  const std::array<uint8_t, 32>& psk() const { return psk_; }
  // What node i has finished: route records, teardowns, dispatched packets.
  CompletionLog& completions(size_t i) { return *logs_.at(i); }

  // Advances the clock by `step` until `done` holds, at most `max_steps` times; whether it held.
  // After each step it waits (in real time, bounded) until `done` holds or the process has gone
  // quiet (`wait_quiet`): the clock moves again only once the nodes have acted on the last move.
  // For a timer that another task arms at a moment the test cannot see.
  bool advance_until(const std::function<bool()>& done, Nanos step, int max_steps = 200);

  // Starts node i (on a task of the kit's runtime), or every node.
  void start(size_t i);
  void start_all();

  // A session between nodes a and b over a new link; returns the link.
  KitLink& connect(size_t a, size_t b);
  // A session between started nodes a and b over a new link, set up by a dial of a to b; returns
  // the link (its `session_id` as both nodes hold it). A failed dial or install is a fatal error.
  KitLink& handshake(size_t a, size_t b);
  // Node a dials node b over their link (which must exist): the dial's own result.
  Result<mesh::SessionInstallResult, adapter::AdapterError> dial(size_t a, size_t b);
  // Shuts node i down and puts a new, unstarted node with the same identity and option record in
  // its place (a new port, a new Noise static key); every link to node i is closed and forgotten.
  void restart(size_t i);
  // The link between a and b (either order), which must exist.
  KitLink& link(size_t a, size_t b);
  // Where node `from` reaches node `to` over their link.
  wire::PeerAddr addr_of(size_t to, size_t from);

  // Installs a session with `peer` at `addr` into `node`'s tables, from `keys`, as a handshake's
  // responder side would (the capability index told, as by every install). Returns the session.
  static std::shared_ptr<wire::PeerSession> install_session(mesh::NodeTables& tables, uint64_t peer,
                                                            const wire::PeerAddr& addr, const wire::SessionKeys& keys) {
    return install_session(tables, peer, mesh::SessionRoute::direct(addr), keys);
  }
  // The same over a given route (a relayed one: the session reached through a relay address).
  static std::shared_ptr<wire::PeerSession> install_session(mesh::NodeTables& tables, uint64_t peer,
                                                            const mesh::SessionRoute& route,
                                                            const wire::SessionKeys& keys);
  // Puts into `at`'s capability index an announcement of node `node` carrying `tags` (version 1,
  // an hour to live), as if `node` had announced them; whether the index took it.
  static bool announce(mesh::MeshNode& at, uint64_t node, std::vector<std::string> tags);

  static std::shared_ptr<wire::PeerSession> install_session(mesh::MeshNode& node, uint64_t peer,
                                                            const wire::PeerAddr& addr, const wire::SessionKeys& keys) {
    return install_session(*node.tables(), peer, addr, keys);
  }

 private:
  ManualRuntime runtime_;
  std::array<uint8_t, 32> psk_{};
  std::vector<std::shared_ptr<mesh::MeshNode>> nodes_;
  std::vector<std::shared_ptr<CompletionLog>> logs_;  // one per node, installed into it
  std::map<std::pair<size_t, size_t>, KitLink> links_;
  uint64_t next_session_id_ = 0x5E55'0000'0000'0001ull;
};

}  // namespace qel::test
