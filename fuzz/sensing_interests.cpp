// The 0x0C02 branch of the dispatcher: sensing interests from two peers (one with a bound entity
// key, one without) into a serving node that also relays (sensing on, an epoch, a sensing root,
// a relay state, an announcement of its own offering the stream) and belongs to an organisation
// (an installed authority and a revocation directory holding a floor for the peer), over the
// node's own tables on a manual clock. Events are arbitrary bytes or valid interests (kinds 0, 1,
// 2 and 4, the kind-4 one carrying the peer's certificate from that organisation) with bytes
// flipped.
//
// Input: up to 64 steps. A step's first byte picks what is sent (bits 0-1: raw bytes, a kind-1
// interest, a kind-2 withdrawal, a kind-4 interest or, with bit 3, a kind-0 interest), the sender
// (bit 2) and how far the clock moves first (bits 4-7, in 100 ms); then a piece: the raw event, or
// pairs of (offset, xor mask) applied to the valid message; for a kind-4 interest an odd last byte
// picks its certificate (the peer's valid one, one below its floor, an expired one, or another
// organisation's audience).
//
// Nothing may crash; the window never holds more than 1024 active entries; every subscription's
// lease is at most the node's longest interval, in the node's table and the relay's; both tables'
// index counts match their entries. The node's tables live across inputs; each input starts from
// fresh sensing tables and rate limiter, no sends recorded, and the wall clock back at the
// certificate's time (made so when the previous input ends).
#include "fuzz/support/at_input_end.hpp"
#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/sensing_tables_reset.hpp"
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/behavior/sensing/org_audience.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_interests.hpp"
#include "tests/support/sensing_receiver.hpp"
#include "tests/support/test_keys.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;
using wire::Duration;

constexpr uint64_t kPeer = 0x1001;
constexpr uint64_t kStranger = 0x1002;
const sensing::Key32 kRoot = test::kSensingRoot;
constexpr uint64_t kNow = 1'800'000'000;
constexpr uint8_t kOrgKey = 6;
const identity::OrgId kOrg = testing::key_of(kOrgKey).public_key();

identity::OrgCert member_cert(const identity::EntityId& subject, uint32_t generation, uint64_t not_after = kNow + 3600) {
  identity::OrgCert cert;
  cert.subject = subject;
  cert.not_before = kNow - 3600;
  cert.not_after = not_after;
  cert.generation = generation;
  cert.sign(testing::key_of(kOrgKey));
  return cert;
}

struct SensingNode {
  SensingNode() {
    (void)tables->identity.bindings->bind_first(kPeer, peer);
    // This node belongs to the organisation; the peer's generation 3 is revoked, its 4 is not.
    tables->authority.installed_authority->store(std::make_shared<const identity::NodeAuthority>(
        "/tmp/qel-fuzz-sensing-org", identity::NodeAuthorityConfig{1, kOrg, member_cert(keys->entity_id(), 4), 0},
        identity::AudienceKey{}, nullptr));
    tables->authority.installed_store->store(std::make_shared<identity::RevocationCore>(
        "/tmp/qel-fuzz-sensing-org-revocation.json", identity::StoreKey::identity(91, 1),
        identity::FloorMap{{identity::FloorKey{kOrg, peer}, 4}}));
    behavior::CapabilityEntry own;
    own.node_id = keys->node_id();
    own.version = 1;
    own.tags = {"temp"};
    (void)tables->capabilities.index->apply(std::move(own));
  }

  sensing::SensingInterest interest() const {
    return sensing::SensingInterest{.name = "temp", .target = sensing::SensingTarget::for_node(keys->node_id()),
                                    .owner_root = kRoot};
  }

  // `variant` (kind 4 only): 0 the peer's valid certificate, 1 one below the peer's floor, 2 an
  // expired one, 3 the interest scoped to another organisation's audience.
  const std::vector<uint8_t>& valid(uint8_t kind, uint8_t variant = 0) const {
    return kind == 3 ? valid_[3 + variant % 4] : valid_[kind % 3];
  }

  // The valid messages, encoded (and the certificates signed) once: they depend on nothing an
  // input chooses.
  std::vector<uint8_t> make_valid(uint8_t kind, uint8_t variant) const {
    const auto c = Duration::from_secs(1);
    const auto d = Duration::from_secs(60);
    switch (kind) {
      case 0: {
        const sensing::SensingInterest relayed{.name = "temp", .owner_root = kRoot};
        return relay_interest_message(relayed, kPeer, c, d).encode().value();
      }
      case 1: return interest_message(interest(), keys->node_id(), c, d).encode().value();
      case 2: {
        sensing::SensingMessage m;
        m.kind = 2;
        m.interest_key = sensing::sensing_interest_key(interest());
        m.notice_node = keys->node_id();
        return m.encode().value();
      }
      default: {
        sensing::SensingInterest scoped = interest();
        scoped.owner_root = sensing::org_audience_key_for(variant == 3 ? testing::key_of(9).public_key() : kOrg);
        const identity::OrgCert cert = variant == 1   ? member_cert(peer, 3)
                                       : variant == 2 ? member_cert(peer, 4, kNow - 1800)
                                                      : member_cert(peer, 4);
        return org_interest_message(scoped, keys->node_id(), c, d, cert.encode()).encode().value();
      }
    }
  }

  // Fresh sensing tables (with the relay installed) and rate limiter, no sends recorded; the wall
  // clock back at the certificates' time.
  void reset() {
    receiver.sent.clear();
    receiver.ctx.sensing = fuzzing::fresh_sensing_tables(*tables);
    receiver.ctx.sensing.install_relay(sensing::SensingController{}, 16, 3);
    receiver.ctx.limiter = std::make_shared<MembershipRateLimiter>();
    clock.set_wall(WallTime{} + std::chrono::seconds(kNow));
  }

  void check() const {
    const sensing::SensingTables& s = ctx.sensing;
    if (s.window->with([](const sensing::SensingWindow& w) { return w.active(); }) > sensing::SensingWindow::kMaxActive)
      __builtin_trap();
    s.relay->with([](const std::optional<sensing::RelayState>& relay) { check_table(relay->deliveries.subscriptions); });
    s.table->with([](const sensing::SensingTable& t) { check_table(t); });
  }

  static void check_table(const sensing::SensingTable& t) {
    std::map<std::array<uint8_t, 9>, uint64_t> held;
    for (const auto& [key, entry] : t.entries()) {
      for (const auto& [who, sub] : entry.subscribers) {
        if (sub.ttl > Duration::from_secs(30)) __builtin_trap();
        ++held[who.key_bytes()];
      }
    }
    if (held.size() != t.index().size()) __builtin_trap();
    for (const auto& [who, n] : t.index()) {
      if (held[who.key_bytes()] != n) __builtin_trap();
    }
  }

  // The serving node's sensing side (sensing on, an epoch, the sensing root), sends recorded.
  test::SensingReceiver receiver{[](MeshNodeConfig& c) { c.sensing_delivery_limit = 5; }};
  ManualClock& clock = receiver.clock;
  const std::shared_ptr<const identity::EntityKeypair>& keys = receiver.keys;
  const std::shared_ptr<test::SensingNodeTables>& tables = receiver.tables;
  const SensingContext& ctx = receiver.ctx;
  const identity::EntityId peer{testing::key_of(1).public_key()};
  // Kinds 0, 1, 2, then kind 4 in its four variants.
  const std::array<std::vector<uint8_t>, 7> valid_ = {make_valid(0, 0), make_valid(1, 0), make_valid(2, 0),
                                                      make_valid(3, 0), make_valid(3, 1), make_valid(3, 2),
                                                      make_valid(3, 3)};
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::fuzzing::FuzzInput in(data, size);
  static SensingNode* shared = [] {
    auto* n = new SensingNode();
    n->reset();
    return n;
  }();
  SensingNode& node = *shared;
  const fuzzing::AtInputEnd ready{[&] { node.reset(); }};
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const auto piece = in.piece();
    node.clock.advance(std::chrono::milliseconds(100) * (op >> 4));
    std::vector<uint8_t> event;
    if ((op & 3) == 0) {
      event.assign(piece.begin(), piece.end());
    } else {
      // An odd piece's last byte picks the kind-4 certificate (see `valid`).
      const uint8_t variant = piece.size() % 2 ? piece.back() % 4 : 0;
      event = node.valid((op & 3) == 3 && (op & 8) ? 0 : op & 3, variant);
      for (size_t i = 0; i + 1 < piece.size(); i += 2) {
        if (!event.empty()) event[piece[i] % event.size()] ^= piece[i + 1];
      }
    }
    const std::vector<wire::SharedBytes> events = {wire::SharedBytes::copy_of(event)};
    receive_sensing_interests(node.ctx, (op & 4) ? kStranger : kPeer, events, node.clock.now());
    node.check();
  }
  return 0;
}
