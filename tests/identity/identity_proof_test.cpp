#include "src/adapter/qel/identity/identity_proof.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/labels.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace qel::identity {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

EntityKeypair keypair(uint8_t seed_byte) { return EntityKeypair::from_signing_key(::qel::testing::key_of(seed_byte)); }

TEST(IdentityMessages, FixedLayouts) {
  EntityId who;
  std::array<uint8_t, 32> id_bytes{};
  id_bytes.fill(0xAA);
  who = EntityId(id_bytes);
  IdentityChallenge c{};
  c.fill(0xBB);
  wire::Ed25519Signature sig{};
  sig.fill(0xCC);
  const uint64_t rid = 0x0807060504030201ull;
  const std::string rid_hex = "0102030405060708";

  EXPECT_EQ(wire::hex_encode(encode_identity_message(ChallengeRequest{rid})), "00" + rid_hex);
  EXPECT_EQ(wire::hex_encode(encode_identity_message(ChallengeMessage{rid, who, c})),
            "01" + rid_hex + std::string(64, 'a') + std::string(64, 'b'));
  EXPECT_EQ(wire::hex_encode(encode_identity_message(ProofMessage{rid, who, c, sig})),
            "02" + rid_hex + std::string(64, 'a') + std::string(64, 'b') + std::string(128, 'c'));
  EXPECT_EQ(wire::hex_encode(encode_identity_message(ResultMessage{rid, true, IdentityResultCode::ConflictingBinding})),
            "03" + rid_hex + "0106");

  for (const IdentityMessage& m : std::vector<IdentityMessage>{ChallengeRequest{rid}, ChallengeMessage{rid, who, c},
                                                              ProofMessage{rid, who, c, sig},
                                                              ResultMessage{rid, false, IdentityResultCode::Refused}}) {
    EXPECT_EQ(decode_identity_message(encode_identity_message(m)), m);
  }
}

TEST(IdentityMessages, MalformedEventsDoNotDecode) {
  auto bytes = [](std::initializer_list<uint8_t> head, size_t len) {
    std::vector<uint8_t> v(len, 0);
    std::copy(head.begin(), head.end(), v.begin());
    return v;
  };
  const std::vector<std::vector<uint8_t>> bad = {
      bytes({0}, 8),        bytes({0}, 10),  bytes({1}, 72),  bytes({2}, 138),
      bytes({4}, 9),        bytes({3}, 10),  {},
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_identity_message(b)) << wire::hex_encode(b);
  auto result = bytes({3}, 11);
  result[10] = 7;
  EXPECT_FALSE(decode_identity_message(result)) << "code 7";
  result[10] = 6;
  result[9] = 2;
  EXPECT_FALSE(decode_identity_message(result)) << "flag 2";
  result[9] = 1;
  EXPECT_TRUE(decode_identity_message(result));
}

TEST(IdentityProofTranscript, Layout) {
  const auto verifier = keypair(1).entity_id();
  const auto prover = keypair(2).entity_id();
  IdentityChallenge c{};
  c.fill(0x5A);
  const auto t = identity_proof_transcript(verifier, prover, 0x1122334455667788ull, 0x99, c);
  ASSERT_EQ(t.size(), 133u);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 21), wire::labels::kIdentityProof);
  EXPECT_TRUE(std::equal(verifier.bytes().begin(), verifier.bytes().end(), t.begin() + 21));
  EXPECT_TRUE(std::equal(prover.bytes().begin(), prover.bytes().end(), t.begin() + 53));
  EXPECT_EQ(wire::hex_encode(std::span(t).subspan(85, 16)), "8877665544332211" "9900000000000000");
  EXPECT_TRUE(std::all_of(t.begin() + 101, t.end(), [](uint8_t b) { return b == 0x5A; }));
}

// ---- the verifier with fake node services ---------------------------------------------------

struct FakeSessions final : IdentitySessions {
  std::map<uint64_t, uint64_t> ids;
  std::optional<uint64_t> session_id(uint64_t peer) const override {
    auto it = ids.find(peer);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
};

struct FakeStrikes final : MembershipStrikes {
  std::set<uint64_t> blocked_peers;
  std::map<uint64_t, int> strikes;
  bool blocked(uint64_t peer) override { return blocked_peers.contains(peer); }
  void strike(uint64_t peer) override { ++strikes[peer]; }
};

struct FakeSink final : IdentityMessageSink {
  std::vector<std::pair<uint64_t, IdentityMessage>> sent;
  std::vector<std::pair<uint64_t, IdentityMessage>> delivered;
  void send(uint64_t peer, std::vector<uint8_t> event) override {
    auto m = decode_identity_message(event);
    ASSERT_TRUE(m);
    sent.emplace_back(peer, *m);
  }
  void deliver(uint64_t peer, const IdentityMessage& reply) override { delivered.emplace_back(peer, reply); }
};

struct VerifierFixture {
  EntityKeypair self = keypair(1);
  EntityKeypair prover = keypair(2);
  uint64_t peer = prover.node_id();
  uint64_t session = 0xC0FFEEull;
  ManualClock clock;
  PendingChallenges challenges;
  FakeSessions sessions;
  FakeStrikes strikes;
  IdentityBindingTable bindings;
  FakeSink sink;
  IdentityProofVerifier verifier{self.entity_id(), clock, challenges, sessions, strikes, bindings, sink};

  VerifierFixture() { sessions.ids[peer] = session; }

  // Sends a challenge request and returns the challenge the verifier answered with.
  IdentityChallenge request(uint64_t from, uint64_t rid) {
    sink.sent.clear();
    verifier.handle_event(from, encode_identity_message(ChallengeRequest{rid}));
    EXPECT_EQ(sink.sent.size(), 1u);
    const auto* c = std::get_if<ChallengeMessage>(&sink.sent.at(0).second);
    EXPECT_TRUE(c);
    if (!c) return {};
    EXPECT_EQ(c->request_id, rid);
    EXPECT_EQ(c->challenger, self.entity_id());
    return c->challenge;
  }

  ProofMessage proof(const EntityKeypair& who, uint64_t rid, const IdentityChallenge& c) {
    return ProofMessage{rid, who.entity_id(), c, sign_identity_proof(who, self.entity_id(), session, c)};
  }

  // Sends a proof and returns the result the verifier replied with.
  ResultMessage prove(uint64_t from, const ProofMessage& p) {
    sink.sent.clear();
    verifier.handle_event(from, encode_identity_message(p));
    EXPECT_EQ(sink.sent.size(), 1u);
    const auto* r = std::get_if<ResultMessage>(&sink.sent.at(0).second);
    EXPECT_TRUE(r);
    return r ? *r : ResultMessage{};
  }
};

TEST(IdentityProofVerifier, AcceptsAProofAndBindsTheKey) {
  VerifierFixture f;
  const auto c = f.request(f.peer, 7);
  const auto r = f.prove(f.peer, f.proof(f.prover, 7, c));
  EXPECT_EQ(r, (ResultMessage{7, true, IdentityResultCode::Accepted}));
  EXPECT_EQ(f.bindings.entity_of(f.peer), f.prover.entity_id());
  EXPECT_EQ(f.bindings.node_of_origin(f.prover.origin_hash()), f.peer);
  EXPECT_EQ(f.bindings.proof_session(f.peer), f.session);
  EXPECT_TRUE(f.strikes.strikes.empty());
}

TEST(IdentityProofVerifier, ChallengesExpireAfterThirtyWholeSeconds) {
  VerifierFixture f;
  const auto early = f.request(f.peer, 1);
  f.clock.advance(29s);
  EXPECT_EQ(f.prove(f.peer, f.proof(f.prover, 1, early)).code, IdentityResultCode::Accepted);

  const auto late = f.request(f.peer, 2);
  f.clock.advance(31s);
  EXPECT_EQ(f.prove(f.peer, f.proof(f.prover, 2, late)), (ResultMessage{2, false, IdentityResultCode::NoPendingChallenge}));

  const auto boundary = f.request(f.peer, 3);
  f.clock.advance(29s + 999ms);  // 29 whole seconds
  EXPECT_EQ(f.prove(f.peer, f.proof(f.prover, 3, boundary)).code, IdentityResultCode::Accepted);
  const auto exact = f.request(f.peer, 4);
  f.clock.advance(30s);
  EXPECT_EQ(f.prove(f.peer, f.proof(f.prover, 4, exact)).code, IdentityResultCode::NoPendingChallenge);
}

TEST(IdentityProofVerifier, ReplayedProofFindsNoChallenge) {
  VerifierFixture f;
  const auto c = f.request(f.peer, 1);
  const auto p = f.proof(f.prover, 1, c);
  EXPECT_EQ(f.prove(f.peer, p).code, IdentityResultCode::Accepted);
  EXPECT_EQ(f.prove(f.peer, p), (ResultMessage{1, false, IdentityResultCode::NoPendingChallenge}));
}

TEST(IdentityProofVerifier, FifthChallengeEvictsTheFirst) {
  VerifierFixture f;
  std::vector<IdentityChallenge> cs;
  for (uint64_t i = 0; i < 5; ++i) cs.push_back(f.request(f.peer, i));
  EXPECT_EQ(f.prove(f.peer, f.proof(f.prover, 0, cs[0])).code, IdentityResultCode::NoPendingChallenge);
  for (uint64_t i = 1; i < 5; ++i) {
    EXPECT_EQ(f.prove(f.peer, f.proof(f.prover, i, cs[i])).code, IdentityResultCode::Accepted) << i;
  }
}

TEST(IdentityProofVerifier, FullTableRefusesNewPeersUntilChallengesExpire) {
  VerifierFixture f;
  for (uint64_t p = 1; p <= kMaxChallengePeers; ++p) {
    ASSERT_TRUE(f.challenges.issue(p + 1'000'000, 1, f.clock.now()));
  }
  ASSERT_EQ(f.challenges.peers(), kMaxChallengePeers);

  f.sink.sent.clear();
  f.verifier.handle_event(f.peer, encode_identity_message(ChallengeRequest{9}));
  ASSERT_EQ(f.sink.sent.size(), 1u);
  EXPECT_EQ(f.sink.sent[0].second, IdentityMessage(ResultMessage{9, false, IdentityResultCode::Refused}));

  EXPECT_TRUE(f.challenges.issue(1'000'001, 1, f.clock.now())) << "a peer with a pending challenge gets another";

  f.clock.advance(30s);  // every pending challenge has expired: the prune frees the table
  const auto c = f.request(f.peer, 10);
  EXPECT_EQ(f.challenges.peers(), 1u);
  EXPECT_EQ(f.prove(f.peer, f.proof(f.prover, 10, c)).code, IdentityResultCode::Accepted);
}

// A full table of live challenges costs a newcomer one look at the front of the order; once all
// but one peer's challenges expired, the next newcomer takes them all.
TEST(PendingChallenges, AFullTableOfLiveChallengesCostsANewcomerOneLook) {
  ManualClock clock;
  PendingChallenges challenges;
  const MonoTime t0 = clock.now();
  for (uint64_t p = 0; p < kMaxChallengePeers; ++p) ASSERT_TRUE(challenges.issue(1'000'000 + p, 1, t0));
  for (uint64_t n = 0; n < 1000; ++n) EXPECT_FALSE(challenges.issue(2'000'000 + n, 1, t0 + 1s + n * 10ms));
  EXPECT_EQ(challenges.examined(), 1000u) << "one look a newcomer";
  EXPECT_TRUE(challenges.issue(1'000'000, 1, t0 + 20s)) << "a peer in the table gets another";
  EXPECT_FALSE(challenges.issue(2'000'999, 1, t0 + 29s));
  EXPECT_EQ(challenges.examined(), 1001u);

  EXPECT_TRUE(challenges.issue(3'000'000, 1, t0 + 30s));  // all but one peer's challenges expired
  EXPECT_EQ(challenges.examined(), 1001u + kMaxChallengePeers) << "the peers taken and the one kept";
  EXPECT_EQ(challenges.peers(), 2u);
  EXPECT_EQ(challenges.positions(), 2u);
}

// Challenges issued 1 ms apart expire one at a time: each newcomer after the next expiry takes
// that peer and looks at the one behind it, never the whole table.
TEST(PendingChallenges, ChallengesThatExpireOneByOneCostANewcomerWhatItTakes) {
  ManualClock clock;
  PendingChallenges challenges;
  const MonoTime t0 = clock.now();
  for (uint64_t p = 0; p < kMaxChallengePeers; ++p) ASSERT_TRUE(challenges.issue(1'000'000 + p, 1, t0 + p * 1ms));
  const uint64_t before = challenges.examined();
  for (uint64_t n = 0; n < 1000; ++n) {
    ASSERT_TRUE(challenges.issue(2'000'000 + n, 1, t0 + 30s + n * 1ms + 500us)) << n;
    ASSERT_FALSE(challenges.remove_peer(1'000'000 + n)) << "the peer whose challenge expired made room: " << n;
  }
  EXPECT_EQ(challenges.examined() - before, 2000u) << "the peer taken and the one behind it";
  EXPECT_EQ(challenges.peers(), kMaxChallengePeers);
  EXPECT_EQ(challenges.positions(), kMaxChallengePeers);
}

// The order follows every change of when a peer's last challenge expires, made before or after a
// newcomer that found the table full: a proof that leaves a peer holding an older challenge only
// (or none), a removal, and a fresh challenge that moves a peer's expiry out. Peer 1 holds
// challenges issued at t0 (expiring at t0 + 30 s) and t0 + 20 s; the other peers' expire at t0 + 50 s.
TEST(PendingChallenges, TheOrderFollowsEveryChangeOfWhenAPeersChallengesExpire) {
  struct Case {
    const char* name;
    bool newcomer_first;  // a newcomer at t0 + 21 s is refused before the change
    bool use_newer;       // a proof uses the challenge of t0 + 20 s at t0 + 22 s
    bool use_older;       // a proof uses the challenge of t0 at t0 + 22 s
    bool remove;          // peer 1 is removed at t0 + 22 s
    bool renew;           // peer 1 gets another challenge at t0 + 22 s
    bool newcomer_in;     // a newcomer at t0 + 30 s
  };
  const Case cases[] = {
      {"nothing changes", false, false, false, false, false, false},
      {"the newer one used", false, true, false, false, false, true},
      {"the newer one used, after a refused newcomer", true, true, false, false, false, true},
      {"the older one used: the newer one still lives", true, false, true, false, false, false},
      {"both used: the peer goes", true, true, true, false, false, true},
      {"removed", true, false, false, true, false, true},
      {"the newer one used, then another issued", true, true, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    PendingChallenges challenges;
    const MonoTime t0 = clock.now();
    const IdentityChallenge older = challenges.issue(1, 7, t0).value();
    const IdentityChallenge newer = challenges.issue(1, 7, t0 + 20s).value();
    for (uint64_t p = 1; p < kMaxChallengePeers; ++p) ASSERT_TRUE(challenges.issue(1'000'000 + p, 1, t0 + 20s));
    if (c.newcomer_first) {
      EXPECT_FALSE(challenges.issue(2, 1, t0 + 21s));
    }
    if (c.use_newer) {
      EXPECT_TRUE(challenges.check(1, 7, newer, t0 + 22s));
    }
    if (c.use_older) {
      EXPECT_TRUE(challenges.check(1, 7, older, t0 + 22s));
    }
    if (c.remove) {
      EXPECT_TRUE(challenges.remove_peer(1));
    }
    if (c.renew) {
      EXPECT_TRUE(challenges.issue(1, 7, t0 + 22s));
    }
    EXPECT_EQ(challenges.positions(), challenges.peers());
    const uint64_t before = challenges.examined();
    EXPECT_EQ(challenges.issue(3, 1, t0 + 30s).has_value(), c.newcomer_in);
    EXPECT_LE(challenges.examined() - before, 2u);
    EXPECT_EQ(challenges.positions(), challenges.peers());
    EXPECT_LE(challenges.peers(), kMaxChallengePeers);
  }
}

// Proofs that use up challenges while newcomers arrive on another thread: each use's lowering is in
// the order as soon as it is made. Only the proofs free places, so once the threads are done,
// newcomers are taken in until one is refused, and by then no peer left with only expired
// challenges is kept.
TEST(PendingChallenges, ProofsMadeWhileNewcomersArriveAreAllFound) {
  constexpr uint64_t kProofs = 1000;
  ManualClock clock;
  PendingChallenges challenges;
  const MonoTime t0 = clock.now();
  std::vector<IdentityChallenge> newer;
  for (uint64_t p = 0; p < kProofs; ++p) {
    ASSERT_TRUE(challenges.issue(p, 7, t0));  // expires at t0 + 30 s
    newer.push_back(challenges.issue(p, 7, t0 + 20s).value());
  }
  for (uint64_t p = kProofs; p < kMaxChallengePeers; ++p) ASSERT_TRUE(challenges.issue(p, 1, t0 + 20s));
  std::thread proofs([&] {
    for (uint64_t p = 0; p < kProofs; ++p) EXPECT_TRUE(challenges.check(p, 7, newer[p], t0 + 22s));
  });
  uint64_t next = 1'000'000;
  std::thread newcomers([&] {
    for (; next < 1'000'000 + kProofs; ++next) (void)challenges.issue(next, 1, t0 + 30s);
  });
  proofs.join();
  newcomers.join();
  for (uint64_t more = 0; more <= kProofs; ++more, ++next) {
    if (!challenges.issue(next, 1, t0 + 30s)) break;
  }
  EXPECT_FALSE(challenges.issue(next, 1, t0 + 30s)) << "the proofs free " << kProofs << " places at most";
  for (uint64_t p = 0; p < kProofs; ++p) ASSERT_FALSE(challenges.remove_peer(p)) << p;
  EXPECT_EQ(challenges.positions(), challenges.peers());
}

TEST(IdentityProofVerifier, KeyOfAnotherNodeIdIsCode4AndAStrike) {
  VerifierFixture f;
  const auto c = f.request(f.peer, 1);
  const EntityKeypair other = keypair(3);
  EXPECT_EQ(f.prove(f.peer, f.proof(other, 1, c)), (ResultMessage{1, false, IdentityResultCode::NodeIdMismatch}));
  EXPECT_EQ(f.strikes.strikes[f.peer], 1);
  EXPECT_FALSE(f.bindings.entity_of(f.peer));
}

TEST(IdentityProofVerifier, FlippedSignatureBitIsCode5AndAStrike) {
  VerifierFixture f;
  const auto c = f.request(f.peer, 1);
  auto p = f.proof(f.prover, 1, c);
  p.signature[10] ^= 0x04;
  EXPECT_EQ(f.prove(f.peer, p), (ResultMessage{1, false, IdentityResultCode::InvalidSignature}));
  EXPECT_EQ(f.strikes.strikes[f.peer], 1);
}

TEST(IdentityProofVerifier, ProofSignedForAnotherSessionFails) {
  VerifierFixture f;
  const auto c = f.request(f.peer, 1);
  ProofMessage p{1, f.prover.entity_id(), c, sign_identity_proof(f.prover, f.self.entity_id(), f.session + 1, c)};
  EXPECT_EQ(f.prove(f.peer, p).code, IdentityResultCode::InvalidSignature);
}

TEST(IdentityProofVerifier, ConflictingBindingIsCode6AndTheSameKeyAgainIsAccepted) {
  VerifierFixture f;
  const EntityId squatter = keypair(9).entity_id();
  ASSERT_TRUE(f.bindings.bind_proven(f.peer, squatter, 1));
  const auto c = f.request(f.peer, 1);
  EXPECT_EQ(f.prove(f.peer, f.proof(f.prover, 1, c)), (ResultMessage{1, false, IdentityResultCode::ConflictingBinding}));
  EXPECT_EQ(f.bindings.entity_of(f.peer), squatter);

  f.bindings.unbind(f.peer);
  const auto c2 = f.request(f.peer, 2);
  EXPECT_EQ(f.prove(f.peer, f.proof(f.prover, 2, c2)).established, true);
  const auto c3 = f.request(f.peer, 3);
  EXPECT_EQ(f.prove(f.peer, f.proof(f.prover, 3, c3)), (ResultMessage{3, true, IdentityResultCode::Accepted}));
}

TEST(IdentityProofVerifier, BlockedPeersAndPeersWithoutSession) {
  VerifierFixture f;
  f.strikes.blocked_peers.insert(f.peer);
  f.verifier.handle_event(f.peer, encode_identity_message(ChallengeRequest{5}));
  ASSERT_EQ(f.sink.sent.size(), 1u);
  EXPECT_EQ(f.sink.sent[0].second, IdentityMessage(ResultMessage{5, false, IdentityResultCode::Refused}));

  f.sink.sent.clear();
  f.verifier.handle_event(42, encode_identity_message(ChallengeRequest{6}));
  EXPECT_TRUE(f.sink.sent.empty()) << "no session: nothing is sent";

  IdentityChallenge c{};
  EXPECT_EQ(f.prove(42, ProofMessage{6, f.prover.entity_id(), c, {}}), (ResultMessage{6, false, IdentityResultCode::NoSession}));
}

TEST(IdentityProofVerifier, MalformedEventsAreIgnoredAndRepliesAreHandedOn) {
  VerifierFixture f;
  std::vector<uint8_t> ten(10, 0);
  f.verifier.handle_event(f.peer, ten);
  std::vector<uint8_t> bad_code = encode_identity_message(ResultMessage{1, false, IdentityResultCode::Accepted});
  bad_code[10] = 7;
  f.verifier.handle_event(f.peer, bad_code);
  EXPECT_TRUE(f.sink.sent.empty());
  EXPECT_TRUE(f.sink.delivered.empty());
  EXPECT_EQ(f.challenges.peers(), 0u);

  const ResultMessage result{3, true, IdentityResultCode::Accepted};
  f.verifier.handle_event(f.peer, encode_identity_message(result));
  const ChallengeMessage challenge{4, f.self.entity_id(), {}};
  f.verifier.handle_event(f.peer, encode_identity_message(challenge));
  ASSERT_EQ(f.sink.delivered.size(), 2u);
  EXPECT_EQ(f.sink.delivered[0].second, IdentityMessage(result));
  EXPECT_EQ(f.sink.delivered[1].second, IdentityMessage(challenge));
}

TEST(VerifyIdentityProof, KeyThatIsNotAPointIsInvalid) {
  std::array<uint8_t, 32> bad{};
  bad.fill(0xFF);  // y above the field prime: does not decode
  const EntityId key(bad);
  IdentityChallenge c{};
  EXPECT_EQ(verify_identity_proof(keypair(1).entity_id(), key, derive_node_id(key), 1, c, {}), ProofCheck::InvalidKey);
}

// ---- a proof whose session is taken away while it is checked ----------------------------------

// Runs what the node does meanwhile right before and right after the bind; takes a proof back as
// the node's binder does: a peer that holds a session again keeps the binding.
struct SeamBinder final : IdentityBinder {
  IdentityBindingTable* table = nullptr;
  const FakeSessions* sessions = nullptr;
  std::function<void()> before;
  std::function<void()> after;
  bool bind_proven(uint64_t peer, const EntityId& key, uint64_t session_id) override {
    if (before) std::exchange(before, {})();
    const bool bound = table->bind_proven(peer, key, session_id);
    if (after) std::exchange(after, {})();
    return bound;
  }
  bool unbind_proven(uint64_t peer, uint64_t session_id) override {
    if (sessions->session_id(peer)) {
      table->release_proven(peer, session_id);
      return false;
    }
    return table->unbind_proven(peer, session_id);
  }
};

struct SessionRaceFixture {
  EntityKeypair self = keypair(1);
  EntityKeypair prover = keypair(2);
  uint64_t peer = prover.node_id();
  uint64_t session = 0xC0FFEEull;
  ManualClock clock;
  PendingChallenges challenges;
  FakeSessions sessions;
  FakeStrikes strikes;
  IdentityBindingTable bindings;
  SeamBinder binder;
  FakeSink sink;
  IdentityProofVerifier verifier{self.entity_id(), clock, challenges, sessions, strikes, binder, sink};

  SessionRaceFixture() {
    sessions.ids[peer] = session;
    binder.table = &bindings;
    binder.sessions = &sessions;
  }

  // What the node does when the session goes: the departure takes the binding of a run that is
  // lost (and keeps that of one that lives on) and the proof session; the session leaves.
  void departure(bool lives_on) {
    sessions.ids.erase(peer);
    if (!lives_on) bindings.unbind(peer);
    bindings.forget_proof_session(peer);
  }

  // Runs one exchange on `session`; returns the result and whether one was sent.
  std::optional<ResultMessage> exchange(uint64_t rid) {
    sink.sent.clear();
    verifier.handle_event(peer, encode_identity_message(ChallengeRequest{rid}));
    if (sink.sent.size() != 1) return std::nullopt;
    const auto* c = std::get_if<ChallengeMessage>(&sink.sent[0].second);
    if (!c) return std::nullopt;
    const ProofMessage p{rid, prover.entity_id(), c->challenge,
                         sign_identity_proof(prover, self.entity_id(), session, c->challenge)};
    sink.sent.clear();
    verifier.handle_event(peer, encode_identity_message(p));
    if (sink.sent.size() != 1) return std::nullopt;
    const auto* r = std::get_if<ResultMessage>(&sink.sent[0].second);
    if (!r) return std::nullopt;
    return *r;
  }
};

// Where the peer's session goes relative to the proof's checks and its bind, and what the node
// holds of the peer afterwards: a peer that does not hold the proof's session once it is answered
// keeps no proof session of it, and no binding that proof made unless it holds another session by
// then (that session's departure takes it), and is answered as a peer without a session is; a
// binding that stood before the proof, or that another path made meanwhile, stays.
TEST(IdentityProofVerifier, AProofWhoseSessionGoesBeforeItIsAnsweredKeepsNothing) {
  enum class When { Never, BeforeTheCheck, BeforeTheBind, AfterTheBind, AfterTheAnswer };
  struct Case {
    const char* name;
    When when;
    bool announced_before = false;  // bound by a verified announcement before the proof
    bool lives_on = false;          // the departure keeps the binding
    bool back_on_another = false;   // the peer holds a new session once the old one went
    bool removal_after_bind = false;   // the departure ran before the bind, the removal after
    bool announced_meanwhile = false;  // an announcement binds the key again after the departure
    IdentityResultCode code;
    bool bound;
    std::optional<uint64_t> proof_session;
  };
  constexpr uint64_t S = 0xC0FFEEull;
  const Case cases[] = {
      {"never", When::Never, false, false, false, false, false, IdentityResultCode::Accepted, true, S},
      {"before the check", When::BeforeTheCheck, false, false, false, false, false, IdentityResultCode::NoSession,
       false, std::nullopt},
      {"between the verify and the bind", When::BeforeTheBind, false, false, false, false, false,
       IdentityResultCode::NoSession, false, std::nullopt},
      {"departure before the bind, removal after it", When::BeforeTheBind, false, false, false, true, false,
       IdentityResultCode::NoSession, false, std::nullopt},
      {"between the verify and the bind, back on another session", When::BeforeTheBind, false, false, true, false,
       false, IdentityResultCode::NoSession, true, std::nullopt},
      {"between the verify and the bind, bound before by an announcement of a run that lives on",
       When::BeforeTheBind, true, true, false, false, false, IdentityResultCode::NoSession, true, std::nullopt},
      {"between the bind and the answer", When::AfterTheBind, false, false, false, false, false,
       IdentityResultCode::NoSession, false, std::nullopt},
      {"between the bind and the answer, an announcement binding the key again", When::AfterTheBind, false, false,
       false, false, true, IdentityResultCode::NoSession, true, std::nullopt},
      {"after the answer", When::AfterTheAnswer, false, false, false, false, false, IdentityResultCode::Accepted,
       false, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SessionRaceFixture f;
    ASSERT_EQ(f.session, S);
    if (tc.announced_before) {
      ASSERT_EQ(f.bindings.bind_first(f.peer, f.prover.entity_id()), BindOutcome::Bound);
    }
    const auto go = [&f, &tc] {
      if (tc.removal_after_bind) {
        // The departure's part: the session still stands.
        if (!tc.lives_on) f.bindings.unbind(f.peer);
        f.bindings.forget_proof_session(f.peer);
        f.binder.after = [&f] { f.departure(false); };
        return;
      }
      f.departure(tc.lives_on);
      if (tc.back_on_another) f.sessions.ids[f.peer] = f.session + 1;
      if (tc.announced_meanwhile) {
        ASSERT_EQ(f.bindings.bind_first(f.peer, f.prover.entity_id()), BindOutcome::Bound);
      }
    };
    switch (tc.when) {
      case When::BeforeTheCheck: {
        // The challenge was issued on the session; it goes before the proof comes.
        f.verifier.handle_event(f.peer, encode_identity_message(ChallengeRequest{1}));
        ASSERT_EQ(f.sink.sent.size(), 1u);
        const auto* c = std::get_if<ChallengeMessage>(&f.sink.sent[0].second);
        ASSERT_TRUE(c);
        const IdentityChallenge challenge = c->challenge;
        f.sink.sent.clear();
        go();
        f.verifier.handle_event(f.peer, encode_identity_message(ProofMessage{
                                            1, f.prover.entity_id(), challenge,
                                            sign_identity_proof(f.prover, f.self.entity_id(), S, challenge)}));
        ASSERT_EQ(f.sink.sent.size(), 1u);
        EXPECT_EQ(f.sink.sent[0].second, IdentityMessage(ResultMessage{1, false, tc.code}));
        break;
      }
      case When::BeforeTheBind: f.binder.before = go; [[fallthrough]];
      case When::Never: {
        const auto r = f.exchange(1);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (ResultMessage{1, tc.code == IdentityResultCode::Accepted, tc.code}));
        break;
      }
      case When::AfterTheBind: {
        f.binder.after = go;
        const auto r = f.exchange(1);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (ResultMessage{1, false, tc.code}));
        break;
      }
      case When::AfterTheAnswer: {
        const auto r = f.exchange(1);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (ResultMessage{1, true, tc.code}));
        go();
        break;
      }
    }
    EXPECT_EQ(f.bindings.entity_of(f.peer).has_value(), tc.bound);
    EXPECT_EQ(f.bindings.node_of_origin(f.prover.origin_hash()).has_value(), tc.bound);
    EXPECT_EQ(f.bindings.proof_session(f.peer), tc.proof_session);
    EXPECT_TRUE(f.strikes.strikes.empty());
    if (tc.back_on_another) {
      // On its new session the peer proves again, and that proof holds.
      f.session = S + 1;
      const auto again = f.exchange(2);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, (ResultMessage{2, true, IdentityResultCode::Accepted}));
      EXPECT_EQ(f.bindings.proof_session(f.peer), S + 1);
    }
  }
}

// Taking a proof back removes only the binding a proof on that session made: not one that stood
// before it, not one made again after it was removed, not one a proof on another session made.
TEST(IdentityBindingTable, UnbindProvenTakesOnlyTheBindingThatProofMade) {
  const EntityKeypair k = keypair(2);
  const uint64_t n = k.node_id();
  {
    IdentityBindingTable t;
    ASSERT_TRUE(t.bind_proven(n, k.entity_id(), 5));
    t.forget_proof_session(n);  // the session's removal ran between the bind and the check
    EXPECT_TRUE(t.unbind_proven(n, 5));
    EXPECT_FALSE(t.entity_of(n));
    EXPECT_FALSE(t.node_of_origin(k.origin_hash()));
    EXPECT_FALSE(t.unbind_proven(n, 5)) << "twice";
  }
  {
    IdentityBindingTable t;
    ASSERT_EQ(t.bind_first(n, k.entity_id()), BindOutcome::Bound);
    ASSERT_TRUE(t.bind_proven(n, k.entity_id(), 5));
    EXPECT_FALSE(t.unbind_proven(n, 5)) << "bound before the proof";
    EXPECT_EQ(t.entity_of(n), k.entity_id());
    EXPECT_FALSE(t.proof_session(n)) << "the proof session of a session gone is forgotten";
  }
  {
    IdentityBindingTable t;
    ASSERT_TRUE(t.bind_proven(n, k.entity_id(), 5));
    ASSERT_TRUE(t.unbind(n));
    ASSERT_EQ(t.bind_first(n, k.entity_id()), BindOutcome::Bound);
    EXPECT_FALSE(t.unbind_proven(n, 5)) << "made again by an announcement";
    EXPECT_EQ(t.entity_of(n), k.entity_id());
  }
  {
    IdentityBindingTable t;
    ASSERT_TRUE(t.bind_proven(n, k.entity_id(), 6));
    ASSERT_TRUE(t.bind_proven(n, k.entity_id(), 5));
    EXPECT_FALSE(t.unbind_proven(n, 5)) << "made by a proof on another session";
    EXPECT_EQ(t.entity_of(n), k.entity_id());
    EXPECT_FALSE(t.proof_session(n));
    ASSERT_TRUE(t.bind_proven(n, k.entity_id(), 7));
    EXPECT_FALSE(t.unbind_proven(n, 5)) << "a later proof's session stays";
    EXPECT_EQ(t.proof_session(n), 7u);
  }
}

// The proof's session is replaced (no departure: the peer's new session stands in for it) between
// the bind and the check, and the peer's verified announcement on the new session finds the key
// bound already (AlreadyBound, so that path binds nothing of its own): the binding the
// announcement vouches for stays, though the proof is answered as one without a session.
TEST(IdentityProofVerifier, AnAnnouncementOnTheReplacingSessionKeepsTheBindingTheProofFoundMade) {
  SessionRaceFixture f;
  f.binder.after = [&f] {
    f.sessions.ids[f.peer] = f.session + 1;  // replaced: the install does not unbind
    ASSERT_EQ(f.bindings.bind_first(f.peer, f.prover.entity_id()), BindOutcome::AlreadyBound);
  };
  const auto r = f.exchange(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ResultMessage{1, false, IdentityResultCode::NoSession}));
  EXPECT_TRUE(f.bindings.entity_of(f.peer).has_value())
      << "the announcement on the new session was told the key is bound; the proof's undo took it";
}

}  // namespace
}  // namespace qel::identity
