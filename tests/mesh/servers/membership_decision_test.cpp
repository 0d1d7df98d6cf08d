// Whether a peer may subscribe: visibility by subnet, origin scope, token and identity outcomes,
// queue-group and unconfigured-channel policies, and the subscribe filter through the capability
// seam.
#include "tests/mesh/membership_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using channel::ChannelConfig;
using channel::ChannelVisibility;
using subnet::SubnetId;
using test::MembershipFixture;
using test::Peer;
using wire::MembershipRejectReason;

constexpr auto kUnauthorized = MembershipRejectReason::Unauthorized;
constexpr auto kIdentityNotEstablished = MembershipRejectReason::IdentityNotEstablished;
constexpr uint64_t kPeer = 0xBEEF;

// The raw byte is cast straight to the enum, so tests can also pass values with no named
// enumerator, such as 200.
ChannelConfig with_visibility(uint8_t v) {
  ChannelConfig c;
  c.visibility = static_cast<ChannelVisibility>(v);
  return c;
}

// Each case builds a fresh fixture, so a subnet recorded for the peer in one case cannot carry
// over into the next.
TEST(MembershipDecision, Visibility) {
  const SubnetId s0 = SubnetId::global();
  const SubnetId s10 = SubnetId::from_levels(10);
  const SubnetId s10_1 = SubnetId::from_levels(10, 1);
  const SubnetId s10_1_1 = SubnetId::from_levels(10, 1, 1);
  const SubnetId s11 = SubnetId::from_levels(11);
  struct Case {
    const char* what;
    uint8_t visibility;
    SubnetId own;
    std::optional<SubnetId> peer;
    bool admitted;
  };
  // Worked from the rows: parent visibility with own subnet 10.1 admits 10, 10.1 and global but
  // refuses the child 10.1.1 and the sibling 11; an unrecorded peer passes local or parent only
  // when the node's own subnet is global; 200 admits as 3 does.
  const Case cases[] = {
      {"local, own global, peer unrecorded", 0, s0, std::nullopt, true},
      {"local, own global, peer global", 0, s0, s0, true},
      {"local, own global, peer 10", 0, s0, s10, false},
      {"local, own 10.1, peer 10.1", 0, s10_1, s10_1, true},
      {"local, own 10.1, peer unrecorded", 0, s10_1, std::nullopt, false},
      {"local, own 10.1, peer 10", 0, s10_1, s10, false},
      {"parent, own 10.1, peer 10", 1, s10_1, s10, true},
      {"parent, own 10.1, peer 10.1", 1, s10_1, s10_1, true},
      {"parent, own 10.1, peer 10.1.1", 1, s10_1, s10_1_1, false},
      {"parent, own 10.1, peer 11", 1, s10_1, s11, false},
      {"parent, own 10.1, peer global", 1, s10_1, s0, true},
      {"parent, own 10.1, peer unrecorded", 1, s10_1, std::nullopt, false},
      {"parent, own global, peer unrecorded", 1, s0, std::nullopt, true},
      {"exported without a gateway", 2, s0, s0, false},
      {"global", 3, s10_1, s11, true},
      {"above global", 200, s10_1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    MembershipFixture f([&](MeshNodeConfig& config) { config.subnet_id = c.own; });
    f.set_config("chan", with_visibility(c.visibility));
    if (c.peer) f.set_subnet(kPeer, *c.peer);
    const auto refusal = f.refusal(kPeer, "chan");
    // A case is admitted exactly when refusal is empty, and every refusal in this table is
    // Unauthorized.
    EXPECT_EQ(!refusal, c.admitted) << c.what;
    if (refusal) {
      EXPECT_EQ(*refusal, kUnauthorized) << c.what;
    }
  }
}

// Each refusal bumps the gateway's dropped count and each admission its forwarded count; the
// checks below trace the totals call by call.
TEST(MembershipDecision, ExportedVisibilityAndTheGatewayCounters) {
  MembershipFixture f;
  f.set_config("chan", with_visibility(2));
  auto gateway = std::make_shared<subnet::SubnetGateway>(SubnetId::global());
  f.servers.subnets.gateway->store(gateway);
  const uint64_t h = channel::channel_hash("chan");

  EXPECT_EQ(f.refusal(kPeer, "chan"), kUnauthorized) << "no export entry";
  // Without an export entry the channel is refused and counted: dropped becomes 1.
  EXPECT_EQ(gateway->dropped(), 1u);

  gateway->set_export(h, {SubnetId::from_levels(10)});
  EXPECT_EQ(f.refusal(kPeer, "chan"), kUnauthorized) << "peer subnet unrecorded";
  f.set_subnet(kPeer, SubnetId::from_levels(10, 4));
  EXPECT_EQ(f.refusal(kPeer, "chan"), std::nullopt) << "10.4 lies within 10";
  f.set_subnet(kPeer, SubnetId::from_levels(11));
  EXPECT_EQ(f.refusal(kPeer, "chan"), kUnauthorized);
  gateway->set_export(h, {});
  EXPECT_EQ(f.refusal(kPeer, "chan"), kUnauthorized) << "exported nowhere";
  gateway->set_export(h, {SubnetId::from_levels(12), SubnetId::global()});
  EXPECT_EQ(f.refusal(kPeer, "chan"), std::nullopt) << "a global target admits every recorded subnet";
  EXPECT_EQ(gateway->forwarded(), 2u);
  // Tally since the first check: refused when unrecorded, for 11 and for the empty export makes
  // dropped 2, 3 and 4; admitted for 10.4 and under the global target makes forwarded 1 and 2.
  EXPECT_EQ(gateway->dropped(), 4u);

  // With a gateway installed, the other visibilities count too.
  f.set_config("local", with_visibility(0));
  f.set_config("open", with_visibility(3));
  EXPECT_EQ(f.refusal(kPeer, "local"), kUnauthorized);
  EXPECT_EQ(f.refusal(kPeer, "open"), std::nullopt);
  EXPECT_EQ(gateway->forwarded(), 3u);
  // Local with own subnet global refuses peer 11, so dropped becomes 5; the open channel admits,
  // so forwarded becomes 3.
  EXPECT_EQ(gateway->dropped(), 5u);
}

// A key whose origin hash is below 2^60, so that its unpadded hex form is shorter than 16 digits.
Peer peer_with_small_origin() {
  // Seeds 1 to 255 are tried in turn; if none gives a hash below 2^60, the failure is recorded and
  // Peer(1) is returned so the test can still run.
  for (int seed = 1; seed < 256; ++seed) {
    Peer p(static_cast<uint8_t>(seed));
    if (identity::derive_origin_hash(p.entity) < (uint64_t{1} << 60)) return p;
  }
  ADD_FAILURE() << "no seed gives a small origin hash";
  return Peer(1);
}

TEST(MembershipDecision, OriginScope) {
  const Peer p = peer_with_small_origin();
  const uint64_t origin = identity::derive_origin_hash(p.entity);
  // Only the 16-digit zero-padded lowercase hex form is accepted below; because the hash is below
  // 2^60, the unpadded form is strictly shorter and must be refused.
  const std::string padded = fmt::format("mail{:016x}", origin);
  const std::string unpadded = fmt::format("mail{:x}", origin);
  ChannelConfig scoped = with_visibility(3);
  scoped.origin_scoped = true;

  MembershipFixture f;
  f.set_config("mail", scoped);
  // Before establish binds the peer's key there is no origin to compare with, so even the correct
  // name is refused.
  EXPECT_EQ(f.refusal(p.id, padded), kUnauthorized) << "no bound key";
  f.establish(p);
  EXPECT_EQ(f.refusal(p.id, padded), std::nullopt);
  EXPECT_EQ(f.refusal(p.id, unpadded), kUnauthorized);
  EXPECT_EQ(f.refusal(p.id, padded + "0"), kUnauthorized);
  EXPECT_EQ(f.refusal(p.id, fmt::format("mail{:016x}", origin ^ 1)), kUnauthorized);
  EXPECT_EQ(f.refusal(Peer(99).id, padded), kUnauthorized) << "another peer's origin";

  // The same config under an exact name refuses every Subscribe.
  MembershipFixture g;
  g.set_config(padded, scoped);
  g.establish(p);
  EXPECT_EQ(g.refusal(p.id, padded), kUnauthorized);
}

TEST(MembershipDecision, TokenOutcomes) {
  const Peer p(3);
  const auto issuer = ::qel::testing::key_of(40);
  ChannelConfig secret = with_visibility(3);
  secret.token_issuers = {issuer.public_key()};

  MembershipFixture f;
  f.set_config("secret", secret);
  const uint64_t h = channel::channel_hash("secret");
  const auto chain = f.chain_for(issuer, p.entity, h);
  // The chain with its last byte dropped must fail to parse.
  const std::vector<uint8_t> malformed(chain.begin(), chain.end() - 1);

  // Until install_tokens runs, a token channel refuses even a valid chain.
  EXPECT_EQ(f.refusal(p.id, "secret", chain), kUnauthorized) << "no token settings installed";
  f.install_tokens();

  // Without an identity proof on the current session.
  EXPECT_EQ(f.refusal(p.id, "secret", chain), kIdentityNotEstablished);
  EXPECT_EQ(f.refusal(p.id, "secret"), kUnauthorized);
  EXPECT_EQ(f.refusal(p.id, "secret", malformed), kUnauthorized);
  f.give_session(p.id, 1);
  // The binding is proven on session 2 while the peer's current session is 1, so the proof does
  // not count yet.
  ASSERT_TRUE(f.servers.identity.bindings->bind_proven(p.id, p.entity, 2));
  EXPECT_EQ(f.refusal(p.id, "secret", chain), kIdentityNotEstablished) << "proven on another session";

  // Proven on the current session.
  f.give_session(p.id, 2);
  const auto admitted = f.decide(p.id, "secret", chain);
  EXPECT_TRUE(admitted.admitted());
  ASSERT_TRUE(admitted.chain);
  // The admitted chain is scoped to the plain channel hash and holds a single token.
  EXPECT_EQ(admitted.chain->scope, h);
  EXPECT_EQ(admitted.chain->tokens.size(), 1u);
  EXPECT_EQ(f.refusal(p.id, "secret"), kUnauthorized);
  EXPECT_EQ(f.refusal(p.id, "secret", malformed), kUnauthorized);
  EXPECT_EQ(f.refusal(p.id, "secret", f.chain_for(issuer, Peer(4).entity, h)), kUnauthorized) << "another subject";
  EXPECT_EQ(f.refusal(p.id, "secret", f.chain_for(issuer, p.entity, h + 1)), kUnauthorized) << "another scope";
  EXPECT_EQ(f.refusal(p.id, "secret", f.chain_for(::qel::testing::key_of(41), p.entity, h)), kUnauthorized)
      << "an untrusted issuer";
  // Raising the issuer's floor to 1 makes the chain issued earlier fall below it.
  f.floors->raise(issuer.public_key(), 1);
  EXPECT_EQ(f.refusal(p.id, "secret", chain), kUnauthorized) << "below the issuer's floor";

  // require_token without issuers can admit nobody.
  ChannelConfig no_issuers = with_visibility(3);
  no_issuers.require_token = true;
  f.set_config("closed", no_issuers);
  EXPECT_EQ(f.refusal(p.id, "closed", f.chain_for(issuer, p.entity, channel::channel_hash("closed"))), kUnauthorized);
}

TEST(MembershipDecision, QueueGroupPolicies) {
  const Peer p(5);
  const auto issuer = ::qel::testing::key_of(50);
  MembershipFixture f;
  f.install_tokens();
  for (uint8_t policy : {0, 1, 2, 9}) {
    ChannelConfig c = with_visibility(3);
    c.queue_group_policy = policy;
    // Only policies from 2 on are given an issuer, so only their channels can be opened by a
    // token.
    c.token_issuers = policy >= 2 ? std::vector<channel::PublicKey>{issuer.public_key()} : std::vector<channel::PublicKey>{};
    f.set_config(fmt::format("q{}", policy), c);
  }
  // A group token is scoped by the channel-and-group hash, not the channel hash alone.
  const uint64_t scope2 = channel::channel_scope_hash("q2", "workers");
  const auto group_chain = f.chain_for(issuer, p.entity, scope2);

  // Policy 0: a group changes nothing.
  EXPECT_EQ(f.refusal(p.id, "q0", {}, "workers"), std::nullopt);
  // Policy 1: no group is allowed, proven or not; without a group the channel is open.
  EXPECT_EQ(f.refusal(p.id, "q1", group_chain, "workers"), kUnauthorized);
  EXPECT_EQ(f.refusal(p.id, "q1"), std::nullopt);
  // Policy 2 without a proof.
  EXPECT_EQ(f.refusal(p.id, "q2", group_chain, "workers"), kIdentityNotEstablished);
  // Without a chain, policy 2 refuses as Unauthorized rather than asking for a proof.
  EXPECT_EQ(f.refusal(p.id, "q2", {}, "workers"), kUnauthorized);

  f.establish(p);
  // Policy 1 keeps refusing a group even after the peer is proven.
  EXPECT_EQ(f.refusal(p.id, "q1", group_chain, "workers"), kUnauthorized);
  const auto admitted = f.decide(p.id, "q2", group_chain, "workers");
  EXPECT_TRUE(admitted.admitted());
  ASSERT_TRUE(admitted.chain);
  EXPECT_EQ(admitted.chain->scope, scope2);
  EXPECT_EQ(f.refusal(p.id, "q2", group_chain, "others"), kUnauthorized) << "scoped to another group";
  EXPECT_EQ(f.refusal(p.id, "q2", f.chain_for(issuer, p.entity, channel::channel_hash("q2")), "workers"),
            kUnauthorized)
      << "a plain channel token does not cover a group";
  EXPECT_EQ(f.refusal(p.id, "q2", {}, "workers"), kUnauthorized);
  // Any value from 2 on scopes groups.
  EXPECT_EQ(f.refusal(p.id, "q9", f.chain_for(issuer, p.entity, channel::channel_scope_hash("q9", "g")), "g"),
            std::nullopt);
  EXPECT_EQ(f.refusal(p.id, "q9", {}, "g"), kUnauthorized);
}

TEST(MembershipDecision, UnconfiguredPolicy) {
  for (uint8_t policy : {0, 1, 2, 255}) {
    MembershipFixture f([&](MeshNodeConfig& c) { c.unconfigured_channel_policy = policy; });
    // No channel registry is installed here, so the unconfigured policy alone decides: 0 and 1
    // admit, 2 and 255 refuse.
    const auto refusal = f.refusal(kPeer, "anything");
    EXPECT_EQ(refusal, policy <= 1 ? std::nullopt : std::optional(kUnauthorized)) << int{policy};
    // Only policy 0 leaves the authorizer reporting itself unconfigured.
    EXPECT_EQ(f.ctx.channels.auth->unconfigured(), policy == 0) << int{policy};
  }
  // An installed registry without a config for the name.
  MembershipFixture f;
  f.set_config("known", with_visibility(3));
  // Once any config is installed, a name without one is refused as UnknownChannel instead of going
  // through the policy.
  EXPECT_EQ(f.refusal(kPeer, "unknown"), MembershipRejectReason::UnknownChannel);
  EXPECT_FALSE(f.ctx.channels.auth->unconfigured());
}

TEST(MembershipDecision, CapabilityFiltersThroughTheSeam) {
  const Peer p(7);
  MembershipFixture f;
  ChannelConfig filtered = with_visibility(3);
  filtered.subscribe_filter = channel::CapabilityFilter{{"hardware.gpu"}};
  f.set_config("gpu", filtered);
  ChannelConfig marked = with_visibility(3);
  marked.capability_filter = channel::CapabilityFilter{{"never-present"}};
  f.set_config("marked", marked);

  // With no tags recorded for the peer, the subscribe filter cannot match.
  EXPECT_EQ(f.refusal(p.id, "gpu"), kUnauthorized);
  f.capabilities->set_tags(p.id, {"hardware.gpu", "edge"});
  EXPECT_EQ(f.refusal(p.id, "gpu"), std::nullopt) << "no proof needed for a filter alone";
  f.establish(p);
  EXPECT_EQ(f.refusal(p.id, "gpu"), std::nullopt);
  // Tags are compared as whole strings, so "hardware.gpu=1" does not satisfy a filter on
  // "hardware.gpu".
  f.capabilities->set_tags(p.id, {"hardware.gpu=1"});
  EXPECT_EQ(f.refusal(p.id, "gpu"), kUnauthorized);

  // The other filter is never evaluated: its presence only costs the peer's tags.
  const int builds = f.capabilities->builds;
  // This channel sets capability_filter, not subscribe_filter, so the absent tag does not refuse;
  // the tags are still built once.
  EXPECT_EQ(f.refusal(p.id, "marked"), std::nullopt);
  EXPECT_EQ(f.capabilities->builds, builds + 1);
  // An open channel admits without building tags at all.
  f.set_config("open", with_visibility(3));
  // With no filter of either kind, admission leaves the build count unchanged.
  EXPECT_EQ(f.refusal(p.id, "open"), std::nullopt);
  EXPECT_EQ(f.capabilities->builds, builds + 1);
}

}  // namespace
}  // namespace qel::mesh
