// One node that takes part in daemon migrations, in a process of its own, for the separate-process
// tests: a mesh node on 127.0.0.1 (its identity made from the seed byte given, heartbeats at the
// period given in milliseconds, a liveness interval of 1 s) with a migration handler, and one
// daemon that it may host, take or orchestrate. A test drives it line by line on stdin and reads
// one answer line per command:
//
//   (at start)                   -> "ready {node id hex} {noise static key hex} {address}"
//   peer {id} {key} {address}    -> "peer ok" | "peer failed {text}"            (dials the node)
//   heard {id}                   -> "heard yes" | "heard no"   (the node's announcement reached us)
//   handler {stall ms} {id | -}  -> "handler ok"   (installs the handler; the node it takes snapshot
//                                                   requests from, or none)
//   limit {stall ms}             -> "limit ok"     (the handler's stall and silence limit from now on)
//   host {bytes}                 -> "host ok" | "host failed"     (the daemon, with a state of bytes)
//   expect {principal id}        -> "expect ok"    (a factory for the daemon, pinned to the node)
//   begin {source id} {target id} -> "begin ok" | "begin failed"   (orchestrates its migration)
//   state                        -> "state {hosted} {state digest} {outgoing} {record} {incoming}
//                                    {completed} {reassembly bytes} {failures} {settling} {cutovers}"
//                                    (0 or 1, hex, ...; settling: the source's words not yet
//                                    acknowledged and the sources named to it not yet used;
//                                    cutovers: how often it retired the daemon)
//   failure                      -> "failure {text of the last MigrationFailed heard}" | "failure none"
//   streams                      -> "streams" then, for each stream of each session, " {peer id}/{stream id}
//                                    next {next sequence to send} start {reliable start | -} point
//                                    {receive point | -} held {held bytes} credit {available}/{window}
//                                    sent {bytes sent} acked {bytes acknowledged}" (hex ids)
//   outlet                       -> "outlet {streamed} {datagrams} {dropped} {queued bytes}" (the
//                                   node's migration outlet: what it sent, dropped, holds)
//   session {id}                 -> "session {session id hex} {ms since heard}" | "session none"
//   halt {stop|kill} {before|after} {type} [last] [ms]
//                                -> "halt ok"  (the first migration message of that type that comes
//                                   from a peer, the last chunk of a snapshot for "last", stops
//                                   the process with SIGSTOP or kills it with SIGKILL, before it is
//                                   handled or, after, once an answer left the node's migration
//                                   outlet and ms more, 0 when not given)
//   halt {stop|kill} drained     -> "halt ok"  (the same once the snapshot a TakeSnapshot asked
//                                   for has left this node: its migration queue empty)
//
// Started with "plain" after the heartbeat period, it stands for a plain node: it does not
// announce "qel.migration.settle@1", and a stand-in in front of its handler answers a cutover
// notice for a daemon it holds no outgoing entry for with CleanupComplete
// (tests/grivix/plain_source.hpp); its handler's upkeep then does not run.
//
// Killed at any moment; what it held is gone with it.
#include "src/adapter/qel/grivix/migration_install.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/delivery/migration_outlet.hpp"
#include "src/adapter/qel/mesh/delivery/migration_stream.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "tests/grivix/plain_source.hpp"
#include "tests/grivix/stateful_process.hpp"
#include "tests/support/probe_node.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/reliability/stream_table.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using qel::testing::StatefulProcess;

// The daemon every node of these tests knows.
identity::EntityKeypair daemon_key() {
  std::array<uint8_t, wire::kEd25519SeedLen> seed{};
  seed.fill(0x77);
  return identity::EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed));
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 151 + (i >> 11));
  return out;
}

// Stands before the node's sinks of the migration streams, where every migration message from a
// peer of this build arrives: the first message of the armed kind stops or kills the process.
class Tripwire final : public mesh::StreamSink {
 public:
  enum class When : uint8_t { Before, After, Drained };
  // `chunks`: how many messages the snapshot a TakeSnapshot asks for goes out in (Drained).
  Tripwire(std::shared_ptr<mesh::StreamSink> inner, std::shared_ptr<std::atomic<bool>> armed, int signal, When when,
           uint8_t type, bool last, std::chrono::milliseconds delay, std::shared_ptr<mesh::MigrationOutlet> outlet,
           std::function<uint64_t()> chunks)
      : inner_(std::move(inner)), armed_(std::move(armed)), signal_(signal), when_(when), type_(type), last_(last),
        delay_(delay), outlet_(std::move(outlet)), chunks_(std::move(chunks)) {}

  void deliver(const mesh::StreamDelivery& d) override {
    const bool trips = matches(d.event.span()) && armed_->exchange(false);
    if (trips && when_ == When::Before) ::raise(signal_);
    const uint64_t left = left_of(outlet_.get());
    inner_->deliver(d);
    if (!trips || when_ == When::Before) return;
    // Once the answer (or every chunk of the snapshot) left the outlet, on the stream (the router
    // sends what the stream took within a millisecond or two) or, to a peer whose announcement is
    // not known yet, as a datagram.
    const bool drained = when_ == When::Drained;
    runtime::spawn_detached([](int signal, std::shared_ptr<mesh::MigrationOutlet> outlet, uint64_t until,
                               std::chrono::milliseconds delay) -> asio::awaitable<void> {
      while (left_of(outlet.get()) < until) co_await runtime::sleep(std::chrono::milliseconds(1));
      if (delay.count() > 0) co_await runtime::sleep(delay);
      ::raise(signal);
    }(signal_, outlet_, left == UINT64_MAX ? left : left + (drained ? chunks_() : 1),
      drained ? std::chrono::milliseconds(5) : delay_));
  }

 private:
  // How many messages left the node's outlet, in either form, or were dropped there (all of them,
  // for an outlet of another kind).
  static uint64_t left_of(const mesh::MigrationOutlet* outlet) {
    const auto* queue = dynamic_cast<const mesh::NodeMigrationOutlet*>(outlet);
    if (queue == nullptr) return UINT64_MAX;
    const mesh::MigrationOutletCounts c = queue->counts();
    return c.streamed + c.datagrams + c.dropped;
  }

  bool matches(std::span<const uint8_t> m) const {
    if (m.empty() || m[0] != type_) return false;
    if (!last_) return true;
    // SnapshotReady: chunk_index (u32 at 17) is total_chunks (u32 at 21) - 1.
    if (m.size() < 25) return false;
    uint32_t index = 0, total = 0;
    for (int i = 3; i >= 0; --i) {
      index = (index << 8) | m[17 + i];
      total = (total << 8) | m[21 + i];
    }
    return index + 1 == total;
  }

  const std::shared_ptr<mesh::StreamSink> inner_;
  const std::shared_ptr<std::atomic<bool>> armed_;
  const int signal_;
  const When when_;
  const uint8_t type_;
  const bool last_;
  const std::chrono::milliseconds delay_;
  const std::shared_ptr<mesh::MigrationOutlet> outlet_;
  const std::function<uint64_t()> chunks_;
};

}  // namespace QEL_TEST_LOCAL

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "plain")) {
    std::fputs("usage: migration_node {seed byte} {heartbeat ms} [plain]\n", stderr);
    return 2;
  }
  const auto seed_byte = static_cast<uint8_t>(std::stoul(argv[1]));
  const uint64_t heartbeat_ms = std::stoull(argv[2]);
  const bool plain = argc == 4;
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2}};
  const std::shared_ptr<mesh::MeshNode> node =
      test::start_probe_node(rt, seed_byte, 0x4D, [&](mesh::MeshNodeConfig& config) {
        config.heartbeat_interval = wire::Duration::from_millis(heartbeat_ms);
        // A node that starts anew is taken back once its old session has been silent this long.
        config.liveness_interval = wire::Duration::from_secs(1);
        config.recv_buffer_size = 4u << 20;
        config.send_buffer_size = 4u << 20;
        config.use_migration_settle = !plain;
      });
  const auto on_runtime = [&](auto f) {
    rt.block_on([](decltype(f) body) -> asio::awaitable<void> {
      body();
      co_return;
    }(std::move(f)));
  };

  const identity::EntityKeypair key = daemon_key();
  const uint64_t x = key.origin_hash();
  auto registry = std::make_shared<grivix::DaemonRegistry>(Clock::system());
  std::shared_ptr<grivix::MigrationHandler> handler;
  std::mutex mu;
  uint64_t failures = 0;   // guarded by mu
  std::string last_failure;  // guarded by mu
  std::atomic<uint64_t> cutovers{0};

  test::probe_ready(*node);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "peer") {
      test::probe_dial(rt, *node, in);
    } else if (command == "heard") {
      std::string id;
      in >> id;
      const auto tags = node->tables()->delivery.peer_tags->load();
      const bool heard = tags && !tags->tags_of(std::stoull(id, nullptr, 16)).empty();
      test::answer(heard ? "heard yes" : "heard no");
    } else if (command == "handler") {
      uint64_t stall_ms = 0;
      std::string orchestrator;
      in >> stall_ms >> orchestrator;
      grivix::MigrationHandlerConfig config;
      config.local_node = node->node_id();
      config.stall_limit = std::chrono::milliseconds(stall_ms);
      if (orchestrator != "-") {
        config.authorized_orchestrators = {grivix::AuthorizedOrchestrators::Mode::Listed,
                                           {std::stoull(orchestrator, nullptr, 16)}};
      }
      config.on_failed = [&](uint64_t, lifecycle::MigrationFailureReason reason) {
        std::lock_guard lock(mu);
        ++failures;
        last_failure = reason.message.empty() ? fmt::format("code {}", static_cast<int>(reason.code))
                                              : reason.message;
      };
      config.on_cutover = [&](uint64_t) { cutovers.fetch_add(1); };
      handler = std::make_shared<grivix::MigrationHandler>(registry, Clock::system(), std::move(config));
      on_runtime([&] { grivix::install_migration_handler(*node, handler); });
      if (plain) {
        node->tables()->delivery.migration->store(std::make_shared<qel::testing::MigrationSlotStandIn>(
            handler, std::set<uint8_t>{}, true));
      }
      test::answer("handler ok");
    } else if (command == "streams") {
      std::vector<std::pair<uint64_t, std::shared_ptr<wire::PeerSession>>> sessions;
      node->tables()->sessions.table->for_each([&](const auto& k, const auto& e) { sessions.emplace_back(k.id, e.session); });
      std::string out = "streams";
      std::vector<std::shared_ptr<wire::StreamEntry>> streams;
      for (const auto& [peer, session] : sessions) {
        if (!session) continue;
        streams.clear();
        session->streams().snapshot_streams(streams);
        for (const auto& e : streams) {
          const auto point = e->with_mode([](wire::ReliabilityMode& m) { return m.receive_position(); });
          const auto start = e->reliable_start();
          out += fmt::format(" {:x}/{:x} next {} start {} point {} held {} credit {}/{} sent {} acked {};", peer,
                             e->id(), e->next_sequence(), start ? std::to_string(*start) : "-",
                             point ? std::to_string(*point) : "-", e->held_bytes(), e->credit_available(),
                             e->credit_window(), e->bytes_sent(), e->bytes_acknowledged());
        }
      }
      test::answer(out);
    } else if (!handler) {
      test::answer("no handler");
    } else if (command == "limit") {
      uint64_t stall_ms = 0;
      in >> stall_ms;
      handler->set_stall_limit(std::chrono::milliseconds(stall_ms));
      test::answer("limit ok");
    } else if (command == "host") {
      size_t bytes = 0;
      in >> bytes;
      const bool hosted = registry
                               ->register_host(std::make_shared<grivix::DaemonHost>(grivix::DaemonHost::Fields{
                                   key, std::make_unique<StatefulProcess>(pattern(bytes)), {}, {x, 0, 7, 0x55}, 7}))
                               .ok();
      test::answer(hosted ? "host ok" : "host failed");
    } else if (command == "expect") {
      std::string principal;
      in >> principal;
      handler->target().table().register_factory(
          x, grivix::DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(std::vector<uint8_t>{}); },
                                               key, std::stoull(principal, nullptr, 16)});
      test::answer("expect ok");
    } else if (command == "begin") {
      std::string source, target;
      in >> source >> target;
      bool begun = false;
      on_runtime([&] {
        begun = grivix::begin_migration(*node, *handler, x, std::stoull(source, nullptr, 16),
                                        std::stoull(target, nullptr, 16));
      });
      test::answer(begun ? "begin ok" : "begin failed");
    } else if (command == "state") {
      const auto host = registry->get(x);
      uint64_t digest = 0;
      if (host) {
        const auto fields = host->lock();
        digest = wire::xxh3_64(static_cast<StatefulProcess&>(*fields->process).state);
      }
      std::lock_guard lock(mu);
      test::answer(fmt::format("state {} {:x} {} {} {} {} {} {} {} {}", host ? 1 : 0, digest,
                               handler->source().table().get(x) ? 1 : 0, handler->record(x) ? 1 : 0,
                               handler->target().table().incoming(x) ? 1 : 0,
                               handler->target().table().completed(x) ? 1 : 0,
                               handler->target().reassembly().held_bytes(), failures,
                               handler->settlements() + handler->target().notes(), cutovers.load()));
    } else if (command == "halt") {
      std::string how, when;
      int type = 0;
      bool last = false;
      int delay_ms = 0;
      in >> how >> when;
      if (when != "drained") {
        in >> type;
        for (std::string word; in >> word;) {
          if (word == "last") {
            last = true;
          } else {
            delay_ms = std::stoi(word);
          }
        }
      }
      const Tripwire::When at = when == "before" ? Tripwire::When::Before
                                : when == "after"  ? Tripwire::When::After
                                                   : Tripwire::When::Drained;
      const auto armed = std::make_shared<std::atomic<bool>>(true);
      const auto sinks = node->tables()->delivery.stream_sinks;
      const auto outlet = node->tables()->delivery.migration_outlet->load();
      // The chunks of the snapshot this node took for the daemon's migration.
      const auto chunks = [&handler, x]() -> uint64_t {
        const auto entry = handler->source().table().get(x);
        if (!entry) return 0;
        std::lock_guard lock(entry->mu);
        if (!entry->snapshot) return 0;
        const auto bytes = entry->snapshot->encode();
        return bytes ? (bytes->size() + lifecycle::kMaxSnapshotChunkSize - 1) / lifecycle::kMaxSnapshotChunkSize : 0;
      };
      for (const uint64_t stream : {mesh::kMigrationStreamLow, mesh::kMigrationStreamHigh}) {
        const auto inner = sinks->get(stream).value_or(nullptr);
        if (!inner) bug("a node without its migration stream sinks");
        sinks->insert_or_assign(stream, std::make_shared<Tripwire>(inner, armed, how == "kill" ? SIGKILL : SIGSTOP, at,
                                                                   static_cast<uint8_t>(type), last,
                                                                   std::chrono::milliseconds(delay_ms), outlet, chunks));
      }
      test::answer("halt ok");
    } else if (command == "outlet") {
      const auto outlet = node->tables()->delivery.migration_outlet->load();
      const auto* queue = dynamic_cast<const mesh::NodeMigrationOutlet*>(outlet.get());
      const mesh::MigrationOutletCounts c = queue ? queue->counts() : mesh::MigrationOutletCounts{};
      test::answer(fmt::format("outlet {} {} {} {}", c.streamed, c.datagrams, c.dropped,
                               queue ? queue->queued_bytes() : 0));
    } else if (command == "session") {
      std::string id;
      in >> id;
      const auto entry = node->tables()->sessions.table->get(std::stoull(id, nullptr, 16));
      if (!entry) {
        test::answer("session none");
      } else {
        const uint64_t now = unix_nanos(Clock::system().wall());
        const uint64_t heard = entry->session->last_receive_ns();
        test::answer(fmt::format("session {:x} {}", entry->session->session_id(),
                                 now > heard ? (now - heard) / 1'000'000 : 0));
      }
    } else if (command == "failure") {
      std::lock_guard lock(mu);
      test::answer(failures == 0 ? std::string("failure none") : "failure " + last_failure);
    } else if (command == "quit") {
      break;
    } else {
      test::answer("unknown " + command);
    }
  }
  if (handler) on_runtime([&] { grivix::remove_migration_handler(*node); });
  node->shutdown();
  rt.shutdown();
  return 0;
}
