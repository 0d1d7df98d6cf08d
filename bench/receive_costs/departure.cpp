// A departure a received handshake causes: a newcomer's first message at the session bound evicts
// the oldest session, and the peer-down hook runs for its peer in the handshake's path. With
// sensing on, the hook ends what the departed node served and the subscriptions of the nodes the
// departure cuts off, and drains the departed peer's own subscriptions.
//
// Each case answers first messages written beforehand (untimed, in `rearm`) over a node's tables
// built without a node (no socket, no tasks), the node's own peer-down hook installed, with a
// bound of 64 sessions: every newcomer evicts one. The tables at their limits belong to other
// nodes, which stay: serving nodes of the received streams (leases upstream and consumed), serving
// nodes of the streams the relay delivers (registrations, downstream subscriptions and their
// pacing states), the node's sensing table (other peers' subscriptions), and the address book
// (other nodes' route candidates).
#include "bench/receive_costs/cost_case.hpp"

#include "src/adapter/qel/behavior/sensing/relay_state.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/route.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qel::bench {
namespace {

using namespace qel::mesh;
using wire::PeerAddr;
using wire::SocketAddr;
using sensing::SensingKey;
using sensing::SensingSubscriber;

constexpr uint64_t kSelf = 0x7777'0000'0000'0002ull;
constexpr uint64_t kNewcomers = 0x1234'5678'9abc'0001ull;
constexpr uint64_t kBound = 64;                          // sessions: every newcomer evicts one
constexpr uint64_t kBoundPeers = 0x5000'0000'0000'0000ull;  // the sessions the newcomers evict
constexpr uint64_t kServing = 0x6000'0000'0000'0000ull;     // serving nodes, which stay
constexpr uint64_t kSubscribers = 0x6100'0000'0000'0000ull;  // downstream subscribers, which stay
constexpr uint64_t kPeerLimit = 512;                          // `sensing_peer_limit`
constexpr uint64_t kSubscriptions = 32 * kPeerLimit;          // 32 peers at their limit
constexpr uint64_t kReceivedStreams = sensing::kMaxReceivedStreams;
const std::array<uint8_t, 32> kPsk{0x42};

void require(bool ok, const char* what) {
  if (!ok) bug("receive costs, departure: {}", what);
}

PeerAddr addr_of(uint64_t i) {
  return PeerAddr::direct(SocketAddr::v4({10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                          static_cast<uint8_t>(i)},
                                         static_cast<uint16_t>(9000 + (i >> 24))));
}

wire::SessionKeys keys_of(uint64_t id) {
  wire::SessionKeys k;
  std::array<uint8_t, 32> b{};
  wire::store_le(b.data(), id);
  for (uint8_t salt = 1; salt <= 3; ++salt) {
    b[8] = salt;
    const wire::SessionKey key{std::span<const uint8_t, 32>(b)};
    if (salt == 1) k.send_key = key;
    if (salt == 2) k.receive_key = key;
    if (salt == 3) k.route_hop_send_key = k.route_hop_receive_key = key;
  }
  k.session_id = id;
  wire::store_le(k.handshake_hash.data(), id);
  return k;
}

sensing::Key32 key32(uint64_t i, uint8_t salt) {
  sensing::Key32 k{};
  wire::store_le(k.data(), i);
  k[31] = salt;
  return k;
}

enum class Filled : uint8_t { Leases, Relay, Subscriptions, AddressBook };

class NewcomerEvicts final : public CostFixture {
 public:
  NewcomerEvicts(Filled filled, uint64_t entries) {
    clock_.set_wall(WallTime(std::chrono::seconds(1'700'000'000)));
    MeshNodeConfig config = console_config(kPsk);
    config.packet_pool_size = 1;
    config.sensing_enabled = true;
    config.max_sessions = kBound;
    config.sensing_peer_limit = kPeerLimit;
    auto cell = std::make_shared<PeerHookCell>();
    auto made = NodeTables::create(config, kSelf, clock_, PeerHookCell::forwarder(cell));
    require(made.ok(), "node tables");
    tables_ = std::move(*made);
    cell->install(make_peer_event_hook(peer_event_hook_state(*tables_)));
    keypair_ = std::make_shared<const wire::StaticKeypair>(wire::generate_static_keypair());
    hs_ = std::make_unique<HandshakeTables>(HandshakeTables::of(*tables_, 1, keypair_));
    tables_->sensing.install_relay(sensing::SensingController{}, kPeerLimit, 3);

    for (uint64_t i = 0; i < kBound; ++i) {
      auto g = install_session(hs_->install, kBoundPeers + i, addr_of(i), 0, keys_of(0xB000'0000 + i),
                               std::array<uint8_t, 32>{0xEE});
      require(g.has_value(), "a session at the bound");
      g->disarm();
    }
    const MonoTime now = clock_.now();
    const Duration hour = Duration::from_secs(3600);
    if (filled == Filled::Leases) {
      tables_->sensing.delivery->with([&](sensing::SensingDeliveryState& s) {
        for (uint64_t i = 0; i < entries; ++i) {
          const SensingKey k{"filler", key32(i, 0xF1), kServing + i};
          (void)sensing::ContinuityRecord::insert_if_vacant(s.upstream, k, Duration::from_secs(1), 3, now);
          (void)sensing::ContinuityRecord::insert_if_vacant(s.consumed, k, Duration::from_secs(1), 3, now);
        }
      });
    }
    if (filled == Filled::Relay) {
      tables_->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
        for (uint64_t i = 0; i < entries; ++i) {
          const SensingKey k{"filler", key32(i, 0xF2), kServing + i};
          const auto out = relay->deliveries.register_subscriber(k, SensingSubscriber::peer(kSubscribers + i / kPeerLimit),
                                                                 Duration::from_secs(1), {}, hour, now);
          require(out.upsert.kind == sensing::UpsertOutcome::Kind::Accepted, "downstream subscription");
        }
        require(relay->deliveries.registrations.size() == entries && relay->deliveries.states.size() == entries,
                "relay tables");
      });
    }
    if (filled == Filled::Subscriptions) {
      tables_->sensing.table->with([&](sensing::SensingTable& t) {
        for (uint64_t i = 0; i < entries; ++i) {
          const SensingKey k{"filler", key32(i, 0xF3), kServing + i};
          const auto out = t.upsert_subscription(k, SensingSubscriber::peer(kSubscribers + i / kPeerLimit),
                                                 Duration::from_secs(1), hour, {}, now);
          require(out.kind == sensing::UpsertOutcome::Kind::Accepted, "subscription");
        }
        require(t.entries().size() == entries, "sensing table");
      });
    }
    if (filled == Filled::AddressBook) {
      for (uint64_t i = 0; i < entries; ++i) {
        tables_->addresses.book->merge_route_candidate(kServing + i, addr_of(0x400000 + i), kSubscribers, 2);
      }
      require(tables_->addresses.book->entry_count() >= entries, "address book");
    }
  }
  void rearm(uint64_t runs) override {
    messages_.clear();
    for (uint64_t i = 0; i < runs; ++i) {
      const uint64_t initiator = kNewcomers + next_ + i;
      auto init =
          wire::NoiseHandshake::initiator(kPsk, keypair_->public_key, wire::handshake_prologue(initiator, kSelf));
      require(init.ok(), "initiator");
      auto m1 = init->write_message(handshake_payload(initiator));
      require(m1.ok(), "first message");
      Message m{handshake_datagram(initiator, kSelf, *m1), {}};
      m.route = *wire::RouteHeader::parse(m.datagram.span());
      messages_.push_back(std::move(m));
    }
    at_ = 0;
  }
  void run(uint64_t) override {
    const Message& m = messages_[at_++];
    const uint64_t n = next_++;
    auto answer = answer_handshake(m.datagram.span().subspan(kHandshakeDatagramOverhead), m.route,
                                   addr_of(0x800000 + n), *hs_);
    require(answer.has_value(), "the node answered no newcomer");
    answer->guard.disarm();
  }

 private:
  struct Message {
    wire::SharedBytes datagram;
    wire::RouteHeader route;
  };
  ManualClock clock_;
  std::shared_ptr<NodeTables> tables_;
  std::shared_ptr<const wire::StaticKeypair> keypair_;
  std::unique_ptr<HandshakeTables> hs_;
  std::vector<Message> messages_;
  size_t at_ = 0;
  uint64_t next_ = 0;
};

template <typename F, typename... Args>
std::function<std::unique_ptr<CostFixture>(uint64_t)> make(Args... args) {
  return [=](uint64_t entries) { return std::make_unique<F>(args..., entries); };
}

const RegisterCost kLeases({"RT handshake: a newcomer evicts (sensing on)", "received-stream leases (serving nodes)",
                            kReceivedStreams, make<NewcomerEvicts>(Filled::Leases)});
const RegisterCost kRelay({"RT handshake: a newcomer evicts (sensing on)",
                           "relay registrations, pacing states (serving nodes)", kSubscriptions,
                           make<NewcomerEvicts>(Filled::Relay)});
const RegisterCost kSubscriptionsCase({"RT handshake: a newcomer evicts (sensing on)", "sensing table (other peers')",
                                       kSubscriptions, make<NewcomerEvicts>(Filled::Subscriptions)});
// Route candidates of other nodes, learnt through a node that stays (as route records leave them;
// the book sets no limit of its own: the route records' 40,000).
const RegisterCost kAddressBook({"RT handshake: a newcomer evicts (sensing on)", "address book (other nodes' routes)",
                                 40'000, make<NewcomerEvicts>(Filled::AddressBook)});
}  // namespace
}  // namespace qel::bench
