// The membership server's protocol: the reject cache, the channel count, strikes and blocks,
// malformed events, unsubscribes, Ack completion and the life of accepted chains; the bounds of
// the reject cache.
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/dead_peer_teardown.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"
#include "tests/mesh/membership_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qel::mesh {
// Each test drives the membership server through MembershipFixture: subscribe, unsubscribe and
// send encode a message and hand it to handle_membership_event, and f.ack() or f.replies->take()
// reads the answers back. Tests then look at the state the server changed: the rate limiter and
// reject cache on f.servers.requests, and the guard, roster and accepted chains on f.ctx.channels.
// Time moves only through f.clock.advance, so a window, a block or a cache lifetime ends exactly
// where a test puts it. Stray acknowledgements must be drained with replies->take() before the
// next f.ack(), or the wrong answer is read.
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using channel::ChannelConfig;
using channel::ChannelVisibility;
using test::MembershipFixture;
using test::Peer;
using test::RecordedAck;
using wire::MembershipRejectReason;

// Other peers are built as kPeer + 1 or kPeer + 2 + id, so their ids never reach kPeer.
constexpr uint64_t kPeer = 0xBEEF;
constexpr auto kUnauthorized = MembershipRejectReason::Unauthorized;

// Global visibility with no token requirement: every subscribe to a channel with this config is
// accepted in these tests.
ChannelConfig open_config() {
  ChannelConfig c;
  c.visibility = ChannelVisibility::Global;
  return c;
}
// Refused as Unauthorized, which strikes the peer and puts the refusal in the reject cache.
ChannelConfig closed_config() {
  ChannelConfig c = open_config();
  c.require_token = true;  // without token settings installed nobody gets in
  return c;
}

// Reads 0 when the limiter holds no entry, so a peer never struck and a peer whose entry a success
// cleared look the same.
uint16_t strikes(MembershipFixture& f, uint64_t peer) {
  auto e = f.servers.requests.limiter->entry(peer);
  return e ? e->count : 0;
}

TEST(MembershipServer, AdmittedSubscribeEntersGuardAndRosterAndClearsStrikes) {
  MembershipFixture f;
  f.give_session(kPeer, 1);
  f.set_config("open", open_config());
  f.set_config("closed", closed_config());
  // The refusal comes first so that the later success can be seen clearing its strike.
  f.subscribe(kPeer, 1, "closed");
  EXPECT_EQ(f.ack(), (RecordedAck{kPeer, 1, false, kUnauthorized}));
  EXPECT_EQ(strikes(f, kPeer), 1);

  f.subscribe(kPeer, 2, "open", {}, "workers");
  EXPECT_EQ(f.ack(), (RecordedAck{kPeer, 2, true, std::nullopt}));
  EXPECT_TRUE(f.ctx.channels.guard->contains(kPeer, "open"));
  EXPECT_EQ(*f.ctx.channels.roster->entry("open")->group("workers"), std::vector<uint64_t>{kPeer});
  EXPECT_FALSE(f.servers.requests.limiter->entry(kPeer)) << "a success clears the peer's strikes";
  EXPECT_EQ(f.servers.requests.reject_cache->size(), 1u) << "only refusals are cached";
}

TEST(MembershipServer, RejectCacheRepeatsTheReasonWithoutAStrikeUntilItsLifetimeEnds) {
  MembershipFixture f;
  f.give_session(kPeer, 1);
  f.set_config("closed", closed_config());
  f.subscribe(kPeer, 7, "closed");
  EXPECT_EQ(f.ack().reason, kUnauthorized);
  ASSERT_EQ(strikes(f, kPeer), 1);

  // The channel opens meanwhile, but a retry of the same request inside 10 s is not re-evaluated.
  f.set_config("closed", open_config());
  // Just under the 10 s lifetime, so the cached reason is still given, even though the channel is
  // now open.
  f.clock.advance(9999ms);
  f.subscribe(kPeer, 7, "closed");
  EXPECT_EQ(f.ack(), (RecordedAck{kPeer, 7, false, kUnauthorized}));
  EXPECT_EQ(strikes(f, kPeer), 1);
  EXPECT_FALSE(f.ctx.channels.guard->contains(kPeer, "closed"));
  // Another request id is evaluated.
  f.subscribe(kPeer, 8, "closed");
  EXPECT_TRUE(f.ack().accepted);

  // After 10 s the first request is evaluated afresh.
  f.unsubscribe(kPeer, 9, "closed");
  f.replies->take();
  // The total is now exactly 10 s since the refusal, and a lookup at that instant already treats
  // the entry as aged.
  f.clock.advance(1ms);
  f.subscribe(kPeer, 7, "closed");
  EXPECT_TRUE(f.ack().accepted);
  EXPECT_EQ(f.servers.requests.reject_cache->size(), 0u) << "the aged entry was removed by its lookup";
}

TEST(MembershipServer, TooManyChannelsWithoutAStrikeWhileAHeldChannelMayBeRenewed) {
  MembershipFixture f;  // max_channels_per_peer 1024
  f.give_session(kPeer, 1);
  // Request ids 0 to 1023 on channels c0 to c1023 fill the peer's limit of 1024 exactly.
  for (int i = 0; i < 1024; ++i) {
    f.subscribe(kPeer, static_cast<uint64_t>(i), fmt::format("c{}", i));
  }
  for (const auto& a : f.replies->take()) ASSERT_TRUE(a.accepted);
  EXPECT_EQ(f.ctx.channels.roster->channel_count(kPeer), 1024u);

  f.subscribe(kPeer, 5000, "one-more");
  EXPECT_EQ(f.ack(), (RecordedAck{kPeer, 5000, false, MembershipRejectReason::TooManyChannels}));
  // TooManyChannels is a refusal that adds no strike.
  EXPECT_EQ(strikes(f, kPeer), 0);
  // c17 is already held, so renewing it is accepted and the count stays at 1024.
  f.subscribe(kPeer, 5001, "c17");
  EXPECT_TRUE(f.ack().accepted);
  EXPECT_EQ(f.ctx.channels.roster->channel_count(kPeer), 1024u);
  // Leaving one channel frees a place under the limit, so "one-more" now fits.
  f.unsubscribe(kPeer, 5002, "c3");
  f.replies->take();
  f.subscribe(kPeer, 5003, "one-more");
  EXPECT_TRUE(f.ack().accepted);
}

TEST(MembershipServer, SeventeenthRefusalIsRateLimitedAndABlockRunsOut) {
  MembershipFixture f;
  f.give_session(kPeer, 1);
  f.set_config("closed", closed_config());
  f.set_config("open", open_config());
  // The clock does not move here, so all 16 refusals fall in one window and the 16th starts a 30 s
  // block.
  for (uint64_t id = 1; id <= 16; ++id) {
    f.subscribe(kPeer, id, "closed");
    EXPECT_EQ(f.ack().reason, kUnauthorized) << id;
  }
  // Refused as RateLimited before the channel is looked at, even though "open" would admit the
  // peer.
  f.subscribe(kPeer, 17, "open");
  EXPECT_EQ(f.ack(), (RecordedAck{kPeer, 17, false, MembershipRejectReason::RateLimited}));
  f.clock.advance(20s);
  f.subscribe(kPeer, 18, "closed");
  EXPECT_EQ(f.ack().reason, MembershipRejectReason::RateLimited);
  EXPECT_EQ(strikes(f, kPeer), 16) << "rate-limited refusals never strike";
  // now - 20s is the instant of the 16th refusal, so blocked_until is still that instant plus 30
  // s.
  EXPECT_EQ(f.servers.requests.limiter->entry(kPeer)->blocked_until, f.clock.now() - 20s + 30s)
      << "so the block is not extended";

  // The first check at or past blocked_until resets the entry, so this refusal counts from zero.
  f.clock.advance(10s);  // 30 s after the 16th refusal
  f.subscribe(kPeer, 19, "closed");
  EXPECT_EQ(f.ack().reason, kUnauthorized);
  EXPECT_EQ(strikes(f, kPeer), 1) << "evaluated again from a count of 0";
  f.subscribe(kPeer, 20, "open");
  EXPECT_TRUE(f.ack().accepted);
}

TEST(MembershipServer, MalformedEventsGetNothing) {
  MembershipFixture f;
  f.set_config("open", open_config());
  const std::vector<std::vector<uint8_t>> events = {
      {},
      {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0x04, 'B', 'a', 'd', '!'},  // a name validate_channel_name refuses
      {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0x04, 'o', 'p', 'e', 'n', 0x01},  // a cut token length
      {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x02, 'a', '/'},
      {0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0x01},
      {0x07, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 'a'},
  };
  // No session is given to kPeer. None of these events gets an Ack, a strike, a cache entry or a
  // roster change.
  for (const auto& e : events) handle_membership_event(f.ctx, kPeer, e);
  EXPECT_TRUE(f.replies->take().empty());
  EXPECT_FALSE(f.servers.requests.limiter->entry(kPeer));
  EXPECT_EQ(f.servers.requests.reject_cache->size(), 0u);
  EXPECT_EQ(f.ctx.channels.roster->channel_count(kPeer), 0u);
}

TEST(MembershipServer, UnsubscribeOfANeverJoinedChannelIsAccepted) {
  MembershipFixture f;
  // No session and no membership at all, yet the unsubscribe is accepted and the guard still
  // counts one removal.
  f.unsubscribe(kPeer, 3, "never/joined");
  EXPECT_EQ(f.ack(), (RecordedAck{kPeer, 3, true, std::nullopt}));
  EXPECT_EQ(f.ctx.channels.guard->removals(), 1u);
}

TEST(MembershipServer, AnAckCompletesOnlyTheNamedPeersPendingRequest) {
  MembershipFixture f;
  auto& pending = *f.servers.requests.membership;
  // Registers request 42 as awaiting an answer from kPeer; rx receives that answer once it comes.
  auto rx = pending.expect(42, kPeer);
  const wire::MembershipMessage ack{wire::MembershipMessage::Ack{42, false, MembershipRejectReason::UnknownChannel}};

  f.send(kPeer + 1, ack);
  EXPECT_TRUE(pending.contains(42)) << "an answer from another peer leaves it pending";
  EXPECT_FALSE(rx.try_recv().ok());
  f.send(kPeer, ack);
  EXPECT_FALSE(pending.contains(42));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (MembershipAnswer{42, false, MembershipRejectReason::UnknownChannel}));
  // The pending entry is gone, so this Ack has no effect and nothing is sent back.
  f.send(kPeer, ack);  // no entry any more: nothing
  EXPECT_TRUE(f.replies->take().empty()) << "Acks are never answered";
}

TEST(MembershipServer, AcceptedChainsGoOnUnsubscribeAndOnDeparture) {
  const Peer p(11);
  const auto issuer = ::qel::testing::key_of(60);
  // The token issuer is trusted for every channel under "secret/" once install_tokens has run.
  MembershipFixture f(MembershipFixture::OverNode{});  // the node's peer-down hook runs over its tables
  ChannelConfig secret = open_config();
  secret.token_issuers = {issuer.public_key()};
  f.set_config("secret/", secret);
  f.install_tokens();
  f.establish(p);
  // Accepted chains are keyed by peer and channel hash, so these hashes are the lookup keys.
  const uint64_t ha = channel::channel_hash("secret/a");
  const uint64_t hb = channel::channel_hash("secret/b");

  f.subscribe(p.id, 1, "secret/a", f.chain_for(issuer, p.entity, ha));
  EXPECT_TRUE(f.ack().accepted);
  f.subscribe(p.id, 2, "secret/b", f.chain_for(issuer, p.entity, hb));
  EXPECT_TRUE(f.ack().accepted);
  const auto kept = f.ctx.channels.accepted_chains->get(p.id, ha);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->scope, ha);

  // Unsubscribing drops the chain, guard entry and roster hold for secret/a only; the chain for
  // secret/b is kept.
  f.unsubscribe(p.id, 3, "secret/a");
  EXPECT_TRUE(f.ack().accepted);
  EXPECT_FALSE(f.ctx.channels.accepted_chains->get(p.id, ha));
  EXPECT_FALSE(f.ctx.channels.guard->contains(p.id, "secret/a"));
  EXPECT_FALSE(f.ctx.channels.roster->holds(p.id, "secret/a"));
  EXPECT_TRUE(f.ctx.channels.accepted_chains->get(p.id, hb));

  // The hook runs over the node's own tables, and a Down event for the peer removes every chain it
  // still had and the peer from the roster.
  const PeerHook hook = make_peer_event_hook(peer_event_hook_state(*f.node, {}, {}, {}));
  hook(PeerEvent{p.id, 0, 0, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 2}, 9000)),
                 PeerEvent::Kind::Down});
  EXPECT_EQ(f.ctx.channels.accepted_chains->size(), 0u);
  EXPECT_FALSE(f.ctx.channels.roster->has_peer(p.id));
}

// A Subscribe whose packet came on a session that the node takes away while it is handled (the
// session bound evicts it) leaves nothing: taken by the removal of what the session held when the
// session went after its inserts, and undone by the Subscribe itself when the session went before
// the inserts, or between them. A sender that holds a session keeps it, the successor of the
// evicted session included.
TEST(MembershipServer, ASubscribeWhoseSessionIsTakenWhileItIsHandledLeavesNothing) {
  // Marks when the session is evicted relative to the handling of the Subscribe, including a new
  // session given to the peer before it arrives.
  enum class When { AfterIt, BetweenItsInserts, BeforeIt, BeforeItTwice, Never, BeforeItBackOnAnother };
  struct Case {
    const char* what;
    When when;
    bool token;  // to a channel whose subscription keeps a token chain
    bool stays;
  };
  const Case cases[] = {
      {"the session goes after it", When::AfterIt, false, false},
      {"the session goes between its inserts", When::BetweenItsInserts, false, false},
      {"with a token chain, the session goes between its inserts", When::BetweenItsInserts, true, false},
      {"the session went before it was handled", When::BeforeIt, false, false},
      {"two of them after the session went", When::BeforeItTwice, false, false},
      {"the session stands", When::Never, false, true},
      {"the peer is back on another session by then", When::BeforeItBackOnAnother, false, true},
  };
  const Peer p(11);
  const auto issuer = ::qel::testing::key_of(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MembershipFixture f(MembershipFixture::OverNode{});
    f.set_config("open", open_config());
    ChannelConfig secret = open_config();
    secret.token_issuers = {issuer.public_key()};
    f.set_config("secret/", secret);
    f.install_tokens();
    f.establish(p);  // a session 0x5E55 on which p proved its key
    // evict_sessions returns how many sessions it removed; exactly one, the session made by
    // establish, is expected.
    const auto evict = [&] {
      ASSERT_EQ(evict_sessions(TeardownContext::of(*f.node, 1), std::vector{SessionRef{p.id, 0x5E55}}), 1u);
    };
    const std::string name = c.token ? "secret/a" : "open";
    const uint64_t hash = channel::channel_hash(name);
    const std::vector<uint8_t> token = c.token ? f.chain_for(issuer, p.entity, hash) : std::vector<uint8_t>{};
    // handle_membership_event runs `between` after its first insert and before the next, which is
    // where BetweenItsInserts evicts.
    const auto subscribe = [&](uint64_t request_id, const std::function<void()>& between = {}) {
      const auto bytes = wire::MembershipMessage{wire::MembershipMessage::Subscribe{
                                                     request_id, test::channel_name(name), token, std::nullopt}}
                             .encode()
                             .value();
      handle_membership_event(f.ctx, p.id, bytes, between);
    };

    switch (c.when) {
      case When::AfterIt:
        subscribe(1);
        evict();
        break;
      case When::BetweenItsInserts: subscribe(1, evict); break;
      case When::BeforeIt:
        evict();
        subscribe(1);
        break;
      case When::BeforeItTwice:
        evict();
        subscribe(1);
        subscribe(2);
        break;
      case When::Never: subscribe(1); break;
      case When::BeforeItBackOnAnother:
        evict();
        // A new session for the same peer before the Subscribe means the peer still holds a
        // session, so the subscription stays.
        f.give_session(p.id, 0x5E56);
        subscribe(1);
        break;
    }

    EXPECT_EQ(f.ctx.channels.roster->holds(p.id, name), c.stays);
    EXPECT_EQ(f.ctx.channels.guard->contains(p.id, name), c.stays);
    if (c.token) {
      EXPECT_FALSE(f.ctx.channels.accepted_chains->get(p.id, hash));
    }
    EXPECT_EQ(f.ctx.channels.roster->has_peer(p.id), c.stays);
    // Accepted only while a session held it: an undone Subscribe is not acknowledged.
    const std::vector<RecordedAck> acks = f.replies->take();
    // When the session goes after the Subscribe, the Ack was already sent, though what it joined
    // is then taken away.
    const bool acked_before_it_went = c.when == When::AfterIt;
    EXPECT_EQ(acks.size(), c.stays || acked_before_it_went ? 1u : 0u);
    for (const RecordedAck& a : acks) EXPECT_TRUE(a.accepted);
  }
}

TEST(MembershipServer, RejectCacheIsBoundedAndPurgesAgedEntries) {
  // With the limiter off, no peer is counted or blocked, so every request is evaluated and only
  // the cache's bounds are under test.
  MembershipFixture f([](MeshNodeConfig& c) { c.membership_rate_limit = kMembershipLimiterOff; });
  f.set_config("closed", closed_config());
  auto& cache = *f.servers.requests.reject_cache;
  // Each refusal comes from a peer of its own, so the per-peer share never limits them and the
  // cache fills to capacity.
  for (uint64_t id = 0; id < kMembershipRejectCacheCapacity; ++id) f.subscribe(kPeer + 2 + id, id, "closed");
  EXPECT_EQ(cache.size(), kMembershipRejectCacheCapacity);
  f.replies->take();

  // Full of live entries: refused and answered, but not remembered.
  f.clock.advance(5s);
  f.subscribe(kPeer + 1, 1, "closed");
  EXPECT_EQ(f.ack().reason, kUnauthorized);
  EXPECT_EQ(cache.size(), kMembershipRejectCacheCapacity);
  EXPECT_FALSE(cache.lookup(kPeer + 1, 1, f.clock.now(), wire::Duration::from_secs(10)));

  // Once the first batch has aged out, the next refusal purges it and is remembered.
  f.clock.advance(5s);
  f.subscribe(kPeer + 1, 2, "closed");
  f.replies->take();
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.lookup(kPeer + 1, 2, f.clock.now(), wire::Duration::from_secs(10)));
}

// One peer's refusals take their share of the cache and no more: another peer's refusal is still
// remembered, so its retry is answered alike without another strike.
TEST(MembershipServer, OnePeersRefusalsHoldTheirShareAndItsStrikesKeepOneEntry) {
  MembershipFixture f;
  f.set_config("closed", closed_config());
  auto& cache = *f.servers.requests.reject_cache;
  // One peer sends three capacities' worth of refusals: the first 16 are evaluated and struck, and
  // the rest are refused as RateLimited.
  for (uint64_t id = 0; id < 3 * kMembershipRejectCacheCapacity; ++id) f.subscribe(kPeer, id, "closed");
  f.replies->take();
  // The peer's share caps its entries, whatever the number of refusals.
  EXPECT_EQ(cache.size(), kMembershipRejectCachePeerShare);
  EXPECT_LT(cache.examined(), 3 * kMembershipRejectCacheCapacity) << "each refusal looks at the live front only";
  // The limiter tracks one entry for this peer, however many requests it made.
  EXPECT_EQ(f.servers.requests.limiter->size(), 1u);
  EXPECT_EQ(strikes(f, kPeer), 16) << "once blocked, refusals are rate-limited and stop counting";

  f.subscribe(kPeer + 1, 1, "closed");
  EXPECT_EQ(f.ack().reason, kUnauthorized);
  // The same request id inside the lifetime is answered from the cache: same reason, no new
  // strike.
  f.subscribe(kPeer + 1, 1, "closed");
  EXPECT_EQ(f.ack(), (RecordedAck{kPeer + 1, 1, false, kUnauthorized}));
  EXPECT_EQ(strikes(f, kPeer + 1), 1) << "the retry was answered from the cache";
  EXPECT_EQ(cache.size(), kMembershipRejectCachePeerShare + 1);
}

}  // namespace
}  // namespace qel::mesh
