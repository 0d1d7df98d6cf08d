// Arbitrary events from a few peers through the node's request servers: channel membership
// (subprotocol 0x0A00) and subnet admission (0x0A02), over one node's tables on a manual clock.
// Some peers hold sessions, one has proven its key; for some inputs a channel registry is
// installed (an open channel, a token-only prefix, an origin-scoped prefix, a queue-group-free
// channel) with token settings.
//
// Input: a setup byte (registry and token settings, unconfigured policy), then up to 64 steps. A
// step's first byte picks the server (or lets time pass) and the sender; the event is a piece.
//
// Nothing may crash; the reject cache and the limiter stay within their bounds; the admission
// permit is never over-returned; a malformed membership event gets no Ack; every Subscribe and
// Unsubscribe that decodes gets exactly one Ack, but for an admitted Subscribe of a peer without a
// session, which gets none; such a peer never holds a channel.
//
// The node's tables are built once per setup and kept; every input runs over new servers whose
// written tables are new (see `Servers`), so an input sees what a new node would.
#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/worker_settle.hpp"
#include "src/adapter/qel/mesh/servers/admission_server.hpp"
#include "src/adapter/qel/mesh/servers/membership_context.hpp"
#include "src/adapter/qel/mesh/servers/membership_server.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/subnet/fixtures.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kSelf = 0x5E1F;
constexpr std::array<uint64_t, 4> kPeers = {0x1001, 0x1002, 0x1003, 0x1004};

qel::runtime::Runtime& task_runtime() {
  static qel::runtime::Runtime rt(qel::runtime::RuntimeOptions{.workers = 1});
  return rt;
}

asio::awaitable<bool> finished(const qel::runtime::JoinHandle<void>& task) {
  auto joined = co_await task.join();
  co_return joined.ok();
}

class CountingAcks final : public MembershipReplies {
 public:
  void send_ack(uint64_t, uint64_t, bool accepted, std::optional<wire::MembershipRejectReason> reason) override {
    if (accepted == reason.has_value()) __builtin_trap();
    acks.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> acks{0};
};

class NullAdmissionReplies final : public AdmissionReplies {
 public:
  asio::awaitable<bool> send(uint64_t, std::vector<uint8_t>) override { co_return true; }
};

// A node's tables for one setup, kept across inputs. Nothing the servers write lives in them: each
// input runs over fresh servers (`Servers`) whose written tables are new.
struct ServersNode {
  explicit ServersNode(uint8_t setup) : setup(setup) {
    auto config = console_config(std::array<uint8_t, 32>{7});
    config.unconfigured_channel_policy = static_cast<uint8_t>((setup >> 1) % 3);
    config.max_channels_per_peer = 4;
    config.packet_pool_size = 1;
    tables = NodeTables::create(std::move(config), kSelf, clock).value();
    for (size_t i = 0; i + 1 < kPeers.size(); ++i) {
      subnet::testing::install_session(*tables->sessions.table, kPeers[i], 0x5E55 + i);
    }
    (void)tables->identity.bindings->bind_proven(kPeers[0], identity::EntityId(testing::key_of(1).public_key()), 0x5E55);
    if (setup & 1) {
      channel::ChannelConfig open;
      open.visibility = channel::ChannelVisibility::Global;
      tables->channels.configs->set("open", open);
      channel::ChannelConfig tokens = open;
      tokens.token_issuers.push_back(testing::key_of(2).public_key());
      tables->channels.configs->set("tok.", tokens);
      channel::ChannelConfig scoped = open;
      scoped.origin_scoped = true;
      tables->channels.configs->set("mail", scoped);
      channel::ChannelConfig no_groups = open;
      no_groups.queue_group_policy = 1;
      tables->channels.configs->set("work", no_groups);
    }
  }

  // The channel auth state of this setup, new (the membership server raises its unconfigured
  // flag).
  std::shared_ptr<channel::ChannelAuthState> fresh_auth() const {
    auto auth = std::make_shared<channel::ChannelAuthState>();
    if (setup & 1) {
      auth->mark_registry_installed();
      if (setup & 8) auth->install_tokens(std::make_shared<channel::TokenSettings>(channel::TokenSettings{nullptr, 5}));
    }
    return auth;
  }

  const uint8_t setup;
  ManualClock clock;
  std::shared_ptr<NodeTables> tables;
};

// The membership and admission servers over a node's tables as a new node has them: what they
// write (the channel guard, roster, accepted chains and auth state; the request tables; the
// subnet tables admission writes, with a new admission rate limiter) is new, the rest (sessions,
// bindings, channel configurations, capabilities) is the node's. The node has no subnet
// authority, so no admission is granted and no binding is made (checked after every input).
struct Servers {
  explicit Servers(ServersNode& node) {
    const NodeTables& t = *node.tables;
    node.clock.set_wall(WallTime(std::chrono::seconds(1'700'000'000)));
    requests = RequestTables::create();
    channel::ChannelTables channels{
        .guard = std::make_shared<channel::ChannelGuard>(),
        .roster = std::make_shared<channel::ChannelRoster>(),
        .configs = t.channels.configs,
        .accepted_chains = std::make_shared<channel::AcceptedChainTable>(),
        .auth = node.fresh_auth(),
    };
    membership = MembershipContext::of(t, acks);
    membership.channels = channels;
    membership.requests = requests;
    auto limiter = make_admission_rate_limiter(t.config.admission_rate_capacity, t.config.admission_rate_burst,
                                               t.config.admission_rate_refill);
    if (!limiter) __builtin_trap();
    subnet::SubnetTables subnets = t.subnets;
    subnets.floors = std::make_shared<subnet::SubnetFloors>();
    subnets.second_floors = std::make_shared<subnet::SubnetFloors>();
    subnets.gateway_memberships = std::make_shared<subnet::GatewayMembershipTable>();
    subnets.admission_challenges =
        std::make_shared<identity::PendingChallenges>(identity::ChallengePurpose::SubnetAdmission);
    subnets.admitted = std::make_shared<subnet::AdmittedTable>(1);
    subnets.admission_rate_limiter = std::move(*limiter);
    admission = AdmissionServer::create(t, requests, std::move(subnets), identity::EntityId(testing::key_of(3).public_key()),
                                        std::make_shared<std::atomic<uint32_t>>(1),
                                        std::make_shared<NullAdmissionReplies>());
  }

  std::shared_ptr<CountingAcks> acks = std::make_shared<CountingAcks>();
  RequestTables requests;
  MembershipContext membership;
  std::shared_ptr<AdmissionServer> admission;
};

ServersNode& servers_node(uint8_t setup) {
  // One node per setup that changes its tables: registry (bit 0), policy ((setup >> 1) % 3),
  // tokens (bit 3, with a registry).
  static std::array<ServersNode*, 12> nodes{};
  const size_t slot = (setup & 1) + 2 * ((setup >> 1) % 3) + 6 * ((setup >> 3) & 1);
  if (nodes[slot] == nullptr) nodes[slot] = new ServersNode(setup);
  return *nodes[slot];
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  qel::runtime::Runtime& rt = task_runtime();  // admission tasks spawn on it
  fuzzing::FuzzInput in(data, size);
  ServersNode& node = servers_node(in.u8());
  Servers servers(node);
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const uint64_t sender = kPeers[(op >> 2) % kPeers.size()];
    switch (op % 4) {
      case 0:
      case 1: {
        const auto event = in.piece();
        const auto decoded = wire::MembershipMessage::decode_view(event);
        const uint64_t before = servers.acks->acks.load();
        handle_membership_event(servers.membership, sender, event);
        const uint64_t sent = servers.acks->acks.load() - before;
        const bool request = decoded && decoded->tag != wire::MembershipView::Tag::Ack;
        const bool undone = decoded && decoded->tag == wire::MembershipView::Tag::Subscribe &&
                            !node.tables->sessions.table->with_read(sender, [](const SessionTableEntry&) {});
        if (sent != (request ? 1u : 0u) && !(undone && sent == 0)) __builtin_trap();
        if (undone && servers.membership.channels.roster->has_peer(sender)) __builtin_trap();
        break;
      }
      case 2: {
        const auto event = in.piece();
        auto result = servers.admission->handle_event(sender, event);
        if (result.task.has_value() != (result.outcome == subnet::AdmissionDispatch::Spawned)) __builtin_trap();
        if (result.task && !rt.block_on(finished(*result.task))) __builtin_trap();
        break;
      }
      default: node.clock.advance(std::chrono::milliseconds(in.le<uint16_t>()) * 16); break;
    }
    if (servers.requests.reject_cache->size() > kMembershipRejectCacheCapacity) __builtin_trap();
    if (servers.requests.limiter->size() > kMaxMembershipLimiterPeers) __builtin_trap();
    if (servers.requests.admission_permits->available() != 1) __builtin_trap();
  }
  // What the next input shares stayed as it was: only the proven peer is bound.
  for (size_t i = 1; i < kPeers.size(); ++i) {
    if (node.tables->identity.bindings->entity_of(kPeers[i])) __builtin_trap();
  }
  // The admission tasks' frames go on the worker: gone before the input ends.
  fuzzing::settle_input_end(rt);
  return 0;
}
