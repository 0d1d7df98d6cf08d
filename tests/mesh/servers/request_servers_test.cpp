// The identity-proof and subnet-admission servers over the groups they take: challenges, proofs and
// the binding they make, strikes and blocks, the admission branch's throttles and one-at-a-time
// permit, and answers that complete only the named peer's pending request.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/servers/admission_server.hpp"
#include "src/adapter/qel/mesh/servers/identity_server.hpp"
#include "src/adapter/qel/mesh/servers/request_replies.hpp"
#include "src/adapter/qel/mesh/servers/request_servers.hpp"
#include "src/runtime/semaphore.hpp"
#include "tests/mesh/membership_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using identity::ChallengeMessage;
using identity::ChallengeRequest;
using identity::IdentityMessage;
using identity::IdentityResultCode;
using identity::ProofMessage;
using identity::ResultMessage;
using test::MembershipFixture;
using test::Peer;
using ::qel::test::wait_until;

// The session every test gives its peer through give_session, and the session a proof is signed
// over by default; kSession + 1 or + 7 makes a proof over some other session.
constexpr uint64_t kSession = 0x5E55;

// Records each (peer, encoded event) the identity server would send, so tests decode its answers;
// the mutex keeps send and take from racing on sent_ if they run on different threads.
class RecordingIdentityReplies final : public IdentityReplies {
 public:
  void send(uint64_t peer, std::vector<uint8_t> event) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(peer, std::move(event));
  }
  // Hands over every reply recorded so far and leaves the list empty, so each call sees only the
  // replies made since the last one.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sent_;
};

struct IdentityFixture : MembershipFixture {
  // Runs in the constructor body, after self_key and replies_out have taken their member
  // initialisers, so the server answers as self_key's entity and writes into the recorder the
  // tests read.
  IdentityFixture() { server = IdentityServer::create(servers, self_key.entity_id(), replies_out); }

  // Encodes the message and feeds the bytes to handle_event, so every test also goes through the
  // server's decoding.
  void handle(uint64_t peer, const IdentityMessage& m) { server->handle_event(peer, identity::encode_identity_message(m)); }
  // The one reply the last event produced, decoded.
  IdentityMessage reply(uint64_t to) {
    // Expects exactly one reply, addressed to `to`; with none it returns a default ResultMessage
    // so the caller's checks fail instead of indexing an empty vector.
    auto sent = replies_out->take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return ResultMessage{};
    EXPECT_EQ(sent[0].first, to);
    return identity::decode_identity_message(sent[0].second).value();
  }
  // Asks for a challenge under request_id and returns it, or a default ChallengeMessage if the
  // server answered with another kind of message.
  ChallengeMessage challenge(const Peer& p, uint64_t request_id) {
    handle(p.id, ChallengeRequest{request_id});
    const auto m = reply(p.id);
    EXPECT_TRUE(std::holds_alternative<ChallengeMessage>(m));
    return std::holds_alternative<ChallengeMessage>(m) ? std::get<ChallengeMessage>(m) : ChallengeMessage{};
  }
  // Signs as peer p over the challenger, the session and the challenge bytes, under the
  // challenge's request id plus one: challenge(p, 10) gives a proof with id 11, which is why the
  // results below carry 11, 2, 4 and 6.
  ProofMessage proof(const Peer& p, const ChallengeMessage& c, uint64_t signed_session = kSession) {
    const auto keypair = identity::EntityKeypair::from_signing_key(p.key);
    return ProofMessage{c.request_id + 1, p.entity, c.challenge,
                        identity::sign_identity_proof(keypair, c.challenger, signed_session, c.challenge)};
  }
  // Sends the proof from p's node id and returns the server's result, or a default one if it
  // answered otherwise.
  ResultMessage prove(const Peer& p, const ProofMessage& m) {
    handle(p.id, m);
    const auto r = reply(p.id);
    EXPECT_TRUE(std::holds_alternative<ResultMessage>(r));
    return std::holds_alternative<ResultMessage>(r) ? std::get<ResultMessage>(r) : ResultMessage{};
  }
  // Reads the request limiter's entry for the peer; a peer with no entry counts as 0 strikes.
  uint16_t strikes(uint64_t peer) const {
    auto e = servers.requests.limiter->entry(peer);
    return e ? e->count : 0;
  }

  // The server's own key; each challenge it issues must name this key's entity id as challenger.
  identity::EntityKeypair self_key = identity::EntityKeypair::from_signing_key(::qel::testing::key_of(90));
  std::shared_ptr<RecordingIdentityReplies> replies_out = std::make_shared<RecordingIdentityReplies>();
  std::shared_ptr<IdentityServer> server;
};

// The shape of every refusal: not established, carrying the given code under the given request id.
ResultMessage refused(uint64_t request_id, IdentityResultCode code) { return ResultMessage{request_id, false, code}; }

TEST(IdentityServer, AProvenKeyIsBoundAndTheEntityIndexRebuilt) {
  IdentityFixture f;
  const Peer p(1);
  f.give_session(p.id, kSession);
  // Taken before the proof so the check below shows the binding itself rebuilt the index.
  const uint64_t generation = f.servers.org_routing.entity_index->generation();

  const ChallengeMessage c = f.challenge(p, 10);
  EXPECT_EQ(c.request_id, 10u);
  EXPECT_EQ(c.challenger, f.self_key.entity_id());
  const ProofMessage m = f.proof(p, c);
  // The result answers the proof's request id 11, not the challenge's 10.
  EXPECT_EQ(f.prove(p, m), (ResultMessage{11, true, IdentityResultCode::Accepted}));

  // The binding is readable both ways, node to entity and origin hash of the entity to node, along
  // with the session the proof was made over.
  EXPECT_EQ(f.servers.identity.bindings->entity_of(p.id), p.entity);
  EXPECT_EQ(f.servers.identity.bindings->node_of_origin(identity::derive_origin_hash(p.entity)), p.id);
  EXPECT_EQ(f.servers.identity.bindings->proof_session(p.id), kSession);
  EXPECT_GT(f.servers.org_routing.entity_index->generation(), generation) << "a new binding rebuilds the index";

  // The same challenge answered again has been used.
  EXPECT_EQ(f.prove(p, m), refused(11, IdentityResultCode::NoPendingChallenge));
  // A replayed proof is refused without costing a strike.
  EXPECT_EQ(f.strikes(p.id), 0u);
}

TEST(IdentityServer, ARenewalOnANewSessionOnlyMovesTheProofSession) {
  IdentityFixture f;
  const Peer p(2);
  f.give_session(p.id, kSession);
  ASSERT_TRUE(f.prove(p, f.proof(p, f.challenge(p, 1))).established);
  // Taken after the first binding, so the check below isolates what the renewal changes.
  const uint64_t generation = f.servers.org_routing.entity_index->generation();

  // The peer's session moves on, so the renewal proof must be signed over kSession + 1 to be
  // accepted.
  f.give_session(p.id, kSession + 1);
  EXPECT_TRUE(f.prove(p, f.proof(p, f.challenge(p, 3), kSession + 1)).established);
  EXPECT_EQ(f.servers.identity.bindings->proof_session(p.id), kSession + 1);
  EXPECT_EQ(f.servers.identity.bindings->entity_of(p.id), p.entity);
  EXPECT_EQ(f.servers.org_routing.entity_index->generation(), generation) << "the binding did not change";
}

TEST(IdentityServer, RefusedProofs) {
  IdentityFixture f;
  const Peer p(3);
  const Peer other(4);
  f.give_session(p.id, kSession);

  // Signed over another session: a bad signature, struck.
  EXPECT_EQ(f.prove(p, f.proof(p, f.challenge(p, 1), kSession + 7)), refused(2, IdentityResultCode::InvalidSignature));
  EXPECT_EQ(f.strikes(p.id), 1u);
  // Another entity's key: its node id is not the sender's, struck.
  {
    const ChallengeMessage c = f.challenge(p, 3);
    ProofMessage m = f.proof(other, c);
    // The proof carries other's entity but arrives from p's node id; refused under 4, challenge 3
    // plus one, and the strike count goes from 1 to 2.
    EXPECT_EQ(f.prove(p, m), refused(4, IdentityResultCode::NodeIdMismatch));
    EXPECT_EQ(f.strikes(p.id), 2u);
  }
  // Bound to another key by another path: a conflict, no strike, the old key kept.
  ASSERT_EQ(f.servers.identity.bindings->bind_first(p.id, other.entity), identity::BindOutcome::Bound);
  EXPECT_EQ(f.prove(p, f.proof(p, f.challenge(p, 5))), refused(6, IdentityResultCode::ConflictingBinding));
  EXPECT_EQ(f.servers.identity.bindings->entity_of(p.id), other.entity);
  EXPECT_EQ(f.strikes(p.id), 2u);
  // No session: NoSession is addressed to the sender (its reply sink drops it without a session).
  const Peer lone(5);
  // lone was never given a session; its proof carries an empty challenge and signature and is
  // refused with NoSession under the message's own id 9.
  f.handle(lone.id, ProofMessage{9, lone.entity, {}, {}});
  EXPECT_EQ(std::get<ResultMessage>(f.reply(lone.id)), refused(9, IdentityResultCode::NoSession));
}

TEST(IdentityServer, ABlockedPeerGetsNoChallengeButItsBlockRunsOut) {
  IdentityFixture f;
  const Peer p(6);
  f.give_session(p.id, kSession);
  // Sixteen proofs signed over the wrong session, each a strike; request ids step by two so a
  // challenge id and its proof's id plus one never repeat across rounds.
  for (int i = 0; i < 16; ++i) {
    f.prove(p, f.proof(p, f.challenge(p, 100 + 2 * i), kSession + 1));
  }
  f.handle(p.id, ChallengeRequest{7});
  // After those strikes even a challenge request is answered Refused, under the request's own id
  // 7.
  EXPECT_EQ(std::get<ResultMessage>(f.reply(p.id)), refused(7, IdentityResultCode::Refused));
  // Zero also shows that each of the sixteen earlier challenges was used up by its proof.
  EXPECT_EQ(f.servers.identity.challenges->peers(), 0u) << "no challenge is issued to a blocked peer";
  // Once the fixture's clock moves 30 seconds the block has run out, and challenge() again expects
  // a ChallengeMessage.
  f.clock.advance(30s);
  (void)f.challenge(p, 8);
}

TEST(IdentityServer, MalformedEventsAreDroppedAndAnswersCompleteOnlyTheNamedPeersRequest) {
  IdentityFixture f;
  const Peer p(7);
  f.give_session(p.id, kSession);
  const ProofMessage m = f.proof(p, f.challenge(p, 1));
  auto bytes = identity::encode_identity_message(m);
  bytes.pop_back();  // 136 bytes
  f.server->handle_event(p.id, bytes);
  auto result = identity::encode_identity_message(ResultMessage{40, false, IdentityResultCode::Refused});
  result[10] = 7;  // no such reason
  // Registers request 40 as pending and owned by p; only an answer from p may complete it.
  auto rx = f.servers.requests.identity->expect(40, p.id);
  f.server->handle_event(p.id, result);
  // Neither the truncated proof nor the result with a bad reason was answered or delivered to
  // request 40.
  EXPECT_TRUE(f.replies_out->take().empty());
  EXPECT_TRUE(f.servers.requests.identity->contains(40));

  // The same answer from a different node id leaves request 40 waiting for p.
  f.handle(p.id + 1, ResultMessage{40, true, IdentityResultCode::Accepted});
  EXPECT_TRUE(f.servers.requests.identity->contains(40)) << "another peer's answer leaves it pending";
  f.handle(p.id, ResultMessage{40, true, IdentityResultCode::Accepted});
  EXPECT_FALSE(f.servers.requests.identity->contains(40));
  // try_recv does not wait: the answer was delivered during handle itself.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::get<ResultMessage>(*got), (ResultMessage{40, true, IdentityResultCode::Accepted}));
  EXPECT_TRUE(f.replies_out->take().empty()) << "answers are never answered";
  // The unanswered proof still holds its challenge.
  EXPECT_EQ(f.prove(p, m).established, true);
}

// ---- subnet admission ---------------------------------------------------------------------------

class RecordingAdmissionReplies final : public AdmissionReplies {
 public:
  // With a gate set, the reply is recorded only after a permit is taken, so a test can hold an
  // admission task inside its reply until it adds permits.
  asio::awaitable<bool> send(uint64_t peer, std::vector<uint8_t> event) override {
    if (gate) (void)co_await gate->acquire(1);  // the permit goes back to the gate as it ends
    std::lock_guard lock(mu);
    sent.emplace_back(peer, std::move(event));
    co_return true;
  }
  // Public so tests read sent directly; they do so only after the tasks that write it have been
  // joined or when none ran.
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sent;
  // Set: each send first waits for one of its permits, holding the admission task at its reply.
  std::shared_ptr<runtime::Semaphore> gate;
};

struct AdmissionFixture : MembershipFixture {
  AdmissionFixture() {
    // The server answers as the entity of key 91's public key, shares the epoch counter and
    // replies into replies_out.
    server = AdmissionServer::create(servers, identity::EntityId(::qel::testing::key_of(91).public_key()), epoch,
                                     replies_out);
  }
  subnet::AdmissionDispatchResult handle(uint64_t peer, std::span<const uint8_t> event) {
    return server->handle_event(peer, event);
  }
  // Blocks on the manual runtime until the spawned task ends, expecting success; r.task must be
  // set, which only a Spawned outcome gives.
  void join(subnet::AdmissionDispatchResult& r) { EXPECT_TRUE(m.rt.block_on(::qel::test::join_of(*r.task)).ok()); }

  ::qel::test::ManualRuntime m;
  std::shared_ptr<std::atomic<uint32_t>> epoch = std::make_shared<std::atomic<uint32_t>>(1);
  std::shared_ptr<RecordingAdmissionReplies> replies_out = std::make_shared<RecordingAdmissionReplies>();
  std::shared_ptr<AdmissionServer> server;
};

using subnet::AdmissionDispatch;

TEST(AdmissionServer, RequestsAreServedOneAtATime) {
  AdmissionFixture f;
  const Peer p(8);
  f.give_session(p.id, kSession);
  const auto request = subnet::encode_admission_message(subnet::AdmissionChallengeRequest{1});
  // Two requests of one packet: the second finds the permit taken (the first task is held at its
  // reply until the gate opens, so it cannot have ended in between).
  f.replies_out->gate = std::make_shared<runtime::Semaphore>(0);
  auto first = f.handle(p.id, request);
  auto second = f.handle(p.id, request);
  ASSERT_EQ(first.outcome, AdmissionDispatch::Spawned);
  // The second request is turned away with no task spawned and, as the single recorded reply
  // shows, no answer.
  EXPECT_EQ(second.outcome, AdmissionDispatch::Busy);
  EXPECT_FALSE(second.task);
  f.replies_out->gate->add_permits(1);
  f.join(first);
  // After the first task ends the single admission permit is back.
  EXPECT_EQ(f.servers.requests.admission_permits->available(), 1u);
  ASSERT_EQ(f.replies_out->sent.size(), 1u) << "one reply, for the first request";
  EXPECT_EQ(f.replies_out->sent[0].first, p.id);
  const auto reply = subnet::decode_admission_message(f.replies_out->sent[0].second);
  ASSERT_TRUE(reply);
  // Each admission message kind carries request_id; the one reply answers request 1.
  EXPECT_EQ(std::visit([](const auto& m) { return m.request_id; }, *reply), 1u);
  EXPECT_EQ(f.handle(p.id, request).outcome, AdmissionDispatch::Spawned) << "the permit came back";
}

TEST(AdmissionServer, BlockedPeersAndAStoppingNodeGetNothing) {
  AdmissionFixture f;
  const Peer p(9);
  f.give_session(p.id, kSession);
  // The strikes go through the membership strike path into the same limiter, and they block
  // admission requests too.
  for (int i = 0; i < 16; ++i) {
    record_membership_strike(p.id, *f.servers.requests.limiter, f.servers.settings.limits,
                             f.clock.now());
  }
  const auto request = subnet::encode_admission_message(subnet::AdmissionChallengeRequest{1});
  EXPECT_EQ(f.handle(p.id, request).outcome, AdmissionDispatch::RateLimited);
  // Answers are not throttled.
  auto rx = f.servers.requests.admission->expect(5, p.id);
  EXPECT_EQ(f.handle(p.id, subnet::encode_admission_message(subnet::AdmissionWithdrawalResult{5, true})).outcome,
            AdmissionDispatch::Delivered);
  EXPECT_TRUE(rx.try_recv().ok());

  // The block runs out here, so the Busy below comes from the shutdown and not from the limiter.
  f.clock.advance(30s);
  f.servers.shutdown.trigger();
  // A stopping node answers a request Busy without sending anything or taking the permit, which
  // stays at 1.
  EXPECT_EQ(f.handle(p.id, request).outcome, AdmissionDispatch::Busy);
  EXPECT_TRUE(f.replies_out->sent.empty());
  EXPECT_EQ(f.servers.requests.admission_permits->available(), 1u);
}

TEST(AdmissionServer, MalformedEventsAreDroppedAndVerdictsCompleteTheNamedPeersRequest) {
  AdmissionFixture f;
  const Peer p(10);
  // A presentation whose credential-set length says 4,097.
  std::vector<uint8_t> oversized(249 + 4'097, 0);
  oversized[0] = 3;
  oversized[9] = 1;
  oversized[182] = 1;
  oversized[247] = 0x01;
  oversized[248] = 0x10;
  // The vector holds exactly the 249 leading bytes plus the 4,097 declared, so only the bound on
  // that length can refuse it.
  EXPECT_EQ(f.handle(p.id, oversized).outcome, AdmissionDispatch::Malformed);
  // A three-byte event is refused as Malformed as well.
  EXPECT_EQ(f.handle(p.id, std::vector<uint8_t>{1, 0, 0}).outcome, AdmissionDispatch::Malformed);

  struct Case {
    uint8_t verdict;
    bool completes;
  };
  // Three verdict bytes; only the first is refused as malformed and leaves the request pending.
  for (const Case c : {Case{24, false}, Case{0xFF, true}, Case{23, true}}) {
    SCOPED_TRACE(c.verdict);
    auto rx = f.servers.requests.admission->expect(77, p.id);
    // An encoded admission result for request 77 whose last byte is the case's verdict.
    std::vector<uint8_t> result = {4, 77, 0, 0, 0, 0, 0, 0, 0, c.verdict};
    f.handle(p.id + 1, result);
    EXPECT_TRUE(f.servers.requests.admission->contains(77)) << "another peer's answer leaves it pending";
    f.handle(p.id, result);
    EXPECT_EQ(!f.servers.requests.admission->contains(77), c.completes);
    auto got = rx.try_recv();
    ASSERT_EQ(got.ok(), c.completes);
    if (c.completes) {
      // Re-encoding the delivered message yields the same bytes, so the verdict passed through
      // unchanged.
      EXPECT_EQ(subnet::encode_admission_message(*got), result);
    }
    // Drops request 77 if it is still pending, so the next case's expect starts from an empty
    // table.
    f.servers.requests.admission->forget(77, p.id);
  }
  // None of the verdicts, and neither malformed event, drew a reply.
  EXPECT_TRUE(f.replies_out->sent.empty());
}

TEST(RequestServers, APacketsEventsGoToTheirServerInOrder) {
  AdmissionFixture f;
  auto identity_out = std::make_shared<RecordingIdentityReplies>();
  // Joins an identity server, answering as a default entity id into identity_out, with the
  // fixture's admission server.
  const RequestServers servers{f.ctx, IdentityServer::create(f.servers, identity::EntityId{}, identity_out), f.server};
  const Peer p(11);
  f.give_session(p.id, kSession);

  const auto unsub = wire::MembershipMessage{wire::MembershipMessage::Unsubscribe{1, test::channel_name("a")}}.encode().value();
  const std::vector<uint8_t> malformed = {0, 1};
  const auto unsub2 = wire::MembershipMessage{wire::MembershipMessage::Unsubscribe{2, test::channel_name("b")}}.encode().value();
  // Three events in one packet, the middle one malformed.
  const std::span<const uint8_t> events[] = {unsub, malformed, unsub2};
  // The packet's subprotocol is served, so dispatch returns true; the malformed event is dropped
  // and the two Unsubscribes are acked in packet order.
  EXPECT_TRUE(servers.dispatch(kMembershipSubprotocol, p.id, events));
  const auto acks = f.replies->take();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].request_id, 1u);
  EXPECT_EQ(acks[1].request_id, 2u);

  const auto request = identity::encode_identity_message(ChallengeRequest{3});
  const std::span<const uint8_t> one[] = {request};
  EXPECT_TRUE(servers.dispatch(identity::kIdentityProofSubprotocol, p.id, one));
  EXPECT_EQ(identity_out->take().size(), 1u);
  // 0x0A03 is not served: dispatch returns false and the identity server sees nothing.
  EXPECT_FALSE(servers.dispatch(0x0A03, p.id, one));
  EXPECT_FALSE(RequestServers::serves(0x0A03));
  EXPECT_TRUE(identity_out->take().empty());
}

// ---- replies on the wire --------------------------------------------------------------------

// A's reply senders, sending to B over a kit session whose datagrams the link proxy captures.
struct ReplyWireTest : ::testing::Test {
  ::qel::test::MeshKit kit{2};
  ::qel::test::KitLink& link = kit.connect(0, 1);
  MeshNode& a = kit.node(0);
  const uint64_t b = kit.id(1);
  // One reply path over A's tables and transport, shared by all three senders.
  const ReplyPath path{*a.tables(), a.transport()};
  MembershipAckSender acks{path};
  IdentityReplySender identity_replies{path};
  AdmissionReplySender admission_replies{path};

  // Runs `f` on a task of the kit's runtime, where the senders that never wait spawn their sends.
  void on_runtime(const std::function<void()>& f) {
    // f is passed as the coroutine's parameter, so it is copied into the coroutine frame and still
    // lives when the task runs.
    kit.rt().block_on([](std::function<void()> g) -> asio::awaitable<void> {
      g();
      co_return;
    }(f));
  }
  std::shared_ptr<wire::StreamEntry> stream(uint16_t id) {
    // Returns null if A never opened that stream to B; A's session to B must exist, since get(b)
    // is dereferenced.
    return a.tables()->sessions.table->get(b)->session->streams().find_stream(id);
  }
  // The first `n` datagrams A sent B, as B opens them.
  std::vector<::qel::test::OpenedPacket> b_received(size_t n) {
    // Waits for at least n captures, then opens every datagram captured so far with B's keys, so
    // later indices keep earlier ones.
    EXPECT_TRUE(wait_until([&] { return link.proxy->captured_count() >= n; }));
    std::vector<::qel::test::OpenedPacket> out;
    for (const auto& d : link.proxy->captured()) {
      auto opened = ::qel::test::open_captured(d.bytes, link.keys.b);
      EXPECT_TRUE(opened);
      if (opened) out.push_back(std::move(*opened));
    }
    return out;
  }
};

TEST_F(ReplyWireTest, EachReplyLeavesOnItsStreamAndOnlyAnAckIsCharged) {
  // send_ack returns nothing to await and spawns its send, so it must be called on a runtime task.
  on_runtime([&] { acks.send_ack(b, 7, false, wire::MembershipRejectReason::Unauthorized); });
  const auto ack = b_received(1).at(0);
  EXPECT_EQ(ack.header.subprotocol, kMembershipSubprotocol);
  EXPECT_EQ(ack.header.stream_id, kMembershipSubprotocol);
  EXPECT_EQ(ack.events, (std::vector<std::vector<uint8_t>>{{2, 7, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
  // The membership stream is charged the 11-byte Ack plus 88 bytes more.
  EXPECT_EQ(stream(kMembershipSubprotocol)->bytes_sent(), 11u + 88u) << "the Ack, its prefix, header and tag";

  const std::vector<uint8_t> challenge_reply = identity::encode_identity_message(ChallengeRequest{5});
  on_runtime([&] { identity_replies.send(b, challenge_reply); });
  const auto id_reply = b_received(2).at(1);
  EXPECT_EQ(id_reply.header.subprotocol, kIdentityProofSubprotocol);
  EXPECT_EQ(id_reply.events, (std::vector<std::vector<uint8_t>>{challenge_reply}));
  // Identity replies leave on their own stream but are never charged to it.
  EXPECT_EQ(stream(kIdentityProofSubprotocol)->bytes_sent(), 0u);

  const std::vector<uint8_t> verdict = {2, 1, 2, 3};
  // The admission sender is awaited and reports whether the reply went out.
  EXPECT_TRUE(kit.rt().block_on(admission_replies.send(b, verdict)));
  const auto adm_reply = b_received(3).at(2);
  EXPECT_EQ(adm_reply.header.subprotocol, kSubnetAdmissionSubprotocol);
  EXPECT_EQ(adm_reply.events, (std::vector<std::vector<uint8_t>>{verdict}));
  EXPECT_EQ(stream(kSubnetAdmissionSubprotocol)->bytes_sent(), 0u);
}

TEST_F(ReplyWireTest, ABlockedOrUnknownPeerGetsNothingAndNothingIsCharged) {
  // 0x0DD has no session at A, so nothing is sent and false comes back.
  EXPECT_FALSE(kit.rt().block_on(admission_replies.send(0x0DD, {1})));
  // Blocking B's address makes A refuse to send to B even though the session is up.
  a.tables()->addresses.blocked->insert(kit.addr_of(1, 0));
  EXPECT_FALSE(kit.rt().block_on(admission_replies.send(b, {1})));
  on_runtime([&] {
    acks.send_ack(b, 7, true, std::nullopt);
    identity_replies.send(b, {1});
    acks.send_ack(0x0DD, 8, true, std::nullopt);
  });
  // No stream was ever created for the refused sends.
  EXPECT_EQ(stream(kMembershipSubprotocol), nullptr) << "no charge, no number taken";
  EXPECT_EQ(stream(kIdentityProofSubprotocol), nullptr);
  EXPECT_EQ(link.proxy->captured_count(), 0u);
}

// ---- two nodes ----------------------------------------------------------------------------------

// Waits until `rx` yields its answer and returns it (none if it never does).
template <typename Rx>
auto answer_of(Rx& rx) -> std::optional<std::decay_t<decltype(*rx.try_recv())>> {
  // Polls try_recv until an answer arrives or wait_until gives up; its result is ignored, and an
  // empty optional means no answer came.
  std::optional<std::decay_t<decltype(*rx.try_recv())>> got;
  wait_until([&] {
    if (auto r = rx.try_recv(); r.ok()) got = std::move(*r);
    return got.has_value();
  });
  return got;
}

// A token for `subject` to subscribe to `channel`, valid around the kit's wall clock.
channel::PermissionToken subscribe_token(::qel::test::MeshKit& kit, const wire::Ed25519SigningKey& issuer,
                                         const identity::EntityId& subject, std::string_view channel) {
  channel::PermissionToken t;
  t.subject = subject.bytes();
  t.rights = channel::kRightSubscribe;
  t.scope = channel::channel_hash(channel);
  const uint64_t now_secs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(kit.clock().wall().time_since_epoch()).count());
  // Clamped at 0 so an early clock cannot make the unsigned subtraction wrap.
  t.not_before = now_secs > 60 ? now_secs - 60 : 0;
  t.not_after = now_secs + 3600;
  t.issuer = issuer.public_key();
  // The signature is set last, over signed_bytes of the fields already filled in.
  t.signature = issuer.sign(t.signed_bytes());
  return t;
}

TEST(RequestServersTwoNodes, BProvesItsKeyThenSubscribesWithATokenAndAListsIt) {
  ::qel::test::MeshKit kit(2);
  MeshNode& a = kit.node(0);
  MeshNode& b = kit.node(1);
  const uint64_t a_id = kit.id(0);
  const uint64_t b_id = kit.id(1);
  const identity::EntityId b_entity = b.identity()->entity_id();

  const wire::Ed25519SigningKey issuer = ::qel::testing::key_of(44);
  channel::ChannelConfig config;
  config.visibility = channel::ChannelVisibility::Global;
  config.token_issuers.push_back(issuer.public_key());
  // A is configured before the nodes start: alerts is global, tokens from issuer are trusted, and
  // the registry and token settings are installed.
  a.tables()->channels.configs->set("alerts", config);
  a.tables()->channels.auth->mark_registry_installed();
  a.tables()->channels.auth->install_tokens(std::make_shared<channel::TokenSettings>(channel::TokenSettings{}));

  kit.start_all();
  kit.handshake(1, 0);
  const auto session = b.tables()->sessions.table->get(a_id);
  ASSERT_TRUE(session);
  // The id of B's session to A, which B's proof below is signed over.
  const uint64_t session_id = session->session->session_id();
  const RequestTables& b_requests = b.tables()->requests;

  // B asks A for a challenge; A's reply reaches B's identity server, which hands it to B's request.
  const uint64_t rid = b_requests.ids->next();
  // Registered before the send, so A's answer finds a pending request owned by a_id.
  auto challenge_rx = b_requests.identity->expect(rid, a_id);
  const auto request = identity::encode_identity_message(ChallengeRequest{rid});
  ASSERT_TRUE(kit.rt().block_on(b.send_subprotocol(a_id, kIdentityProofSubprotocol, request)));
  const auto challenge = answer_of(challenge_rx);
  ASSERT_TRUE(challenge);
  const auto c = std::get<ChallengeMessage>(*challenge);
  EXPECT_EQ(c.challenger, a.identity()->entity_id());

  // B signs it over their session; A binds B's key.
  const uint64_t proof_rid = b_requests.ids->next();
  auto result_rx = b_requests.identity->expect(proof_rid, a_id);
  const auto proof = identity::encode_identity_message(ProofMessage{
      proof_rid, b_entity, c.challenge, identity::sign_identity_proof(*b.identity(), c.challenger, session_id, c.challenge)});
  ASSERT_TRUE(kit.rt().block_on(b.send_subprotocol(a_id, kIdentityProofSubprotocol, proof)));
  const auto result = answer_of(result_rx);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<ResultMessage>(*result), (ResultMessage{proof_rid, true, IdentityResultCode::Accepted}));
  // A now binds B's node to b_entity, the subject the token below names.
  EXPECT_EQ(a.tables()->identity.bindings->entity_of(b_id), b_entity);

  // B subscribes with a token for its key; A's Ack comes back on stream 0x0A00.
  const channel::PermissionToken t = subscribe_token(kit, issuer, b_entity, "alerts");
  const uint64_t sub_rid = b_requests.ids->next();
  auto ack_rx = b_requests.membership->expect(sub_rid, a_id);
  const auto subscribe = wire::MembershipMessage{wire::MembershipMessage::Subscribe{
      sub_rid, test::channel_name("alerts"), channel::encode_token_chain(std::span<const channel::PermissionToken>(&t, 1)),
      std::nullopt}}.encode().value();
  ASSERT_TRUE(kit.rt().block_on(b.send_subprotocol(a_id, kMembershipSubprotocol, subscribe)));
  const auto ack = answer_of(ack_rx);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (MembershipAnswer{sub_rid, true, std::nullopt}));
  // The accepted subscription shows up in A's guard, its roster and its accepted token chains for
  // alerts.
  EXPECT_TRUE(a.tables()->channels.guard->contains(b_id, "alerts"));
  EXPECT_TRUE(a.tables()->channels.roster->holds(b_id, "alerts"));
  EXPECT_TRUE(a.tables()->channels.accepted_chains->get(b_id, channel::channel_hash("alerts")));
}

}  // namespace
}  // namespace qel::mesh
