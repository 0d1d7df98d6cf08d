// The sensing branches of the receive path (sensing on): interests (0x0C02) and deliveries
// (0x0C03) on one node's own tables, events handed over as the dispatcher would, sends recorded
// and dropped. Each case fills the tables that other senders fill (other peers' subscriptions,
// other streams' delivery state, other nodes' capability entries) and times one packet of one
// sender that names none of them.
#include "bench/receive_costs/cost_case.hpp"
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_deliveries.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_evaluation.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_interests.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace qel::bench {
namespace {

using sensing::SensingSubscriber;
using wire::Duration;

constexpr uint64_t kPeerLimit = 512;            // `sensing_peer_limit`: streams one subscriber holds
constexpr uint64_t kSubscriptions = 32 * kPeerLimit;  // 32 other peers at their limit
constexpr uint64_t kIndexNodes = 16'384;        // other nodes in the capability index (`max_sessions`)
constexpr uint64_t kReceivedStreams = 4'096;    // `kMaxReceivedStreams`
constexpr uint64_t kForwardLog = 16'384;        // interests forwarded within the last 100 ms
constexpr uint64_t kFirstFiller = 0x100000;

[[noreturn]] void fixture_broken(const char* what) {
  fmt::print(stderr, "receive_costs/sensing: fixture broken: {}\n", what);
  std::abort();
}

sensing::Key32 key_of(uint64_t n, uint8_t tag) {
  sensing::Key32 k{};
  k[0] = tag;
  for (size_t b = 0; b < 8; ++b) k[1 + b] = static_cast<uint8_t>(n >> (8 * b));
  return k;
}

wire::PeerAddr addr(uint8_t last) { return wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, last}, 9000)); }

// A node with sensing on, a peer (the sender of the interests) whose entity key it knows, and the
// producer of the stream "temp" (node.producer) as the serving node of relayed interests.
struct SensingNode : CostFixture {
  SensingNode() { (void)node.tables->identity.bindings->bind_first(peer.id(), peer.keys->entity_id()); }

  sensing::SensingInterest interest_at(uint64_t serving, const std::string& name = "temp") const {
    return sensing::SensingInterest{.name = name, .target = sensing::SensingTarget::for_node(serving),
                                    .owner_root = test::kSensingRoot};
  }
  sensing::SensingKey stream_at(uint64_t serving, const std::string& name = "temp") const {
    return sensing::SensingKey{name, sensing::sensing_interest_key(interest_at(serving, name)), serving};
  }
  sensing::SensingMessage kind1(uint64_t serving) const {
    return sensing::interest_message(interest_at(serving), serving, Duration::from_secs(1), Duration::from_secs(20));
  }

  // One 0x0C02 packet of `messages` from the peer.
  void interests(const std::vector<sensing::SensingMessage>& messages) {
    std::vector<wire::SharedBytes> events;
    for (const auto& m : messages) events.push_back(wire::SharedBytes::copy_of(m.encode().value()));
    mesh::receive_sensing_interests(node.ctx, peer.id(), events, node.clock.now());
    node.sent.clear();
  }

  // `n` streams of this node held by other peers, `kPeerLimit` each.
  void fill_subscriptions(uint64_t n, uint64_t serving) {
    for (uint64_t i = 0; i < n; ++i) {
      const sensing::SensingKey k{"filler", key_of(i, 0xF1), serving};
      const auto out = node.subscribe(k, SensingSubscriber::peer(kFirstFiller + i / kPeerLimit), Duration::from_secs(1),
                                      Duration::from_secs(3600));
      if (out.kind != sensing::UpsertOutcome::Kind::Accepted) fixture_broken("a filler subscription was refused");
    }
  }

  test::SensingReceiver node;
  test::SensingProducer peer{0x55};
};

// ---- 0x0C02 ------------------------------------------------------------------------------

// A kind-1 interest refreshing the peer's subscription to a stream this node serves.
struct Kind1Refresh final : SensingNode {
  explicit Kind1Refresh(uint64_t others) {
    fill_subscriptions(others, node.id());
    interests({kind1(node.id())});
    if (!node.tables->sensing.table->subscriber_entry(stream_at(node.id()), SensingSubscriber::peer(peer.id()))) {
      fixture_broken("kind 1 did not subscribe");
    }
  }
  void run(uint64_t) override { interests({kind1(node.id())}); }
};

// A kind-1 interest refreshing the peer's subscription to a stream that `others` other peers hold.
struct Kind1Shared final : SensingNode {
  explicit Kind1Shared(uint64_t others) {
    for (uint64_t i = 0; i < others; ++i) {
      (void)node.subscribe(stream_at(node.id()), SensingSubscriber::peer(kFirstFiller + i), Duration::from_secs(1),
                           Duration::from_secs(3600));
    }
    interests({kind1(node.id())});
  }
  void run(uint64_t) override { interests({kind1(node.id())}); }
};

// One packet: the peer withdraws its subscription (kind 2, no node named) and subscribes again.
struct Kind2Withdraw final : SensingNode {
  explicit Kind2Withdraw(uint64_t others) {
    fill_subscriptions(others, node.id());
    interests({kind1(node.id())});
    auto withdraw = mesh::sensing_withdraw_message(stream_at(node.id()));
    withdraw.notice_node.reset();
    packet = {withdraw, kind1(node.id())};
    const uint64_t before = node.tables->sensing.table->held_by(SensingSubscriber::peer(peer.id()));
    interests({withdraw});
    if (before != 1 || node.tables->sensing.table->held_by(SensingSubscriber::peer(peer.id())) != 0) {
      fixture_broken("kind 2 did not withdraw");
    }
    interests({kind1(node.id())});
  }
  void run(uint64_t) override { interests(packet); }
  std::vector<sensing::SensingMessage> packet;
};

// A kind-1 interest for another node's stream: this node subscribes as a relay and forwards the
// interest, after asking its forward log, which holds `others` interests forwarded within 100 ms.
struct Kind1Forwarded final : SensingNode {
  explicit Kind1Forwarded(uint64_t others) {
    const MonoTime now = node.clock.now();
    for (uint64_t i = 0; i < others; ++i) {
      (void)node.tables->sensing.forward_log->should_forward(kFirstFiller + i, key_of(i, 0xF2), 50'000'000, now);
    }
    interests({kind1(node.producer.id())});
  }
  void run(uint64_t) override { interests({kind1(node.producer.id())}); }
};

// A relay: the capability index holds the serving node "temp" names and `others` nodes that do not
// offer it; the peer's kind-0 interest is relayed (the first one plans it, the rest refresh it).
struct Kind0Relayed final : SensingNode {
  Kind0Relayed(uint64_t others, bool fresh) : fresh_(fresh) {
    node.tables->sensing.install_relay(sensing::SensingController{}, kPeerLimit, 3);
    auto& index = *node.tables->capabilities.index;
    if (!index.apply(entry(node.producer.id(), {"temp", "room=a"}))) fixture_broken("serving entry");
    node.tables->liveness.peers->touch(node.producer.id(), addr(44), 1);
    for (uint64_t i = 0; i < others; ++i) {
      (void)index.apply(entry(kFirstFiller + i, {"rain", "room=b", "kind=t"}));
      (void)node.tables->identity.bindings->bind_first(kFirstFiller + i, identity::EntityId(key_of(i, 0xE1)));
    }
    message = sensing::relay_interest_message(sensing::SensingInterest{.name = "temp", .owner_root = test::kSensingRoot},
                                              peer.id(), Duration::from_secs(1), Duration::from_secs(20));
    interests({message});
    if (node.stats().relay_evaluations.load() != 1) fixture_broken("kind 0 was not evaluated");
    if (fresh_) forget();
  }
  static behavior::CapabilityEntry entry(uint64_t n, std::vector<std::string> tags) {
    behavior::CapabilityEntry e;
    e.node_id = n;
    e.version = 1;
    e.tags = std::move(tags);
    return e;
  }
  // The relay forgets the interest and the peer's registration, so that the next one plans it anew.
  void forget() {
    node.tables->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
      relay->interests.clear();
      (void)relay->deliveries.subscriptions.drain_peer(peer.id(), node.clock.now());
    });
  }
  void run(uint64_t) override {
    interests({message});
    if (fresh_) forget();
  }
  bool fresh_;
  sensing::SensingMessage message;
};

// An announcement indexed while sensing is on: every relayed name passes the evaluation gate, and a
// name not planned in the last 100 ms is planned at once (the announcements come 100 ms apart, so
// every name is). The relay holds `others` relayed interests besides the one of "temp", each of a
// name of its own served by this node (so no plan changes anything).
struct AnnouncementReplan final : SensingNode {
  explicit AnnouncementReplan(uint64_t others) {
    node.tables->sensing.install_relay(sensing::SensingController{}, kPeerLimit, 3);
    node.tables->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
      for (uint64_t i = 0; i <= others; ++i) {
        test::relay_interest(*relay, node.id(), i == 0 ? std::string("temp") : "name" + std::to_string(i));
      }
    });
  }
  void run(uint64_t) override {
    node.clock.advance(std::chrono::milliseconds(100));
    mesh::schedule_sensing_evaluation(node.ctx, node.clock.now());
    node.sent.clear();
  }
};

// ---- 0x0C03 ------------------------------------------------------------------------------

// The producer's stream "temp", which a local subscriber takes, beside `others` streams of other
// nodes: subscriptions of other peers, received deliveries, continuity leases and per-subscriber
// pacing states, each table filled to `others` (the received-stream maps to their own bound).
struct Deliveries : SensingNode {
  explicit Deliveries(uint64_t others) {
    (void)node.subscribe(node.producer.key(), SensingSubscriber::local(), Duration::from_secs(1), Duration::from_secs(3600));
    fill_subscriptions(others, kFirstFiller);
    const MonoTime now = node.clock.now();
    node.tables->sensing.delivery->with([&](sensing::SensingDeliveryState& s) {
      for (uint64_t i = 0; i < others; ++i) {
        const sensing::SensingKey k{"filler", key_of(i, 0xF1), kFirstFiller + i % 64};
        s.subscriber_states.emplace(sensing::StreamSubscriber{k, SensingSubscriber::peer(kFirstFiller + i / kPeerLimit)},
                                    sensing::SubscriberDeliveryState::fresh(now));
        if (i + 1 >= kReceivedStreams) continue;
        sensing::SensingDelivery d;
        d.name = k.name;
        d.interest_key = k.interest_key;
        d.node = k.node;
        s.latest.emplace(k, d);
        s.producers.emplace(k.node, std::pair<uint64_t, uint64_t>{1, 0});
        (void)sensing::ContinuityRecord::insert_if_vacant(s.upstream, k, Duration::from_secs(1), 3, now);
        (void)sensing::ContinuityRecord::insert_if_vacant(s.consumed, k, Duration::from_secs(1), 3, now);
      }
    });
  }

  void rearm(uint64_t runs) override {
    queued.clear();
    for (uint64_t k = 0; k < runs; ++k) queued.push_back(sensing::sensing_record_encode(next(seq++)).value());
  }
  virtual sensing::SensingDelivery next(uint64_t seq) = 0;

  void deliver_next() {
    mesh::receive_sensing_deliveries(node.ctx, node.producer.id(), mesh::kPacedDeliveryStream,
                                     std::vector<wire::SharedBytes>{wire::SharedBytes::copy_of(queued.front())});
    queued.pop_front();
    node.sent.clear();
  }

  uint64_t seq = 0;
  std::deque<std::vector<uint8_t>> queued;  // signed ahead, untimed
};

// A reading of the subscribed stream.
struct Reading final : Deliveries {
  using Deliveries::Deliveries;
  sensing::SensingDelivery next(uint64_t s) override { return node.producer.sign(node.producer.reading("temp", s)); }
  void run(uint64_t) override { deliver_next(); }
};

// A reading whose revision is above the last one seen from its producer (as after every announce
// of the producer): the producer's floors are cleared and its streams ended.
struct RevisionMoved final : Deliveries {
  using Deliveries::Deliveries;
  sensing::SensingDelivery next(uint64_t s) override {
    sensing::UnsignedDelivery d = node.producer.reading("temp", s);
    d.revision = s + 1;
    return node.producer.sign(std::move(d));
  }
  void run(uint64_t) override { deliver_next(); }
};

// A peer subscribes to the producer's stream; a registration of the producer raises the stream's
// floor above it, which leaves the stream without subscribers: it is forgotten and withdrawn.
struct RegistrationClears final : Deliveries {
  explicit RegistrationClears(uint64_t others) : Deliveries(others) {
    node.tables->sensing.table->with([&](sensing::SensingTable& t) { (void)t.remove_key(node.producer.key()); });
  }
  sensing::SensingDelivery next(uint64_t s) override {
    return node.producer.sign(node.producer.registration("temp", s, Duration::from_secs(2)));
  }
  void run(uint64_t) override {
    (void)node.subscribe(node.producer.key(), SensingSubscriber::peer(peer.id()), Duration::from_secs(1));
    deliver_next();
  }
};

template <typename F>
CostCase sensing_case(std::string branch, std::string table, uint64_t limit, F make) {
  return CostCase{.branch = std::move(branch),
                  .table = std::move(table),
                  .limit = limit,
                  .make = [make](uint64_t n) -> std::unique_ptr<CostFixture> { return make(n); }};
}

const RegisterCost kKind1Refresh{sensing_case("0x0C02 kind 1 interest (served here)", "sensing subscriptions",
                                              kSubscriptions, [](uint64_t n) { return std::make_unique<Kind1Refresh>(n); })};
const RegisterCost kKind1Shared{sensing_case("0x0C02 kind 1 interest (shared stream)", "subscribers of the stream",
                                             16'384, [](uint64_t n) { return std::make_unique<Kind1Shared>(n); })};
const RegisterCost kKind1Forwarded{sensing_case("0x0C02 kind 1 interest (forwarded)", "interest forward log",
                                                kForwardLog,
                                                [](uint64_t n) { return std::make_unique<Kind1Forwarded>(n); })};
const RegisterCost kKind2{sensing_case("0x0C02 kind 2 withdraw + kind 1", "sensing subscriptions", kSubscriptions,
                                       [](uint64_t n) { return std::make_unique<Kind2Withdraw>(n); })};
const RegisterCost kKind0Refresh{sensing_case("0x0C02 kind 0 relayed (refresh)", "capability index (nodes)",
                                              kIndexNodes,
                                              [](uint64_t n) { return std::make_unique<Kind0Relayed>(n, false); })};
const RegisterCost kKind0Fresh{sensing_case("0x0C02 kind 0 relayed (new)", "capability index (nodes)", kIndexNodes,
                                            [](uint64_t n) { return std::make_unique<Kind0Relayed>(n, true); })};
const RegisterCost kReplan{sensing_case("0x0C00 announcement, relay re-plan", "relayed interests", kSubscriptions,
                                         [](uint64_t n) { return std::make_unique<AnnouncementReplan>(n); })};
const RegisterCost kReading{sensing_case("0x0C03 reading", "subscriptions, delivery state", kSubscriptions,
                                         [](uint64_t n) { return std::make_unique<Reading>(n); })};
const RegisterCost kRevision{sensing_case("0x0C03 reading, revision moved", "subscriptions, delivery state",
                                          kSubscriptions, [](uint64_t n) { return std::make_unique<RevisionMoved>(n); })};
const RegisterCost kRegistration{sensing_case("0x0C03 registration clearing a stream",
                                              "subscriptions, delivery state", kSubscriptions,
                                              [](uint64_t n) { return std::make_unique<RegistrationClears>(n); })};

}  // namespace
}  // namespace qel::bench
