// One mesh node in a process of its own, for the tests that kill, freeze, restart or cut off
// nodes: a node on the address given (127.0.0.1 by default, on the port given or an ephemeral
// one), its identity and Noise static key made from the seed byte, so a restart keeps both unless
// told to draw a fresh Noise key, as a restarted node without a configured key does. It advertises
// its bound address and announces its capabilities (with its Noise key) at start, so the nodes it
// meets can dial it. A test drives it line by line on stdin and reads one answer line per command
// on stdout:
//
//   (at start)                -> "ready {node id hex} {noise static key hex} {address}"
//   peer {id} {key} {address} -> "peer ok" | "peer ok shared {session id}" | "peer failed {text}"
//                                (dials the node, as told to; "shared": the dial gave way to the
//                                node's own, answered here meanwhile)
//   sessions                  -> "sessions {id} {id} ..."           (every node it holds a session with)
//   holds {id}                -> "holds {id} {session id} {entry version} {binding}"
//                                (0 for what it does not hold; binding 1 or 0)
//   held                      -> "held {id}/{session id}/{entry version}/{binding} ..."
//                                (every node it holds any of the three of)
//   heard                     -> "heard {id}/{session id}/{receipts}/{ms since the last} ..."
//                                (every session it holds: the packets and heartbeats of it that
//                                passed authentication since its install, and how long ago the
//                                latest did, -1 when none)
//   announce                  -> "announce ok" | "announce failed {text}"
//   liveness {id}             -> "liveness {id} {alive|suspect|dead|none} {reconnect failures or -}
//                                 {settled 0|1} {way back: told|lost|none} {dialling 0|1}"
//                                (dialling: a dial of the node, or a connect to it, runs now)
//   impostor {claimed id} {id} {key} {address}
//                             -> "impostor sent"   (a first handshake message to the node {id}
//                                under the mesh key that claims another node's id; the answer
//                                goes to that id and is never read here)
//   flood {n} {id} {key} {address}
//                             -> "flood {sent} {answered}"   (n first handshake messages to the
//                                node {id} under the mesh key, each in the name of a random node
//                                id, from one UDP socket of their own, one a millisecond; then the
//                                handshake answers are counted until all came or none for 1 s)
//   tables                    -> "tables {sessions} {seen entries} {seen nodes} {way back told}
//                                 {lost} {lost without a key}"
//   counts                    -> "counts {dials} {established}"   (the dials the node's connect tasks
//                                and way back started since it started, and the sessions they made)
//   stream-send {id} {stream} {every ms} {bytes}
//                             -> "stream-send ok" | "stream-send failed {text}"   (opens a reliable
//                                stream to the node and sends a numbered event of that size on it
//                                at that pace until told to stop: numbered_stream.hpp)
//   stream-stop               -> "stream-stop ok"
//   stream-status             -> the sender's line of numbered_stream.hpp
//   received                  -> the receiver's line of numbered_stream.hpp (with --record-stream)
//   stream-state {stream}     -> the stream's state in each session (numbered_stream.hpp)
//   tags {id}                 -> "tags {tag} {tag} ..."   (the node's capability tags as this node knows them)
//   quit                      -> (the node shuts down and the process ends with status 0)
//
// Options: --seed N (required), --bind IP, --port P, --heartbeat-ms H, --liveness-ms L,
// --handshake-ms T (the dial's time-out, 1000 by default), --fresh-noise, --record-stream S (the
// node's event-data branch notes the numbered events of stream S). Ids and session ids are hex.
// Killed or stopped at any moment.
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sessions/connect_via.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/adapter/qel/mesh/sessions/pending_handshake.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/mesh/probes/numbered_stream.hpp"
#include "tests/support/probe_lines.hpp"
#include "tests/support/probe_node.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using test::answer;
using test::key_of;

std::array<uint8_t, 32> probe_psk() {
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x5A + i);
  return psk;
}

std::optional<uint64_t> id_of(const std::string& text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 16);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

struct Options {
  std::optional<uint8_t> seed;
  std::array<uint8_t, 4> bind{127, 0, 0, 1};
  uint16_t port = 0;
  uint64_t heartbeat_ms = 500;
  uint64_t liveness_ms = 1000;
  uint64_t handshake_ms = 1000;
  bool fresh_noise = false;
  std::optional<uint64_t> record_stream;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--fresh-noise") {
      o.fresh_noise = true;
    } else if (a == "--seed" && has_value) {
      o.seed = static_cast<uint8_t>(std::stoul(argv[++i]));
    } else if (a == "--bind" && has_value) {
      const auto parsed = wire::SocketAddr::parse(std::string(argv[++i]) + ":0");
      if (!parsed || !parsed->is_v4()) return std::nullopt;
      std::copy_n(parsed->ip().begin(), 4, o.bind.begin());
    } else if (a == "--port" && has_value) {
      o.port = static_cast<uint16_t>(std::stoul(argv[++i]));
    } else if (a == "--heartbeat-ms" && has_value) {
      o.heartbeat_ms = std::stoull(argv[++i]);
    } else if (a == "--liveness-ms" && has_value) {
      o.liveness_ms = std::stoull(argv[++i]);
    } else if (a == "--handshake-ms" && has_value) {
      o.handshake_ms = std::stoull(argv[++i]);
    } else if (a == "--record-stream" && has_value) {
      o.record_stream = std::stoull(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  if (!o.seed || o.heartbeat_ms == 0 || o.liveness_ms == 0 || o.handshake_ms == 0) return std::nullopt;
  return o;
}

struct Held {
  uint64_t session = 0;
  uint64_t version = 0;
  bool binding = false;
};

// What the node holds of each node: its session, its newest capability entry, its key binding.
std::map<uint64_t, Held> held_of(const mesh::NodeTables& t) {
  std::map<uint64_t, Held> out;
  t.sessions.table->for_each([&](const auto& key, const mesh::SessionTableEntry& e) {
    out[key.id].session = e.session->session_id();
  });
  {
    const behavior::CapabilityEntryTable& table = *t.capabilities.index->table();
    wire::ReaderLock lock(table.lock);
    for (const auto& [node, keys] : table.nodes) {
      for (const behavior::CapabilityEntryKey& k : keys) {
        const auto it = table.entries.find(k);
        if (it != table.entries.end()) out[node].version = std::max(out[node].version, it->second.entry.version);
      }
    }
  }
  for (const auto& [node, entity] : t.identity.bindings->bindings()) out[node].binding = true;
  return out;
}

std::string held_text(const Held& h) {
  return fmt::format("{:x} {} {}", h.session, h.version, h.binding ? 1 : 0);
}

// Sends `n` first messages under the mesh key to `target` (node `victim` with Noise key `key`),
// each in the name of a random node id, from a UDP socket of their own; (sent, answered).
std::pair<size_t, size_t> flood(size_t n, uint64_t victim, const std::array<uint8_t, 32>& key,
                                const wire::SocketAddr& target) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return {0, 0};
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port());
  std::memcpy(&to.sin_addr.s_addr, target.ip().data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    ::close(fd);
    return {0, 0};
  }
  std::mt19937_64 ids(std::random_device{}());
  size_t sent = 0;
  size_t answered = 0;
  std::array<uint8_t, 2048> buf{};
  // Answers only: the node's heartbeats to the sessions it installed come here too.
  constexpr size_t kAnswerLen = mesh::kHandshakeDatagramOverhead + 48;
  const auto drain = [&] {
    for (ssize_t got; (got = ::recv(fd, buf.data(), buf.size(), 0)) >= 0;) {
      if (static_cast<size_t>(got) == kAnswerLen) ++answered;
    }
  };
  for (size_t i = 0; i < n; ++i) {
    uint64_t id = ids();
    if (id == victim) ++id;
    auto init = wire::NoiseHandshake::initiator(probe_psk(), key, wire::handshake_prologue(id, victim));
    if (!init) bug("flood: initiator: {}", init.error().text());
    auto message = init->write_message(mesh::handshake_payload(id));
    if (!message) bug("flood: first message: {}", message.error().text());
    const wire::SharedBytes d = mesh::handshake_datagram(id, victim, *message);
    if (::sendto(fd, d.span().data(), d.span().size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto last_answer = std::chrono::steady_clock::now();
  while (answered < sent && std::chrono::steady_clock::now() - last_answer < std::chrono::seconds(1)) {
    const size_t before = answered;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    drain();
    if (answered != before) last_answer = std::chrono::steady_clock::now();
  }
  ::close(fd);
  return {sent, answered};
}

// For every session the node holds: its id, its authenticated receipts and the milliseconds since
// the latest of them (-1 when none came since the install).
std::string heard_text(const mesh::NodeTables& t) {
  const uint64_t now_ns = unix_nanos(t.clock->wall());
  std::string out = "heard";
  t.sessions.table->for_each([&](const auto& key, const mesh::SessionTableEntry& e) {
    const uint64_t receipts = e.session->receipts();
    const uint64_t at = e.session->activity_ns();
    const int64_t ago_ms = receipts == 0 ? -1 : static_cast<int64_t>((now_ns > at ? now_ns - at : 0) / 1'000'000);
    out += fmt::format(" {:x}/{:x}/{}/{}", key.id, e.session->session_id(), receipts, ago_ms);
  });
  return out;
}

std::string tables_text(const mesh::NodeTables& t) {
  const mesh::WayBackTable& way_back = *t.connect.way_back;
  size_t keyless = 0;
  for (const mesh::WayBackEntry& e : way_back.entries()) {
    if (!e.told && !e.key) ++keyless;
  }
  return fmt::format("tables {} {} {} {} {} {}", t.sessions.table->size(), t.announcements.seen->size(),
                     t.announcements.seen->nodes(), way_back.told_size(), way_back.lost_size(), keyless);
}

}  // namespace QEL_TEST_LOCAL

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fputs(
        "usage: mesh_node --seed N [--bind IP] [--port P] [--heartbeat-ms H] [--liveness-ms L] [--handshake-ms T]"
        " [--fresh-noise] [--record-stream S]\n",
        stderr);
    return 2;
  }
  std::array<uint8_t, wire::kEd25519SeedLen> seed{};
  seed.fill(*options->seed);

  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2}};
  auto made = rt.block_on([&]() -> asio::awaitable<mesh::MeshNode::CreateResult> {
    mesh::MeshNodeConfig config = mesh::console_config(probe_psk());
    config.bind_addr = wire::SocketAddr::v4(options->bind, options->port);
    config.heartbeat_interval = wire::Duration::from_millis(options->heartbeat_ms);
    config.liveness_interval = wire::Duration::from_millis(options->liveness_ms);
    config.handshake_timeout = wire::Duration::from_millis(options->handshake_ms);
    config.announce_noise_pubkey = true;
    if (!options->fresh_noise) {
      std::array<uint8_t, 32> noise{};
      for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(*options->seed ^ (0xA5 + i));
      config.noise_static_secret = wire::Secret<32>(std::span<const uint8_t, 32>(noise));
    }
    co_return co_await mesh::MeshNode::create(
        identity::EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed)), std::move(config));
  }());
  if (!made) {
    std::fputs(fmt::format("node failed to build: {}\n", made.error().text()).c_str(), stderr);
    return 1;
  }
  std::shared_ptr<mesh::MeshNode> node = std::move(*made);
  const mesh::NodeTables& t = *node->tables();
  // The nodes it meets dial it at the address it was bound to.
  t.addresses.advertised_addr->store(std::make_shared<const wire::SocketAddr>(node->local_addr()));
  const auto announce = [&] {
    return rt.block_on([&]() -> asio::awaitable<Status<adapter::AdapterError>> {
      co_return co_await node->announce_capabilities(wire::Duration::from_secs(300));
    }());
  };
  std::shared_ptr<test::NumberedEvents> numbered;
  if (options->record_stream) {
    // Before the start: the receive loops copy the handlers when they are spawned.
    numbered = std::make_shared<test::NumberedEvents>(*options->record_stream);
    t.receive.handlers->install_inbound(mesh::InboundBranch::EventData, numbered);
  }
  test::NumberedSender sender;
  rt.block_on([node]() -> asio::awaitable<void> {
    node->start();
    co_return;
  }());
  if (auto announced = announce(); !announced) bug("first announce failed: {}", announced.error().text());

  test::probe_ready(*node);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "peer") {
      test::probe_dial(rt, *node, in);
    } else if (command == "sessions") {
      std::string out = "sessions";
      t.sessions.table->for_each([&](const auto& key, const mesh::SessionTableEntry&) {
        out += fmt::format(" {:x}", key.id);
      });
      answer(out);
    } else if (command == "holds") {
      std::string id;
      in >> id;
      const auto peer = id_of(id);
      if (!peer) {
        answer("holds bad arguments");
        continue;
      }
      const auto all = held_of(t);
      const auto it = all.find(*peer);
      answer(fmt::format("holds {:x} {}", *peer, held_text(it == all.end() ? Held{} : it->second)));
    } else if (command == "held") {
      std::string out = "held";
      for (const auto& [peer, h] : held_of(t)) {
        out += fmt::format(" {:x}/{:x}/{}/{}", peer, h.session, h.version, h.binding ? 1 : 0);
      }
      answer(out);
    } else if (command == "heard") {
      answer(heard_text(t));
    } else if (command == "impostor") {
      std::string claim, id, key, addr;
      in >> claim >> id >> key >> addr;
      const auto claimed = id_of(claim);
      const auto victim = id_of(id);
      const auto k = key_of(key);
      const auto a = wire::SocketAddr::parse(addr);
      if (!claimed || !victim || !k || !a) {
        answer("impostor bad arguments");
        continue;
      }
      mesh::DialContext dial = node->dial_context();
      dial.node_id = *claimed;
      dial.handshake_timeout = wire::Duration::from_millis(200);
      (void)rt.block_on([&]() -> asio::awaitable<mesh::DialResult> {
        co_return co_await mesh::connect_via(dial, *k, *victim, wire::PeerAddr::direct(*a));
      }());
      answer("impostor sent");
    } else if (command == "flood") {
      size_t n = 0;
      std::string id, key, addr;
      in >> n >> id >> key >> addr;
      const auto victim = id_of(id);
      const auto k = key_of(key);
      const auto a = wire::SocketAddr::parse(addr);
      if (n == 0 || !victim || !k || !a || !a->is_v4()) {
        answer("flood bad arguments");
        continue;
      }
      const auto [sent, answered] = flood(n, *victim, *k, *a);
      answer(fmt::format("flood {} {}", sent, answered));
    } else if (command == "tables") {
      answer(tables_text(t));
    } else if (command == "counts") {
      answer(fmt::format("counts {} {}", t.connect.stats->dials.load(), t.connect.stats->established.load()));
    } else if (command == "liveness") {
      std::string id;
      in >> id;
      const auto peer = id_of(id);
      if (!peer) {
        answer("liveness bad arguments");
        continue;
      }
      const auto entry = t.liveness.peers->get(*peer);
      const char* state = !entry                                      ? "none"
                          : entry->state == mesh::PeerState::Alive   ? "alive"
                          : entry->state == mesh::PeerState::Suspect ? "suspect"
                                                                     : "dead";
      const auto reconnect = t.connect.reconnect->get(*peer);
      const auto way = t.connect.way_back->get(*peer);
      answer(fmt::format("liveness {:x} {} {} {} {} {}", *peer, state,
                         reconnect ? std::to_string(reconnect->failures) : std::string("-"),
                         reconnect && reconnect->settled ? 1 : 0, !way ? "none" : way->told ? "told" : "lost",
                         t.connect.in_flight->dialling(*peer) ? 1 : 0));
    } else if (command == "announce") {
      const auto announced = announce();
      answer(announced ? std::string("announce ok") : "announce failed " + announced.error().text());
    } else if (command == "stream-send") {
      std::string id;
      uint64_t stream = 0, every_ms = 0, bytes = 0;
      in >> id >> stream >> every_ms >> bytes;
      const auto peer = id_of(id);
      if (!peer || every_ms == 0 || bytes == 0) {
        answer("stream-send bad arguments");
        continue;
      }
      const auto failed = sender.start(rt, node, *peer, stream, std::chrono::milliseconds(every_ms), bytes);
      answer(failed ? "stream-send failed " + *failed : std::string("stream-send ok"));
    } else if (command == "stream-stop") {
      sender.stop();
      answer("stream-stop ok");
    } else if (command == "stream-status") {
      answer(sender.status());
    } else if (command == "tags") {
      std::string id;
      in >> id;
      const auto peer = id_of(id);
      const auto lookup = t.delivery.peer_tags->load();
      std::string out = "tags";
      if (peer && lookup) {
        for (const behavior::Tag& tag : lookup->tags_of(*peer)) out += " " + tag.text();
      }
      answer(out);
    } else if (command == "stream-state") {
      uint64_t stream = 0;
      in >> stream;
      answer(test::stream_state(t, stream));
    } else if (command == "received") {
      answer(numbered ? numbered->status() : std::string("received none"));
    } else if (command == "quit") {
      break;
    } else {
      answer("unknown " + command);
    }
  }
  sender.stop();
  node->shutdown();
  rt.shutdown();
  return 0;
}
