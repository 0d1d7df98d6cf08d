// The replication service as the node's inbound 0x0E00 handler, through its public entry points:
// events go through the node's replication delivery into the service, which hands each decoded
// message to its channel's runtime. Two channels are open on a node with sessions to two peers:
// one this node leads, holding events, which serves sync requests (its token bucket, budgets and
// refusals), and one that follows peer 1, which applies sync responses, refusals and heartbeats.
// The node's clock stands still, so no tick elects or heartbeats in between.
//
// Input, repeated to its end (at most 32 steps):
//   u8 op   bit 0: the channel (led, followed); bits 1-2: the sender (peer 1, peer 2, node 3
//           without a session, 0); bit 3: bytes 3-34 become the chosen channel's id; bit 4: an
//           answer (response or refusal) that decodes answers a request of the channel's own, as
//           if it had sent one to the sender with that id (a channel takes no unasked answer);
//           bit 5: the led channel's byte budget becomes a small full bucket first (`kSmallBucket`
//           bytes), which a request or two empty: the clock stands still, so nothing refills it
//           and the next request is refused as throttled
//   piece   the event
// After every input the runtime settles (every queued message worked off).
//
// Checked: nothing crashes; the led channel's file never changes while it leads (serving only
// reads); the followed channel's file holds consecutive events that all pass their checksums
// and it never takes events from anyone but its leader.
#include "fuzz/support/session_fixture.hpp"
#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/worker_settle.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/redex/causal_tag_node.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"
#include "src/adapter/qel/redex/replication_service.hpp"
#include "src/adapter/qel/redex/token_bucket.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/test_keys.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::redex;

constexpr uint64_t kLeaderPeer = 0x7001;
constexpr uint64_t kOtherPeer = 0x7002;
constexpr uint64_t kNoSession = 0x7003;
constexpr uint64_t kLedEvents = 40;
// Less than the led file holds (about 5.5 KB): a whole-file batch is served only from the full
// bucket, and empties it.
constexpr double kSmallBucket = 2048;

wire::ChannelName replicated_name(const char* text) { return *wire::validate_channel_name(text); }

struct ReplicatingNode {
  ManualClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 2, &clock}};
  std::shared_ptr<mesh::MeshNode> node;
  std::shared_ptr<ReplicationService> service;
  mesh::DeliveryRefs refs;
  const wire::ChannelName led_name = replicated_name("fuzz/led");
  const wire::ChannelName followed_name = replicated_name("fuzz/followed");
  const wire::ChannelId led_id = wire::channel_id_for(led_name);
  const wire::ChannelId followed_id = wire::channel_id_for(followed_name);
  std::shared_ptr<RedexFile> led_file;
  std::shared_ptr<RedexFile> followed_file;
  std::shared_ptr<ReplicationChannel> led;
  std::shared_ptr<ReplicationChannel> followed;
  // The led file's events, made once: shared buffers, never written after.
  const std::vector<wire::SharedBytes> led_events = [] {
    std::vector<wire::SharedBytes> batch;
    for (uint64_t i = 0; i < kLedEvents; ++i) {
      batch.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(1 + i * 7, static_cast<uint8_t>('a' + i % 26))));
    }
    return batch;
  }();

  ReplicatingNode() {
    mesh::MeshNodeConfig config = mesh::console_config(std::array<uint8_t, 32>{3});
    config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
    auto made = rt.block_on(mesh::MeshNode::create(
        identity::EntityKeypair::from_signing_key(testing::key_of(0x61)), std::move(config)));
    if (!made) __builtin_trap();
    node = std::move(*made);
    // The peers' sessions point at this node's own socket, which nothing reads: sends go nowhere.
    const wire::PeerAddr nowhere = wire::PeerAddr::direct(node->transport()->local_addr());
    (void)fuzzing::install_session(*node->tables(), kLeaderPeer, nowhere, 0x7101, clock);
    (void)fuzzing::install_session(*node->tables(), kOtherPeer, nowhere, 0x7102, clock);
    service = std::make_shared<ReplicationService>(node, std::make_shared<HeldCapabilities>());
    service->install();
    refs = mesh::DeliveryRefs::of(*node->tables());
  }

  ReplicationConfig config() const {
    ReplicationConfig c;
    c.placement = PlacementStrategy::pinned_to({node->node_id(), kLeaderPeer, kOtherPeer});
    c.heartbeat_ms = 1000;
    c.replication_budget_fraction = 1.0f;
    return c;
  }

  // Both channels afresh: the led one with its events and led by this node, the followed one
  // empty and following peer 1.
  void open() {
    led_file = RedexFile::create_memory(led_name, {}, clock);
    if (!led_file->append_persistent_batch(0, led_events).ok()) __builtin_trap();
    followed_file = RedexFile::create_memory(followed_name, {}, clock);
    rt.block_on([this]() -> asio::awaitable<void> {
      led = service->open(led_file, config());
      followed = service->open(followed_file, config());
      for (const auto& c : {led, followed}) {
        if ((co_await c->start()).kind != StepResult::Kind::Transitioned) __builtin_trap();
      }
      const auto& coordinator = led->runtime()->coordinator();
      if ((co_await coordinator->step(ReplicationRole::Candidate, role_event::kLeaderLost)).kind !=
              StepResult::Kind::Transitioned ||
          (co_await coordinator->step(ReplicationRole::Leader, role_event::kElected)).kind !=
              StepResult::Kind::Transitioned) {
        __builtin_trap();
      }
      followed->set_leader(kLeaderPeer);
    }());
  }

  void close() {
    service->close(led_id);
    service->close(followed_id);
    settle();
    led.reset();
    followed.reset();
  }

  void settle() { fuzzing::settle(rt); }

  void check() const {
    // A heartbeat of a better leader may make it step down and follow; while it leads, it only reads.
    if (led->role() == ReplicationRole::Leader && led_file->next_seq() != kLedEvents) __builtin_trap();
    const auto events = followed_file->read_range(0, UINT64_MAX);
    for (size_t i = 0; i < events.size(); ++i) {
      if (!events[i].entry().matches(events[i].payload.span())) __builtin_trap();
      if (i > 0 && events[i].entry().seq != events[i - 1].entry().seq + 1) __builtin_trap();
    }
  }
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static ReplicatingNode* shared = new ReplicatingNode();
  ReplicatingNode& n = *shared;
  n.open();
  fuzzing::FuzzInput in(data, size);
  // The step's event is built here, made large enough for any piece once.
  static std::vector<uint8_t>* scratch = [] {
    auto* v = new std::vector<uint8_t>();
    v->reserve(UINT16_MAX + 1);
    return v;
  }();
  for (int step = 0; step < 32 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const auto piece = in.piece();
    std::vector<uint8_t>& event = *scratch;
    event.assign(piece.begin(), piece.end());
    const wire::ChannelId& channel = (op & 1) ? n.followed_id : n.led_id;
    if ((op & 8) && event.size() >= 35) std::copy(channel.bytes().begin(), channel.bytes().end(), event.begin() + 3);
    static constexpr uint64_t kSenders[] = {kLeaderPeer, kOtherPeer, kNoSession, 0};
    const uint64_t sender = kSenders[(op >> 1) & 3];
    if (op & 16) {
      if (const auto decoded = parse_replication_event(event)) {
        const auto& target = (op & 1) ? n.followed : n.led;
        std::visit(
            [&](const auto& m) {
              using M = std::decay_t<decltype(m)>;
              if constexpr (std::is_same_v<M, SyncResponse> || std::is_same_v<M, SyncRefusal>) {
                target->runtime()->pending().insert(sender, m.request_id, n.clock.now());
              }
            },
            *decoded);
      }
    }
    if (op & 32) n.led->runtime()->set_bucket(TokenBucket::with_capacity(kSmallBucket, n.clock.now()));
    const uint64_t before = n.followed_file->next_seq();
    const wire::SharedBytes delivered = wire::SharedBytes::copy_of(event);
    mesh::deliver_replication(std::span(&delivered, 1), sender, n.refs);
    n.settle();
    if (sender != kLeaderPeer && n.followed_file->next_seq() != before) __builtin_trap();
    n.check();
  }
  n.close();
  fuzzing::settle_input_end(n.rt);
  return 0;
}
