/*
 * Builds and runs the loopback mesh. Every node is created on one manual-clock runtime with the
 * same pre-shared key and a completion log of its own, and node pairs are joined through
 * `LinkProxy` links kept in a map keyed by the ordered pair. `connect` installs both session ends
 * directly from fresh keys, while `handshake` stores a keyless link first and then has node a dial
 * b through it. `restart` rebuilds a node from its identity and configuration and drops its links.
 * Coroutine work runs through `block_on` on the kit's runtime.
 */
#include "tests/support/mesh_kit.hpp"

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/session_install.hpp"
#include "wire/src/bug.hpp"

#include <asio/awaitable.hpp>

namespace qel::test {

inline namespace QEL_TEST_LOCAL {

// Wrapping `start` in a task makes it run on the kit's runtime, with `block_on` waiting for it.
asio::awaitable<void> start_node(std::shared_ptr<mesh::MeshNode> node) {
  node->start();
  co_return;
}

// Arguments are taken by value so the coroutine frame owns them until the dial completes.
asio::awaitable<Result<mesh::SessionInstallResult, adapter::AdapterError>> dial_node(
    std::shared_ptr<mesh::MeshNode> from, std::array<uint8_t, 32> key, uint64_t to, wire::PeerAddr addr) {
  co_return co_await from->connect(key, to, addr);
}

std::shared_ptr<mesh::MeshNode> build_node(runtime::Runtime& rt, identity::EntityKeypair keypair,
                                           mesh::MeshNodeConfig config, size_t i,
                                           const std::shared_ptr<CompletionLog>& log) {
  // A creation failure is fatal, and the completion log is installed before the node is handed
  // back, so it is in place before any start.
  auto made = rt.block_on(mesh::MeshNode::create(std::move(keypair), std::move(config)));
  if (!made) bug("mesh kit: node {} failed to build: {}", i, made.error().text());
  (*made)->tables()->routes.completions->install(log);
  return std::move(*made);
}

}  // namespace

MeshKit::MeshKit(size_t nodes, MeshKitOptions options) : runtime_(options.workers) {
  for (size_t i = 0; i < psk_.size(); ++i) psk_[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < nodes; ++i) {
    mesh::MeshNodeConfig config = mesh::console_config(psk_);
    config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
    config.nat_probe_interval = wire::Duration::max();
    if (options.configure) options.configure(i, config);
    // The log is pushed first, so logs_.back() is node i's.
    logs_.push_back(std::make_shared<CompletionLog>());
    nodes_.push_back(build_node(runtime_.rt, identity::EntityKeypair::generate(), std::move(config), i, logs_.back()));
  }
}

// Nodes are shut down first, then proxies, then the runtime they were all opened on.
MeshKit::~MeshKit() {
  for (auto& n : nodes_) n->shutdown();
  nodes_.clear();
  for (auto& [key, l] : links_) l.proxy->close();
  links_.clear();
  runtime_.rt.shutdown();
}

// `done` is checked before each step, so a condition already true moves no clock. With step 100 ms
// and max_steps 200, the clock moves at most 20 s before the final check.
bool MeshKit::advance_until(const std::function<bool()>& done, Nanos step, int max_steps) {
  for (int i = 0; i < max_steps; ++i) {
    if (done()) return true;
    runtime_.clock.advance(step);
    // The next step only once the nodes have done what this one set off, however long that takes
    // on a loaded machine: a step taken early would let the clock outrun them.
    (void)wait_quiet(std::chrono::seconds(10), done);
  }
  return done();
}

void MeshKit::start(size_t i) { runtime_.rt.block_on(start_node(nodes_.at(i))); }

void MeshKit::start_all() {
  for (size_t i = 0; i < nodes_.size(); ++i) start(i);
}

std::shared_ptr<wire::PeerSession> MeshKit::install_session(mesh::NodeTables& t, uint64_t peer,
                                                            const mesh::SessionRoute& route,
                                                            const wire::SessionKeys& keys) {
  auto session = test::install_session(t.sessions, t.addresses, *t.clock, t.config, peer, route, keys);
  t.capabilities.index->holder_joined(peer);  // as every install of the node tells its index
  return session;
}

// Session ids come from a counter, so each connect gets a new one, and the same id cut to its low
// byte is make_session_pair's second argument. Each side's session points at the proxy socket
// facing it, so their traffic crosses the proxy.
KitLink& MeshKit::connect(size_t a, size_t b) {
  if (a == b) bug("mesh kit: a node cannot connect to itself");
  auto proxy = LinkProxy::open(runtime_.rt, node(a).local_addr(), node(b).local_addr());
  const uint64_t sid = next_session_id_++;
  KitLink l{a, b, proxy, make_session_pair(sid, static_cast<uint8_t>(sid)), sid};
  install_session(node(a), id(b), wire::PeerAddr::direct(proxy->facing_a()), l.keys.a);
  install_session(node(b), id(a), wire::PeerAddr::direct(proxy->facing_b()), l.keys.b);
  // This replaces any earlier link between the same two nodes, given in either order.
  auto [it, fresh] = links_.insert_or_assign(std::minmax(a, b), std::move(l));
  (void)fresh;
  return it->second;
}

// The link is stored before the dial because `dial` finds the address through `addr_of` and
// `link`. Its keys stay empty, and its session id comes from the dial's result.
KitLink& MeshKit::handshake(size_t a, size_t b) {
  if (a == b) bug("mesh kit: a node cannot connect to itself");
  auto proxy = LinkProxy::open(runtime_.rt, node(a).local_addr(), node(b).local_addr());
  auto [it, fresh] = links_.insert_or_assign(std::minmax(a, b), KitLink{a, b, proxy, SessionPair{}, 0});
  (void)fresh;
  auto installed = dial(a, b);
  if (!installed) bug("mesh kit: node {} failed to dial node {}: {}", a, b, installed.error().text());
  // A successful dial that installed nothing, or gave no session id, is fatal as well.
  if (!installed->installed || !installed->session_id) bug("mesh kit: node {} kept its session with {}", a, b);
  it->second.session_id = *installed->session_id;
  return it->second;
}

Result<mesh::SessionInstallResult, adapter::AdapterError> MeshKit::dial(size_t a, size_t b) {
  // addr_of(b, a) is the proxy socket facing a, which forwards on to b.
  const wire::PeerAddr to = addr_of(b, a);
  return runtime_.rt.block_on(dial_node(node_ptr(a), node(b).noise_static().public_key, id(b), to));
}

// Identity and configuration are copied out before the old node is released. Links touching node i
// are closed and erased through erase's returned iterator so iteration stays valid, and the new
// node gets a fresh log and is left unstarted.
void MeshKit::restart(size_t i) {
  std::shared_ptr<mesh::MeshNode>& slot = nodes_.at(i);
  identity::EntityKeypair keypair = *slot->identity();
  mesh::MeshNodeConfig config = slot->config();
  slot->shutdown();
  slot.reset();
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->first.first == i || it->first.second == i) {
      it->second.proxy->close();
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  logs_.at(i) = std::make_shared<CompletionLog>();
  slot = build_node(runtime_.rt, std::move(keypair), std::move(config), i, logs_.at(i));
}

KitLink& MeshKit::link(size_t a, size_t b) {
  auto it = links_.find(std::minmax(a, b));
  if (it == links_.end()) bug("mesh kit: no link between {} and {}", a, b);
  return it->second;
}

wire::PeerAddr MeshKit::addr_of(size_t to, size_t from) {
  const KitLink& l = link(to, from);
  // Node `from` sends to the proxy socket on its own side: facing_a when it is the link's a.
  return wire::PeerAddr::direct(from == l.a ? l.proxy->facing_a() : l.proxy->facing_b());
}

// The entry goes straight into the index, and the apply result converted to bool tells whether it
// was taken.
bool MeshKit::announce(mesh::MeshNode& at, uint64_t node, std::vector<std::string> tags) {
  behavior::CapabilityEntry e;
  e.node_id = node;
  e.version = 1;
  e.ttl_secs = 3600;
  e.tags = std::move(tags);
  return static_cast<bool>(at.tables()->capabilities.index->apply(std::move(e)));
}

}  // namespace qel::test
