/*
 * Exercises the channel guard, which removes a peer's subscription from both the guard table and
 * the roster once the token chain accepted for it no longer verifies. GuardWorld builds one shared
 * ChannelGuardTables holding two bound peers and their chains. channel_guard_pass is driven
 * directly with a ManualClock and returns how many subscriptions it dropped. channel_guard_loop is
 * spawned on a ManualRuntime, and the tests advance its clock to trigger each timed pass. The
 * tests also pin down when a pass leaves things alone: unbound peers, channels without a token
 * requirement, and missing token settings or configs.
 */
#include "src/adapter/qel/channel/guard_loop.hpp"

#include "src/adapter/qel/identity/identity_proof.hpp"
#include "tests/channel/token_fixture.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qel::channel {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::key;
using test::token;
using qel::test::ManualRuntime;
using qel::test::wait_until;

// Wall-clock seconds from which every token window and every clock setting is counted.
constexpr uint64_t kStart = 1'000'000;
constexpr uint64_t kScope = 77;

wire::ChannelName name(std::string_view n) { return wire::validate_channel_name(n).value(); }

// Token settings with empty floors, so no generation is revoked until a test raises a floor; while
// the auth state has no settings installed, a pass checks nothing.
std::shared_ptr<ChannelAuthState> auth_with_tokens() {
  auto auth = std::make_shared<ChannelAuthState>();
  auth->install_tokens(std::make_shared<TokenSettings>(TokenSettings{std::make_shared<TokenFloors>(), 0}));
  return auth;
}

// Two bound peers: peer 1 on a token channel with a chain that expires 45 s after the start,
// peer 2 on the same channel with a chain good for an hour; peer 1 also on an open channel and a
// channel without a config.
struct GuardWorld {
  wire::Ed25519SigningKey root = key(1);
  wire::Ed25519SigningKey alice = key(2);
  wire::Ed25519SigningKey bob = key(3);
  uint64_t alice_id = 0x1111;
  uint64_t bob_id = 0x2222;
  std::shared_ptr<identity::IdentityBindingTable> bindings = std::make_shared<identity::IdentityBindingTable>();
  // Configs start null and are filled in by the constructor.
  ChannelGuardTables tables{bindings,
                            std::make_shared<ChannelRoster>(),
                            std::make_shared<ChannelGuard>(),
                            std::make_shared<AcceptedChainTable>(),
                            auth_with_tokens(),
                            nullptr};
  // The same table as tables.chains, taken as mutable so the world and the tests can insert and
  // remove chains.
  std::shared_ptr<AcceptedChainTable> chains = std::const_pointer_cast<AcceptedChainTable>(tables.chains);

  GuardWorld() {
    auto configs = std::make_shared<ChannelConfigRegistry>();
    ChannelConfig secret;
    secret.token_issuers = {root.public_key()};
    secret.require_token = true;
    // Only this entry requires a token, and the passes treat secret/room as governed by it, as the
    // expiry tests show.
    configs->set("secret/", secret);
    configs->set("open", ChannelConfig{});
    tables.configs = configs;

    // A binding is what makes the pass visit a peer at all; see the test where bob is unbound.
    EXPECT_TRUE(bindings->bind_proven(alice_id, identity::EntityId(alice.public_key()), 1));
    EXPECT_TRUE(bindings->bind_proven(bob_id, identity::EntityId(bob.public_key()), 2));
    // Alice's chain stops verifying at kStart + 45 and bob's at kStart + 3600.
    accept(alice_id, "secret/room", token(root, alice.public_key(), kRightSubscribe, kScope, kStart, kStart + 45), 1);
    accept(bob_id, "secret/room", token(root, bob.public_key(), kRightSubscribe, kScope, kStart, kStart + 3600), 2);
    accept_open(alice_id, "open", 3);
    accept_open(alice_id, "unconfigured", 4);
  }

  // Records the chain under the peer and the channel's hash, with the same scope the tokens carry,
  // then subscribes exactly as accept_open does.
  void accept(uint64_t peer, std::string_view channel, const PermissionToken& t, uint64_t handle) {
    chains->insert(peer, channel_hash(channel), AcceptedChain{{t}, kScope});
    accept_open(peer, channel, handle);
  }
  // A subscription lives in both the guard and the roster, and a revoking pass has to clear both.
  void accept_open(uint64_t peer, std::string_view channel, uint64_t handle) {
    tables.guard->insert(peer, name(channel));
    tables.roster->subscribe(peer, name(channel), handle);
  }
  // True only while both tables list alice, so a pass that has cleared just one of them still
  // reads as present.
  bool alice_in_secret() const {
    return tables.guard->contains(alice_id, "secret/room") &&
           tables.roster->entry("secret/room")->has_subscriber(alice_id);
  }
};

TEST(ChannelGuardPass, KeepsValidAndUnprotectedSubscriptions) {
  GuardWorld w;
  ManualClock clock;
  clock.set_wall(WallTime{} + std::chrono::seconds(kStart + 10));
  // At +10 s every chain verifies, so nothing is dropped and all four guard entries remain.
  EXPECT_EQ(channel_guard_pass(w.tables, clock), 0u);
  EXPECT_TRUE(w.alice_in_secret());
  EXPECT_EQ(w.tables.guard->size(), 4u);
}

TEST(ChannelGuardPass, DropsMissingChainsRaisedFloorsAndUnboundPeersAreNotVisited) {
  GuardWorld w;
  ManualClock clock;
  clock.set_wall(WallTime{} + std::chrono::seconds(kStart + 10));
  // Three changes at once: alice loses her chain, floor 1 revokes both generation-0 tokens, and
  // bob is unbound. Only alice's secret/room subscription goes; bob's revoked token is never
  // checked because he is not bound, and alice's channels without a token requirement stay.
  w.chains->remove(w.alice_id, channel_hash("secret/room"));
  const_cast<TokenFloors&>(*w.tables.auth->tokens()->floors).raise(w.root.public_key(), 1);
  w.bindings->unbind(w.bob_id);
  EXPECT_EQ(channel_guard_pass(w.tables, clock), 1u);
  EXPECT_FALSE(w.alice_in_secret());
  EXPECT_TRUE(w.tables.guard->contains(w.alice_id, "open"));
  EXPECT_TRUE(w.tables.guard->contains(w.alice_id, "unconfigured"));
  EXPECT_TRUE(w.tables.guard->contains(w.bob_id, "secret/room")) << "revoked, but bob is not bound";
}

TEST(ChannelGuardPass, DoesNothingWithoutTokenSettingsOrConfigs) {
  GuardWorld w;
  ManualClock clock;
  // At +4000 s both tokens have expired, so any pass that did check would drop them.
  clock.set_wall(WallTime{} + std::chrono::seconds(kStart + 4000));
  // The copy shares the same pointers, so alice_in_secret below still reads the tables these
  // copies point to.
  auto no_settings = w.tables;
  no_settings.auth = std::make_shared<ChannelAuthState>();
  EXPECT_EQ(channel_guard_pass(no_settings, clock), 0u);
  no_settings.auth = nullptr;
  EXPECT_EQ(channel_guard_pass(no_settings, clock), 0u);
  auto no_configs = w.tables;
  no_configs.configs = nullptr;
  EXPECT_EQ(channel_guard_pass(no_configs, clock), 0u);
  EXPECT_TRUE(w.alice_in_secret());
}

TEST(ChannelGuardPass, TokenSettingsInstalledLaterAreReadByTheNextPass) {
  GuardWorld w;
  ManualClock clock;
  clock.set_wall(WallTime{} + std::chrono::seconds(kStart + 60));  // alice's token has expired
  auto auth = std::make_shared<ChannelAuthState>();
  w.tables.auth = auth;
  // The pass reads the auth state anew each time: with nothing installed it drops nothing, and
  // once settings are installed the same tables revoke alice.
  EXPECT_EQ(channel_guard_pass(w.tables, clock), 0u);
  auth->install_tokens(std::make_shared<TokenSettings>());
  EXPECT_EQ(channel_guard_pass(w.tables, clock), 1u);
  EXPECT_FALSE(w.alice_in_secret());
}

TEST(AcceptedChains, RemovePeerTakesEveryChainOfThatPeerOnly) {
  AcceptedChainTable chains;
  // Peers 1 and 2 each hold 50 chains keyed 0 to 49, each with its scope equal to its key so a
  // lookup can be told apart.
  for (uint64_t h = 0; h < 50; ++h) {
    chains.insert(1, h, AcceptedChain{{}, h});
    chains.insert(2, h, AcceptedChain{{}, h});
  }
  // Removal returns how many chains it took; a second call finds none, and peer 2's 50 remain.
  EXPECT_EQ(chains.remove_peer(1), 50u);
  EXPECT_EQ(chains.remove_peer(1), 0u);
  EXPECT_EQ(chains.size(), 50u);
  EXPECT_FALSE(chains.get(1, 3));
  EXPECT_EQ(chains.get(2, 3)->scope, 3u);
}

TEST(ChannelGuardLoop, DropsAnExpiredTokenFromGuardAndRosterAtTheNextPass) {
  ManualRuntime m;
  m.clock.set_wall(WallTime{} + std::chrono::seconds(kStart));
  GuardWorld w;
  runtime::ShutdownSignal shutdown;
  auto h = m.rt.spawn(channel_guard_loop(w.tables, kDefaultChannelGuardInterval, shutdown));

  // The loop runs a pass at once and then waits on one timer; the steps below show a default
  // period of 30 s, with passes at +0, +30 and +60.
  ASSERT_TRUE(m.wait_timers(1));  // the first pass ran and the loop waits for its next tick
  EXPECT_TRUE(w.alice_in_secret());
  m.clock.advance(30s);  // second pass at +30 s: still valid
  ASSERT_TRUE(m.wait_timers(1));
  ASSERT_TRUE(qel::test::settle(m.rt));
  EXPECT_TRUE(w.alice_in_secret());

  m.clock.advance(29s);  // +59 s: expired since +45 s, no pass yet
  EXPECT_EQ(m.rt.timers().pending(), 1u) << "the next tick is not due";
  ASSERT_TRUE(qel::test::settle(m.rt));
  EXPECT_TRUE(w.alice_in_secret());
  m.clock.advance(1s);  // +60 s: the third pass
  // The pass leaves the guard first, then the roster: wait for both.
  ASSERT_TRUE(wait_until([&] {
    return !w.tables.guard->contains(w.alice_id, "secret/room") &&
           !w.tables.roster->entry("secret/room")->has_subscriber(w.alice_id);
  }));
  EXPECT_TRUE(w.tables.guard->contains(w.bob_id, "secret/room"));
  EXPECT_TRUE(w.tables.guard->contains(w.alice_id, "open"));

  // The loop ends on the shutdown signal, and the runtime is shut down only after the task has
  // finished.
  shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  m.rt.shutdown();
}

TEST(ChannelGuardLoop, LargestPeriodOnlyWaitsForShutdown) {
  ManualRuntime m;
  m.clock.set_wall(WallTime{} + std::chrono::seconds(kStart + 4000));
  GuardWorld w;
  runtime::ShutdownSignal shutdown;
  // With the largest period the loop arms no timer and runs no pass, not even a first one: at
  // +4000 s both tokens are long expired, yet alice stays even a year later.
  auto h = m.rt.spawn(channel_guard_loop(w.tables, wire::Duration::max(), shutdown));
  ASSERT_TRUE(qel::test::settle(m.rt));
  EXPECT_EQ(m.rt.timers().pending(), 0u) << "no pass is ever scheduled";
  m.clock.advance(std::chrono::hours(24 * 365));
  ASSERT_TRUE(qel::test::settle(m.rt));
  EXPECT_TRUE(w.alice_in_secret()) << "no pass ever runs";
  EXPECT_FALSE(h.is_finished());
  shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  m.rt.shutdown();
}

TEST(ChannelGuardLoop, ZeroPeriodRunsEverySecond) {
  ManualRuntime m;
  m.clock.set_wall(WallTime{} + std::chrono::seconds(kStart + 44));
  GuardWorld w;
  runtime::ShutdownSignal shutdown;
  // A zero period is run as one second: the first pass at +44 s keeps alice, and the next at +45 s
  // finds now equal to not_after, which the window excludes, and drops her.
  auto h = m.rt.spawn(channel_guard_loop(w.tables, wire::Duration::zero(), shutdown));
  ASSERT_TRUE(m.wait_timers(1));
  EXPECT_TRUE(w.alice_in_secret());
  m.clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return !w.tables.guard->contains(w.alice_id, "secret/room"); }));
  shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  m.rt.shutdown();
}

}  // namespace
}  // namespace qel::channel
