/*
 * Two constructors fill the same members. The default one builds fresh session, identity, routing,
 * request and subnet tables from the config. The OverNode one takes the servers and addresses from
 * a NodeTables, so that sessions installed by give_session land in the node's own tables. Both
 * then wrap the tables in `ctx` together with the recording replies and scripted capabilities, and
 * set the wall clock to kNowSecs. The helpers build on one another: establish installs a session
 * and binds a proven key, subscribe encodes a message and passes it to send, and ack collects the
 * reply.
 */
#pragma once
// The groups the membership, identity and admission servers take, built empty from an option
// record, with a membership context over them, for the membership decision and server tests: Acks
// are recorded, peer tags are set by the test, peers get sessions and proven keys, and channel
// configs are registered. Built over a whole node's tables instead (`OverNode`) for a test that
// also runs the node's own peer hooks over them.

#include "src/adapter/qel/behavior/capability_filter.hpp"
#include "src/adapter/qel/channel/permission_token.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/servers/membership_context.hpp"
#include "src/adapter/qel/mesh/servers/membership_decision.hpp"
#include "src/adapter/qel/mesh/servers/membership_server.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/servers/server_tables.hpp"
#include "tests/mesh/area_groups.hpp"
#include "tests/support/session_install.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::mesh::test {

using wire::MembershipRejectReason;

struct RecordedAck {
  uint64_t peer = 0;
  uint64_t request_id = 0;
  bool accepted = false;
  std::optional<MembershipRejectReason> reason;
  friend bool operator==(const RecordedAck&, const RecordedAck&) = default;
};

class RecordingReplies final : public MembershipReplies {
 public:
  void send_ack(uint64_t peer, uint64_t request_id, bool accepted,
                std::optional<MembershipRejectReason> reason) override {
    std::lock_guard lock(mu_);
    // Each Ack is stored under the lock, so take() can hand back a batch of acks and leave an
    // empty list behind.
    acks_.push_back(RecordedAck{peer, request_id, accepted, reason});
  }
  std::vector<RecordedAck> take() {
    std::lock_guard lock(mu_);
    return std::exchange(acks_, {});
  }

 private:
  std::mutex mu_;
  std::vector<RecordedAck> acks_;
};

class ScriptedCapabilities final : public SubscriberCapabilities {
 public:
  // `builds` counts every uncached build, so a test can check how often tags were rebuilt; a peer
  // with no scripted tags gets an empty set.
  behavior::TagSet build_uncached(uint64_t peer) const override {
    std::lock_guard lock(mu_);
    ++builds;
    auto it = tags.find(peer);
    return it == tags.end() ? behavior::TagSet{} : it->second;
  }
  bool matches(const channel::CapabilityFilter& filter, const behavior::TagSet& set) const override {
    return behavior::capability_filter_matches(filter, set);
  }
  void set_tags(uint64_t peer, const std::vector<std::string>& texts) {
    behavior::TagSet set;
    // Each text is dereferenced after Tag::parse, so every text a test passes must be a valid tag.
    for (const auto& t : texts) set.insert(*behavior::Tag::parse(t));
    std::lock_guard lock(mu_);
    tags[peer] = std::move(set);
  }

  mutable int builds = 0;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, behavior::TagSet> tags;
};

// A peer with an entity key and the node id it derives.
struct Peer {
  wire::Ed25519SigningKey key;
  identity::EntityId entity;
  uint64_t id;

  // The node id is derived from the entity of the seeded key, so the same seed always gives the
  // same Peer.
  explicit Peer(uint8_t seed)
      : key(::qel::testing::key_of(seed)), entity(key.public_key()), id(identity::derive_node_id(entity)) {}
};

// The name must pass validation, because value() is taken without a check.
inline wire::ChannelName channel_name(std::string_view n) { return wire::validate_channel_name(n).value(); }

struct MembershipFixture {
  using Configure = std::function<void(MeshNodeConfig&)>;

  // The wall clock is set only after `servers`, `addresses` and `ctx` are built, and that time is
  // what token_for's validity window rests on.
  explicit MembershipFixture(const Configure& configure = {}) : config(configured(configure)) {
    servers = ServerTables{
        .clock = &clock,
        .sessions = SessionTables::create(),
        .identity = identity::IdentityTables::create(),
        .org_routing = org_routing_tables(config, clock),
        .requests = RequestTables::create(),
        .subnets = subnet_tables(config),
        .settings = MembershipSettings::of(config, derive(config)),
    };
    addresses = address_tables(config, kSelf, clock, servers.sessions);
    ctx = MembershipContext::of(servers, channel::ChannelTables::create(), replies, capabilities);
    clock.set_wall(WallTime{} + std::chrono::seconds(kNowSecs));
  }

  struct OverNode {};
  explicit MembershipFixture(OverNode, const Configure& configure = {}) : config(configured(configure)) {
    // value() requires that the configured NodeTables can be created from this config.
    node = NodeTables::create(config, kSelf, clock).value();
    servers = ServerTables::of(*node);
    addresses = node->addresses;
    ctx = MembershipContext::of(*node, replies, capabilities);
    clock.set_wall(WallTime{} + std::chrono::seconds(kNowSecs));
  }

  static MeshNodeConfig configured(const Configure& configure) {
    // The console config is built from a 32-byte array whose first byte is 7 and whose other bytes
    // are zero; `configure`, if given, then adjusts it.
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
    if (configure) configure(config);
    return config;
  }

  static constexpr uint64_t kSelf = 0x5E1F;
  static constexpr uint64_t kNowSecs = 1'700'000'000;

  // Registers `config` under `key` and marks the registry installed.
  void set_config(std::string_view key, channel::ChannelConfig config) {
    ctx.channels.configs->set(key, std::move(config));
    ctx.channels.auth->mark_registry_installed();
  }
  void install_tokens(uint64_t skew = 0) {
    // The token settings share the fixture's `floors`, so a test that changes the floors later
    // changes what the installed settings see.
    ctx.channels.auth->install_tokens(
        std::make_shared<channel::TokenSettings>(channel::TokenSettings{floors, skew}));
  }
  // A session with `session_id` for the peer, as a handshake installs it.
  void give_session(uint64_t peer, uint64_t session_id) {
    wire::SessionKeys keys;
    keys.session_id = session_id;
    ::qel::test::install_session(servers.sessions, addresses, clock, config, peer,
                                 SessionRoute::direct(wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 2}, 9000))),
                                 keys);
  }
  // The peer proved its key on a session with `session_id`.
  void establish(const Peer& p, uint64_t session_id = 0x5E55) {
    // The session is installed first, because bind_proven ties the key to that same session id.
    give_session(p.id, session_id);
    // An ASSERT inside this helper ends only the helper, not the test, when binding fails.
    ASSERT_TRUE(servers.identity.bindings->bind_proven(p.id, p.entity, session_id));
  }
  // insert_or_assign replaces any subnet already set for the peer.
  void set_subnet(uint64_t peer, subnet::SubnetId s) { servers.subnets.peer_subnets->insert_or_assign(peer, s.value()); }

  // A token for `subject` from `issuer` with the subscribe right and `scope`, valid around now.
  channel::PermissionToken token_for(const wire::Ed25519SigningKey& issuer, const identity::EntityId& subject,
                                     uint64_t scope) const {
    channel::PermissionToken t;
    t.subject = subject.bytes();
    t.rights = channel::kRightSubscribe;
    t.scope = scope;
    // With kNowSecs = 1'700'000'000, the token is valid from 1'699'999'900 through 1'700'003'600,
    // which brackets the fixture clock's wall time.
    t.not_before = kNowSecs - 100;
    t.not_after = kNowSecs + 3600;
    t.issuer = issuer.public_key();
    // The signature is made last, over signed_bytes of the token as filled in above.
    t.signature = issuer.sign(t.signed_bytes());
    return t;
  }
  std::vector<uint8_t> chain_for(const wire::Ed25519SigningKey& issuer, const identity::EntityId& subject,
                                 uint64_t scope) const {
    const channel::PermissionToken t = token_for(issuer, subject, scope);
    // The encoded chain holds exactly one token.
    return channel::encode_token_chain(std::span<const channel::PermissionToken>(&t, 1));
  }

  SubscribeDecision decide(uint64_t peer, std::string_view name, std::span<const uint8_t> token = {},
                           std::optional<std::string_view> group = std::nullopt) {
    const auto channel = channel_name(name);
    return decide_subscribe(ctx, SubscribeRequest{peer, channel, token, group});
  }
  std::optional<MembershipRejectReason> refusal(uint64_t peer, std::string_view name,
                                                std::span<const uint8_t> token = {},
                                                std::optional<std::string_view> group = std::nullopt) {
    // Only the decision's refusal field is returned; the rest of the decision is dropped.
    return decide(peer, name, token, group).refusal;
  }

  // Runs one encoded message through the server.
  void send(uint64_t peer, const wire::MembershipMessage& m) {
    // value() requires that the message encodes.
    const auto bytes = m.encode().value();
    handle_membership_event(ctx, peer, bytes);
  }
  void subscribe(uint64_t peer, uint64_t request_id, std::string_view name, std::vector<uint8_t> token = {},
                 std::optional<std::string> group = std::nullopt) {
    send(peer, wire::MembershipMessage{
                   wire::MembershipMessage::Subscribe{request_id, channel_name(name), std::move(token), std::move(group)}});
  }
  void unsubscribe(uint64_t peer, uint64_t request_id, std::string_view name) {
    send(peer, wire::MembershipMessage{wire::MembershipMessage::Unsubscribe{request_id, channel_name(name)}});
  }
  // The one Ack the last request produced.
  RecordedAck ack() {
    auto acks = replies->take();
    // The last request must have produced exactly one Ack. If none came, a default RecordedAck is
    // returned so the test can go on past the failed expectation.
    EXPECT_EQ(acks.size(), 1u);
    return acks.empty() ? RecordedAck{} : acks.back();
  }

  ManualClock clock;
  MeshNodeConfig config;
  // Stays null when the default constructor is used.
  std::shared_ptr<NodeTables> node;  // only over a node
  ServerTables servers;
  AddressTables addresses;  // where sessions are installed
  std::shared_ptr<RecordingReplies> replies = std::make_shared<RecordingReplies>();
  std::shared_ptr<ScriptedCapabilities> capabilities = std::make_shared<ScriptedCapabilities>();
  std::shared_ptr<channel::TokenFloors> floors = std::make_shared<channel::TokenFloors>();
  // Built last, in both constructors, because it is made over `servers`, `replies` and
  // `capabilities`.
  MembershipContext ctx;
};

}  // namespace qel::mesh::test
