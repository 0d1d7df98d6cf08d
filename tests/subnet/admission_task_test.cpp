// The verifier's side of subnet admission: challenge, presentation and withdrawal over the groups
// the node's admission takes, every refusal with its reason, challenge expiry on a manual clock,
// replays, the task that sends the reply and holds its permit until then, and the receive path's
// rate limit.
#include "src/adapter/qel/subnet/admission_task.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/node/admission_node.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/subnet/admission_rate_limiter.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/mesh/area_groups.hpp"
#include "tests/subnet/fixtures.hpp"
#include "tests/support/random_seam.hpp"
#include "tests/support/runtime_support.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/crypto/random.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel::subnet {
inline namespace QEL_TEST_LOCAL {

using namespace qel::subnet::testing;
using R = SubnetRejectReason;
using std::chrono::seconds;

// The topology epoch the verifier's counter starts at and every grant, issuer grant and floor here
// is issued for; one refusal case moves the counter past it.
constexpr uint32_t kEpoch = 7;
// Wall-clock seconds the verifier's clock starts at; grant_for makes grants valid from kT0 - 100
// to kT0 + 86'400.
constexpr uint64_t kT0 = 1'700'000'000;
// Session id the Verifier installs for the requester. Challenges echo it and admissions record it.
constexpr uint64_t kSession = 0xABCDEF;
constexpr uint64_t kVerifierNode = 0x1111;
const AuthorityId kAuth = bytes32(0xA1);

// The key the default Verifier lists as the authority's root; it signs direct grants, issuer
// grants and floors. Each key is built once in a function-local static, so pointers to it stay
// valid.
const wire::Ed25519SigningKey& root() {
  static const auto k = key_of(0x11);
  return k;
}
const wire::Ed25519SigningKey& requester_key() {
  static const auto k = key_of(0x22);
  return k;
}
// Only accepted under an issuer grant from root; a grant it signs alone is refused as
// issuer_not_authorized.
const wire::Ed25519SigningKey& issuer_key() {
  static const auto k = key_of(0x44);
  return k;
}
SubjectKey subject() { return requester_key().public_key(); }
// The requester's node id is derived from the subject's entity, so a presentation from another
// node id is refused as wrong_subject.
uint64_t requester() { return identity::derive_node_id(identity::EntityId(subject())); }
identity::EntityId verifier_id() { return identity::EntityId(key_of(0x33).public_key()); }

// Records what the task sends and what the receive path delivers. `gate`, when set, holds every
// send until notified.
struct RecordingSink final : AdmissionMessageSink {
  // Waits on the gate first, so a test can keep the reply unsent while the task holding the permit
  // is parked. The lock guards the vectors against tasks on other runtime threads.
  asio::awaitable<bool> send(uint64_t peer, std::vector<uint8_t> event) override {
    if (gate) co_await gate->notified();
    std::lock_guard lock(mu);
    sent.emplace_back(peer, std::move(event));
    co_return send_ok;
  }
  // Receives replies the receive path routes back to pending requests instead of answering them.
  void deliver(uint64_t peer, const AdmissionMessage& reply) override {
    std::lock_guard lock(mu);
    delivered.emplace_back(peer, reply);
  }
  size_t sent_count() {
    std::lock_guard lock(mu);
    return sent.size();
  }

  std::mutex mu;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sent;
  std::vector<std::pair<uint64_t, AdmissionMessage>> delivered;
  std::shared_ptr<runtime::Notify> gate;
  // What send reports to the task; false drives the failed-send path.
  bool send_ok = true;
};

// A verifier node's admission state on a manual clock set to kT0, with one authority whose root is
// root(). A test changes what answer() does by editing tables, the clock, *epoch or the sessions
// directly.
struct Verifier {
  explicit Verifier(std::vector<SubnetAuthority> authorities = {authority_of(kAuth, {root().public_key()})},
                    mesh::MeshNodeConfig config = mesh::console_config(std::array<uint8_t, 32>{7})) {
    clock.set_wall(WallTime(seconds(kT0)));
    config.subnet_authorities = std::move(authorities);
    tables = mesh::ServerTables{
        .clock = &clock,
        .sessions = mesh::SessionTables::create(),
        .identity = identity::IdentityTables::create(),
        .org_routing = mesh::test::org_routing_tables(config, clock),
        .requests = mesh::RequestTables::create(),
        .subnets = mesh::test::subnet_tables(config),
        .settings = mesh::MembershipSettings::of(config, mesh::derive(config)),
    };
    // The context is built over the tables, epoch and sink, so later changes to them, such as a
    // store to *epoch, affect later answers.
    ctx = mesh::admission_context(tables, verifier_id(), epoch, sink);
    // A peer with no installed session, like 0x4242 below, gets unknown_authority for its
    // challenge request.
    install_session(requester(), kSession);
  }

  void install_session(uint64_t node, uint64_t session_id) {
    testing::install_session(*tables.sessions.table, node, session_id);
  }

  // Answers one decoded request synchronously, outside any task.
  AdmissionMessage answer(const AdmissionRequest& request, uint64_t from = requester()) {
    return answer_admission_request(*ctx, from, request);
  }

  // Calls bug() if the reply is not a challenge, so a test never goes on from a refusal by
  // mistake.
  AdmissionChallenge challenge(uint64_t rid = 1, uint64_t from = requester()) {
    auto reply = answer(AdmissionChallengeRequest{rid}, from);
    if (!std::holds_alternative<AdmissionChallenge>(reply)) bug("no challenge issued");
    return std::get<AdmissionChallenge>(reply);
  }

  // std::get throws if the reply is not a result. The request id must come back unchanged.
  std::optional<R> present(const AdmissionPresentation& p, uint64_t from = requester()) {
    auto reply = answer(p, from);
    const auto& result = std::get<AdmissionResult>(reply);
    EXPECT_EQ(result.request_id, p.request_id);
    return result.refusal;
  }

  ManualClock clock;
  std::shared_ptr<std::atomic<uint32_t>> epoch = std::make_shared<std::atomic<uint32_t>>(kEpoch);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  mesh::ServerTables tables;  // what the node's admission adapter takes
  std::shared_ptr<const AdmissionContext> ctx;
};

// An unsigned grant to the requester's subject at kEpoch under kAuth. The default generation 5 is
// what the floor cases are set against.
SubnetGrant grant_for(SubnetId subnet, uint8_t rights, uint32_t generation = 5) {
  SubnetGrant g;
  g.authority_id = kAuth;
  g.subnet = subnet;
  g.topology_epoch = kEpoch;
  g.subject = subject();
  g.rights = rights;
  g.generation = generation;
  g.not_before = kT0 - 100;
  g.not_after = kT0 + 86'400;
  g.serial = 1;
  return g;
}

CredentialSet direct_set(SubnetId subnet = SubnetId::from_levels(10, 20), uint8_t rights = 3,
                         uint32_t generation = 5) {
  // Signed by root itself, with no issuer grant.
  return CredentialSet{std::nullopt, sign_grant(grant_for(subnet, rights, generation), root())};
}

CredentialSet delegated_set(SubnetId subnet = SubnetId::from_levels(10, 20), uint8_t rights = 3,
                            uint32_t generation = 5) {
  // The issuer grant lets issuer_key grant under subnet 10 with rights 7 at generation 1, over a
  // window that contains the leaf grant's.
  IssuerGrant ig;
  ig.authority_id = kAuth;
  ig.scope = SubnetId::from_levels(10);
  ig.topology_epoch = kEpoch;
  ig.issuer_subject = issuer_key().public_key();
  ig.rights = 7;
  ig.generation = 1;
  ig.not_before = kT0 - 1000;
  ig.not_after = kT0 + 100'000;
  return CredentialSet{sign_issuer_grant(ig, root()), sign_grant(grant_for(subnet, rights, generation), issuer_key())};
}

// What a requester builds from a challenge; `edit` changes the presentation before it is signed.
struct Request {
  CredentialSet set = direct_set();
  SubnetId subnet = SubnetId::from_levels(10, 20);
  // Rights asked for; 1 lies within the default set's 3.
  uint8_t rights = 1;
  std::function<void(Presentation&)> edit;
  // The presentation is signed with this key; it points at a static key.
  const wire::Ed25519SigningKey* signer = &requester_key();
};

AdmissionPresentation presentation(const AdmissionChallenge& ch, const Request& r = {}, uint64_t rid = 2) {
  // Every field comes from the challenge and the Request, including the digest of the very set
  // sent, so only an edit or another signer makes it wrong.
  Presentation q;
  q.presenter = subject();
  q.credential_set_digest = credential_set_digest(r.set);
  q.session_id = ch.session_id;
  q.verifier = ch.verifier;
  q.challenge = ch.challenge;
  q.authority_id = kAuth;
  q.requested_subnet = r.subnet;
  q.requested_rights = r.rights;
  // Edits run before signing, so an edited field is refused by its own check rather than as a bad
  // signature.
  if (r.edit) r.edit(q);
  q.signature = r.signer->sign(q.signed_message());
  // The default request id 2 differs from the challenge's 1, so the result's id shows it answers
  // the presentation.
  return AdmissionPresentation{rid, q, r.set};
}

// ---- the main path ---------------------------------------------------------------------------

TEST(SubnetAdmission, ChallengeThenPresentationRecordsTheAdmissionAndBindsTheRequester) {
  Verifier v;
  // Request id 41 must come back with this node as verifier and the requester's current session.
  const auto ch = v.challenge(41);
  EXPECT_EQ(ch.request_id, 41u);
  EXPECT_EQ(ch.verifier, verifier_id().bytes());
  EXPECT_EQ(ch.session_id, kSession);
  EXPECT_NE(ch.challenge, bytes32(0));
  // Read before admitting, because a new binding must raise the entity index generation.
  const uint64_t generation_before = v.tables.org_routing.entity_index->generation();

  // The grant covers 10.20 with rights 3. The request asks for the descendant 10.20.30 with rights
  // 2, both within it.
  const Request r{.set = direct_set(SubnetId::from_levels(10, 20), 3, 5), .subnet = SubnetId::from_levels(10, 20, 30),
                  .rights = 2};
  EXPECT_EQ(v.present(presentation(ch, r)), std::nullopt);

  const auto stored = v.tables.subnets.admitted->get(requester());
  ASSERT_TRUE(stored.has_value());
  // The stored admission keeps both subnets, the one asked for and the grant's. Its expiry is the
  // grant's not_after, and floor_change_count is 0 since no floor was accepted.
  const SubnetAdmission expected{
      .authority_id = kAuth,
      .subject = subject(),
      .credential_set_digest = credential_set_digest(r.set),
      .requester_node_id = requester(),
      .session_id = kSession,
      .floor_change_count = 0,
      .not_after = kT0 + 86'400,
      .requested_subnet = SubnetId::from_levels(10, 20, 30),
      .credential_subnet = SubnetId::from_levels(10, 20),
      .topology_epoch = kEpoch,
      .generation = 5,
      .requested_rights = 2,
  };
  EXPECT_EQ(*stored, expected);
  // Admission also binds the requester's node id to the subject's entity under this session.
  EXPECT_EQ(v.tables.identity.bindings->entity_of(requester()), identity::EntityId(subject()));
  EXPECT_EQ(v.tables.identity.bindings->proof_session(requester()), kSession);
  EXPECT_GT(v.tables.org_routing.entity_index->generation(), generation_before);
  EXPECT_EQ(v.tables.subnets.admission_challenges->peers(), 0u);  // the used challenge is gone
  EXPECT_EQ(v.tables.identity.challenges->peers(), 0u);   // the identity-proof table is another one
}

TEST(SubnetAdmission, ADelegatedCredentialSetAdmits) {
  Verifier v;
  EXPECT_EQ(v.present(presentation(v.challenge(), Request{.set = delegated_set()})), std::nullopt);
  EXPECT_TRUE(v.tables.subnets.admitted->get(requester()).has_value());
}

TEST(SubnetAdmission, TheFloorChangeCountAtAdmissionIsStored) {
  Verifier v;
  // A floor for subnet 99 lies outside the grant's 10.20, so it refuses nothing. It still counts
  // as one change, and the admission records that count.
  ASSERT_TRUE(verify_subnet_floor(*v.tables.subnets.floors,
                                  subnet_floor(kAuth, kEpoch, SubnetId::from_levels(99), 1, 3, root()),
                                  v.tables.subnets.authorities->front()));
  EXPECT_EQ(v.present(presentation(v.challenge())), std::nullopt);
  EXPECT_EQ(v.tables.subnets.admitted->get(requester())->floor_change_count, 1u);
}

// ---- refusals --------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  // Prepares the verifier after the challenge was issued and returns the presentation to send.
  std::function<AdmissionPresentation(Verifier&, const AdmissionChallenge&)> make;
  R reason;
  bool consumes_challenge = true;  // false: refused before the challenge is looked up
};

std::vector<RefusalCase> refusal_cases() {
  // Turns an edit of the default presentation into a case maker.
  auto edited = [](std::function<void(Presentation&)> edit) {
    return [edit](Verifier&, const AdmissionChallenge& ch) { return presentation(ch, Request{.edit = edit}); };
  };
  return {
      {"the requester lost its session",
       [](Verifier& v, const AdmissionChallenge& ch) {
         // With the session gone, the presentation is refused before its challenge is looked up,
         // so the challenge survives (consumes_challenge false).
         v.tables.sessions.table->with_write(requester(), [](auto& map, const auto& k) { return map.erase(k); });
         return presentation(ch);
       },
       R::wrong_session, false},
      {"a challenge never issued", edited([](Presentation& q) { q.challenge = bytes32(0x42); }), R::wrong_challenge},
      {"an authority not configured", edited([](Presentation& q) { q.authority_id = bytes32(0xA2); }),
       R::unknown_authority},
      {"another session id in the presentation", edited([](Presentation& q) { q.session_id ^= 1; }),
       R::wrong_session},
      {"addressed to another verifier", edited([](Presentation& q) { q.verifier = bytes32(0x77); }),
       R::wrong_verifier},
      {"the digest of other credentials",
       edited([](Presentation& q) { q.credential_set_digest = credential_set_digest(direct_set({}, 7)); }),
       R::wrong_challenge},
      {"a presenter that is not the grant's subject",
       [](Verifier&, const AdmissionChallenge& ch) {
         // Presenter and signer are both the other key, so the signature verifies and the refusal
         // comes from the presenter not being the grant's subject.
         static const auto other = key_of(0x55);
         return presentation(ch, Request{.edit = [](Presentation& q) { q.presenter = other.public_key(); },
                                         .signer = &other});
       },
       R::wrong_subject},
      {"a signature by another key",
       [](Verifier&, const AdmissionChallenge& ch) {
         // The presenter is still the subject, but another key signs.
         static const auto other = key_of(0x66);
         return presentation(ch, Request{.signer = &other});
       },
       R::invalid_signature},
      {"credentials of another topology epoch",
       [](Verifier& v, const AdmissionChallenge& ch) {
         // Moving the epoch after the challenge leaves the grant's epoch stale at presentation
         // time.
         v.epoch->store(kEpoch + 1);
         return presentation(ch);
       },
       R::wrong_topology_epoch},
      {"an expired grant",
       [](Verifier& v, const AdmissionChallenge& ch) {
         // Sixty seconds past the grant's not_after.
         v.clock.set_wall(WallTime(seconds(kT0 + 86'400 + 60)));
         return presentation(ch);
       },
       R::expired},
      {"a grant signed by a key that is not a root",
       [](Verifier&, const AdmissionChallenge& ch) {
         // issuer_key signs the grant with no issuer grant from root behind it.
         return presentation(ch, Request{.set = CredentialSet{std::nullopt,
                                                              sign_grant(grant_for(SubnetId::from_levels(10, 20), 3),
                                                                         issuer_key())}});
       },
       R::issuer_not_authorized},
      {"a grant below the subnet floor",
       [](Verifier& v, const AdmissionChallenge& ch) {
         // A floor on the ancestor subnet 10 that leaves the generation-5 grant revoked.
         EXPECT_TRUE(verify_subnet_floor(*v.tables.subnets.floors,
                                         subnet_floor(kAuth, kEpoch, SubnetId::from_levels(10), 1, 6, root()),
                                         v.tables.subnets.authorities->front()));
         return presentation(ch);
       },
       R::revoked},
      {"a subnet above the grant's",
       [](Verifier&, const AdmissionChallenge& ch) {
         // Subnet 10 is the grant's parent; a grant covers only its own subnet and those below it.
         return presentation(ch, Request{.subnet = SubnetId::from_levels(10)});
       },
       R::scope_not_ancestor},
      {"a sibling subnet",
       [](Verifier&, const AdmissionChallenge& ch) {
         // 10.21 shares the parent 10 but lies outside 10.20.
         return presentation(ch, Request{.subnet = SubnetId::from_levels(10, 21)});
       },
       R::scope_not_ancestor},
      {"rights the grant lacks",
       [](Verifier&, const AdmissionChallenge& ch) {
         // The grant gives rights 1 and the request asks for 3.
         return presentation(ch, Request{.set = direct_set(SubnetId::from_levels(10, 20), 1), .rights = 3});
       },
       R::right_not_granted},
      {"a delegated set under a subject floor at its generation",
       [](Verifier& v, const AdmissionChallenge& ch) {
         EXPECT_TRUE(verify_subject_floor(*v.tables.subnets.floors,
                                          subject_floor(kAuth, kEpoch, SubnetId::from_levels(10), subject(), 1, 1, 5,
                                                        root()),
                                          v.tables.subnets.authorities->front()));
         // The subject floor on 10 at generation 5 revokes this delegated set; the
         // direct-versus-delegated test below shows a direct set passes it.
         return presentation(ch, Request{.set = delegated_set()});
       },
       R::revoked},
      {"a node id bound to another entity",
       [](Verifier& v, const AdmissionChallenge& ch) {
         // The node id is already bound to a different entity, so binding it to the subject
         // conflicts.
         EXPECT_EQ(v.tables.identity.bindings->bind_first(requester(), identity::EntityId(bytes32(0x99))),
                   identity::BindOutcome::Bound);
         return presentation(ch);
       },
       R::identity_pin_conflict},
  };
}

TEST(SubnetAdmission, EveryRefusalRepliesItsReasonAndStoresNothing) {
  // A fresh Verifier per case keeps one case's tables out of the next.
  for (const auto& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    Verifier v;
    const auto ch = v.challenge();
    auto p = c.make(v, ch);
    EXPECT_EQ(v.present(p), c.reason);
    EXPECT_FALSE(v.tables.subnets.admitted->get(requester()).has_value());
    // Once looked up, the challenge stays consumed whatever the refusal.
    v.epoch->store(kEpoch);
    v.clock.set_wall(WallTime(seconds(kT0)));
    v.install_session(requester(), kSession);
    // A consumed challenge makes the resend fail as wrong_challenge. The lost-session case never
    // reached its challenge, so its resend is admitted.
    if (c.consumes_challenge) {
      EXPECT_EQ(v.present(p), R::wrong_challenge);
    } else {
      EXPECT_EQ(v.present(p), std::nullopt);
    }
  }
}

TEST(SubnetAdmission, ARequesterWhoseNodeIdIsNotTheSubjectsIsRefused) {
  // A node id with its own session but not derived from the subject: the challenge is issued, the
  // presentation refused, and nothing bound.
  Verifier v;
  constexpr uint64_t kOther = 0x7777;
  v.install_session(kOther, 5);
  const auto ch = v.challenge(1, kOther);
  EXPECT_EQ(v.present(presentation(ch), kOther), R::wrong_subject);
  EXPECT_FALSE(v.tables.identity.bindings->entity_of(kOther).has_value());
}

TEST(SubnetAdmission, ChallengeRequestsThatCannotBeServedGetUnknownAuthority) {
  {
    // With no authority configured, no challenge can be served.
    Verifier v(std::vector<SubnetAuthority>{});
    EXPECT_EQ(v.answer(AdmissionChallengeRequest{9}), AdmissionMessage(AdmissionResult{9, R::unknown_authority}));
  }
  {
    Verifier v;
    // Peer 0x4242 never had a session installed; it is refused and no challenge is stored for it.
    EXPECT_EQ(v.answer(AdmissionChallengeRequest{9}, 0x4242),
              AdmissionMessage(AdmissionResult{9, R::unknown_authority}));
    EXPECT_EQ(v.tables.subnets.admission_challenges->peers(), 0u);
  }
}

TEST(SubnetAdmission, AFullChallengeTableRefusesNewRequestersUntilItsChallengesExpire) {
  Verifier v;
  // Fills the challenge table with kMaxChallengePeers other peers, each holding a live challenge.
  for (uint64_t peer = 1; peer <= identity::kMaxChallengePeers; ++peer) {
    ASSERT_TRUE(v.tables.subnets.admission_challenges->issue(peer, 1, v.clock.now()).has_value());
  }
  EXPECT_EQ(v.answer(AdmissionChallengeRequest{5}), AdmissionMessage(AdmissionResult{5, R::unknown_authority}));
  // Thirty seconds expire every held challenge, so the next request is served and only the
  // requester remains in the table.
  v.clock.advance(seconds(30));
  EXPECT_TRUE(std::holds_alternative<AdmissionChallenge>(v.answer(AdmissionChallengeRequest{6})));
  EXPECT_EQ(v.tables.subnets.admission_challenges->peers(), 1u);
}

using ::qel::testing::failing_getrandom;

// The random source is swapped in only after the Verifier exists, so only the challenge's draw
// fails. The pattern is anchored at both ends, so stderr must hold the fatal line alone, without
// the panic hook's message.
TEST(SubnetAdmissionDeathTest, AFailingRandomSourceEndsTheProcessInsteadOfIssuingAChallenge) {
  EXPECT_DEATH(
      {
        set_panic_hook([](std::string_view) { fprintf(stderr, "panic hook ran\n"); });
        Verifier v;
        wire::set_getrandom_for_testing(failing_getrandom);
        (void)v.answer(AdmissionChallengeRequest{1});
      },
      "^FATAL: subnet challenge getrandom failure \\(getrandom: Input/output error \\(os error 5\\)\\); "
      "aborting to avoid a predictable challenge\n$");
}

// ---- challenge lifetime, replays and sessions -------------------------------------------------

TEST(SubnetAdmission, AChallengeExpiresAfterThirtySeconds) {
  {
    Verifier v;
    const auto ch = v.challenge();
    // Twenty-nine seconds after issue the challenge still matches; at thirty it has expired.
    v.clock.advance(seconds(29));
    EXPECT_EQ(v.present(presentation(ch)), std::nullopt);
  }
  {
    Verifier v;
    const auto ch = v.challenge();
    v.clock.advance(seconds(30));
    EXPECT_EQ(v.present(presentation(ch)), R::wrong_challenge);
  }
}

TEST(SubnetAdmission, ReplayingAnAcceptedPresentationIsRefused) {
  Verifier v;
  const auto p = presentation(v.challenge());
  EXPECT_EQ(v.present(p), std::nullopt);
  const auto stored = v.tables.subnets.admitted->get(requester());
  // The first presentation used the challenge, so the identical resend is refused and the stored
  // admission stays as it was.
  EXPECT_EQ(v.present(p), R::wrong_challenge);
  EXPECT_EQ(v.tables.subnets.admitted->get(requester()), stored);
}

TEST(SubnetAdmission, AFifthChallengeEvictsTheFirst) {
  Verifier v;
  std::vector<AdmissionChallenge> issued;
  // Five challenges for one requester: the first is evicted and the second still admits.
  for (uint64_t rid = 1; rid <= 5; ++rid) issued.push_back(v.challenge(rid));
  EXPECT_EQ(v.present(presentation(issued[0])), R::wrong_challenge);
  EXPECT_EQ(v.present(presentation(issued[1])), std::nullopt);
}

TEST(SubnetAdmission, AChallengeOfAnEarlierSessionDoesNotMatch) {
  Verifier v;
  const auto ch = v.challenge();
  // The requester moved to a new session after the challenge. Neither the old session id nor the
  // new one in the presentation makes that challenge match.
  v.install_session(requester(), kSession + 1);
  EXPECT_EQ(v.present(presentation(ch)), R::wrong_challenge);
  auto renewed = ch;
  renewed.session_id = kSession + 1;
  EXPECT_EQ(v.present(presentation(renewed)), R::wrong_challenge);
}

// ---- scope, rights and floors ------------------------------------------------------------------

TEST(SubnetAdmission, AGrantAdmitsItsSubnetAndBelow) {
  Verifier v;
  // A grant on 10 covers 10.20.30, two levels below.
  const Request r{.set = direct_set(SubnetId::from_levels(10)), .subnet = SubnetId::from_levels(10, 20, 30)};
  EXPECT_EQ(v.present(presentation(v.challenge(), r)), std::nullopt);
}

TEST(SubnetAdmission, ASubjectFloorAtTheGenerationRevokesOnlyDelegatedSets) {
  // The same subject floor at generation 5 on 10.20 meets a direct and a delegated set; only the
  // delegated one is refused.
  for (const bool delegated : {false, true}) {
    SCOPED_TRACE(delegated ? "delegated" : "direct");
    Verifier v;
    ASSERT_TRUE(verify_subject_floor(*v.tables.subnets.floors,
                                     subject_floor(kAuth, kEpoch, SubnetId::from_levels(10, 20), subject(), 1, 1, 5,
                                                   root()),
                                     v.tables.subnets.authorities->front()));
    const Request r{.set = delegated ? delegated_set() : direct_set(), .rights = 1};
    EXPECT_EQ(v.present(presentation(v.challenge(), r)), delegated ? std::optional(R::revoked) : std::nullopt);
  }
}

// ---- bindings ---------------------------------------------------------------------------------

TEST(SubnetAdmission, ARequesterBoundToTheSameEntityIsAdmittedWithoutARebuild) {
  Verifier v;
  ASSERT_EQ(v.present(presentation(v.challenge())), std::nullopt);
  // Read after the first admission; the second must not raise it, since the binding is unchanged.
  const uint64_t generation = v.tables.org_routing.entity_index->generation();

  // A second admission with another subnet and rights 3 replaces the first: one stored entry,
  // holding the new values.
  const Request wider{.set = direct_set(SubnetId::from_levels(10, 20), 3), .subnet = SubnetId::from_levels(10, 20, 1),
                      .rights = 3};
  EXPECT_EQ(v.present(presentation(v.challenge(3), wider)), std::nullopt);
  EXPECT_EQ(v.tables.org_routing.entity_index->generation(), generation);
  const auto stored = v.tables.subnets.admitted->get(requester());
  EXPECT_EQ(stored->requested_subnet, SubnetId::from_levels(10, 20, 1));
  EXPECT_EQ(stored->requested_rights, 3);
  EXPECT_EQ(v.tables.subnets.admitted->size(), 1u);
}

TEST(SubnetAdmission, ConcurrentAdmissionsOfManyRequestersAllBind) {
  // Sixteen tasks admit sixteen requesters at once, each with its own key, node id and session.
  // All must end admitted and bound, with no challenge left over.
  test::ManualRuntime m(4);
  Verifier v;
  constexpr int kRequesters = 16;
  std::vector<runtime::JoinHandle<std::optional<R>>> tasks;
  for (int i = 0; i < kRequesters; ++i) {
    tasks.push_back(m.rt.spawn([](Verifier& v, int i) -> asio::awaitable<std::optional<R>> {
      // key lives in the coroutine frame, so the Request's pointer to it stays valid until the
      // task returns.
      const auto key = key_of(static_cast<uint8_t>(0x80 + i));
      const SubjectKey who = key.public_key();
      const uint64_t node = identity::derive_node_id(identity::EntityId(who));
      v.install_session(node, 1000 + i);
      const auto ch = std::get<AdmissionChallenge>(v.answer(AdmissionChallengeRequest{1}, node));
      auto g = grant_for(SubnetId::from_levels(10, 20), 3);
      // The grant's subject and the presentation's presenter are this task's key, not the shared
      // requester.
      g.subject = who;
      Request r{.set = CredentialSet{std::nullopt, sign_grant(g, root())},
                .edit = [who](Presentation& q) { q.presenter = who; },
                .signer = &key};
      co_return std::get<AdmissionResult>(v.answer(presentation(ch, r), node)).refusal;
    }(v, i)));
  }
  for (auto& t : tasks) {
    auto r = m.rt.block_on(test::join_of(t));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::nullopt);
  }
  EXPECT_EQ(v.tables.subnets.admitted->size(), static_cast<size_t>(kRequesters));
  EXPECT_EQ(v.tables.identity.bindings->bindings().size(), static_cast<size_t>(kRequesters));
  EXPECT_EQ(v.tables.subnets.admission_challenges->peers(), 0u);
}

// ---- withdrawal -------------------------------------------------------------------------------

// ---- a presentation whose session is taken away while it is checked ---------------------------

// The node's admission adapter with what the node does meanwhile run right before and after the
// bind, and before the `n`th look at the requester's session.
struct SeamNode final : AdmissionNode {
  // The real node adapter every call is passed on to.
  std::shared_ptr<AdmissionNode> inner;
  std::function<void()> before_bind;
  std::function<void()> after_bind;
  mutable int session_look = 0;
  int act_at_look = 0;
  mutable std::function<void()> at_look;
  // Counts lookups and runs at_look once, when the count reaches act_at_look. std::exchange clears
  // each hook before calling it, so it cannot fire twice.
  std::optional<uint64_t> session_id(uint64_t peer) const override {
    if (++session_look == act_at_look && at_look) std::exchange(at_look, {})();
    return inner->session_id(peer);
  }
  // Each hook runs at most once, around the real bind.
  bool bind_requester(uint64_t requester, const identity::EntityId& subject, uint64_t session) override {
    if (before_bind) std::exchange(before_bind, {})();
    const bool bound = inner->bind_requester(requester, subject, session);
    if (after_bind) std::exchange(after_bind, {})();
    return bound;
  }
  void unbind_requester(uint64_t requester, uint64_t session) override { inner->unbind_requester(requester, session); }
};

// What the node does when the requester's session goes: the departure takes its binding, its
// admission and its proof session, and the session leaves the table.
void depart(Verifier& v) {
  v.tables.sessions.table->with_write(requester(), [](auto& map, const auto& k) { map.erase(k); });
  v.tables.identity.bindings->unbind(requester());
  v.tables.subnets.admitted->with_write(requester(), [](auto& map, const auto& k) { map.erase(k); });
}

// Where the requester's session goes relative to the presentation's checks, its bind and the
// admission's insert: a requester that does not hold the presentation's session once it is
// answered keeps neither the admission nor its proof session, nor the binding unless it holds
// another session by then (that session's departure takes it), and is refused as one without a
// session is.
TEST(SubnetAdmission, APresentationWhoseSessionGoesBeforeItIsAnsweredKeepsNothing) {
  // Where, in the handling of the presentation, the session goes.
  enum class When { Never, BeforeTheCheck, BeforeTheBind, AfterTheBind, AfterTheInsert, AfterTheAnswer };
  struct Case {
    const char* name;
    When when;
    bool back_on_another = false;
    std::optional<R> refusal;
    bool kept = false;
    // Defaults to kept: a requester keeps its binding when it keeps its admission, unless a case
    // says otherwise.
    bool bound = kept;
    bool replaced = false;  // the new session replaces the presentation's, with no departure
  };
  const Case cases[] = {
      {"never", When::Never, false, std::nullopt, true},
      {"before the check", When::BeforeTheCheck, false, R::wrong_session, false},
      {"between the checks and the bind", When::BeforeTheBind, false, R::wrong_session, false},
      {"between the checks and the bind, back on another session", When::BeforeTheBind, true, R::wrong_session, false,
       true},
      {"between the bind and the insert", When::AfterTheBind, false, R::wrong_session, false},
      {"between the bind and the insert, replaced by another session", When::AfterTheBind, true, R::wrong_session,
       false, true, true},
      {"between the insert and the answer", When::AfterTheInsert, false, R::wrong_session, false},
      {"after the answer", When::AfterTheAnswer, false, std::nullopt, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Verifier v;
    auto seam = std::make_shared<SeamNode>();
    // Wraps the real node in the seam and swaps it into a copy of the context, so answer() goes
    // through the hooks.
    seam->inner = v.ctx->node;
    auto ctx = std::make_shared<AdmissionContext>(*v.ctx);
    ctx->node = seam;
    v.ctx = ctx;
    // A departure unless the case replaces the session outright, then the requester's return on
    // session kSession + 1 if the case has one.
    const auto go = [&v, &tc] {
      if (!tc.replaced) depart(v);
      if (tc.back_on_another) v.install_session(requester(), kSession + 1);
    };
    const auto ch = v.challenge(1);
    // challenge() already looked at the session; restarting the count makes act_at_look count only
    // the presentation's lookups.
    seam->session_look = 0;
    switch (tc.when) {
      case When::Never: case When::AfterTheAnswer: break;
      case When::BeforeTheCheck: go(); break;
      case When::BeforeTheBind: seam->before_bind = go; break;
      case When::AfterTheBind: seam->after_bind = go; break;
      // The presentation's second session lookup is the one that falls between the insert and the
      // answer.
      case When::AfterTheInsert: seam->act_at_look = 2; seam->at_look = go; break;
    }
    EXPECT_EQ(v.present(presentation(ch)), tc.refusal);
    // The answer was unrefused, yet the departure after it still takes the admission, the binding
    // and the proof session.
    if (tc.when == When::AfterTheAnswer) go();
    EXPECT_EQ(v.tables.subnets.admitted->get(requester()).has_value(), tc.kept);
    EXPECT_EQ(v.tables.identity.bindings->entity_of(requester()).has_value(), tc.bound);
    EXPECT_EQ(v.tables.identity.bindings->proof_session(requester()).has_value(), tc.kept);
    if (tc.back_on_another) {
      // On its new session the requester is admitted again.
      auto again = v.challenge(3);
      ASSERT_EQ(again.session_id, kSession + 1);
      EXPECT_EQ(v.present(presentation(again, {}, 4)), std::nullopt);
      const auto stored = v.tables.subnets.admitted->get(requester());
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->session_id, kSession + 1);
      EXPECT_EQ(v.tables.identity.bindings->proof_session(requester()), kSession + 1);
    }
  }
}

TEST(SubnetAdmission, WithdrawalRemovesOnlyTheMatchingAdmission) {
  Verifier v;
  const auto admitted_subnet = SubnetId::from_levels(10, 20);
  // Nothing admitted yet, so nothing to withdraw.
  EXPECT_EQ(v.answer(AdmissionWithdrawal{1, kAuth, admitted_subnet}),
            AdmissionMessage(AdmissionWithdrawalResult{1, false}));
  ASSERT_EQ(v.present(presentation(v.challenge())), std::nullopt);

  // After admission, only the same authority with the exact admitted subnet, from the admitted
  // requester, withdraws. An ancestor subnet, another authority or another peer removes nothing.
  EXPECT_EQ(v.answer(AdmissionWithdrawal{2, kAuth, SubnetId::from_levels(10)}),
            AdmissionMessage(AdmissionWithdrawalResult{2, false}));
  EXPECT_EQ(v.answer(AdmissionWithdrawal{3, bytes32(0xA2), admitted_subnet}),
            AdmissionMessage(AdmissionWithdrawalResult{3, false}));
  EXPECT_EQ(v.answer(AdmissionWithdrawal{4, kAuth, admitted_subnet}, 0x4242),
            AdmissionMessage(AdmissionWithdrawalResult{4, false}));
  EXPECT_TRUE(v.tables.subnets.admitted->get(requester()).has_value());

  EXPECT_EQ(v.answer(AdmissionWithdrawal{5, kAuth, admitted_subnet}),
            AdmissionMessage(AdmissionWithdrawalResult{5, true}));
  EXPECT_FALSE(v.tables.subnets.admitted->get(requester()).has_value());
}

// ---- the task and the receive path ------------------------------------------------------------

TEST(SubnetAdmissionTask, SendsTheOneReplyAndReturnsThePermitOnlyAfterTheSend) {
  test::ManualRuntime m;
  Verifier v;
  // The gate keeps the reply unsent while the test checks the permit.
  v.sink->gate = std::make_shared<runtime::Notify>();
  runtime::Semaphore permits(1);
  auto permit = permits.try_acquire(1);
  ASSERT_TRUE(permit);
  // The permit moves into the task, which gives it back when it ends.
  auto task = m.rt.spawn(run_subnet_admission(v.ctx, requester(), AdmissionChallengeRequest{77}, std::move(*permit)));

  // The challenge is in the table, so the task has answered; with the send gated, it still holds
  // the permit and has sent nothing.
  ASSERT_TRUE(test::wait_until([&] { return v.tables.subnets.admission_challenges->peers() == 1; }));
  EXPECT_EQ(permits.available(), 0u);
  EXPECT_EQ(v.sink->sent_count(), 0u);
  v.sink->gate->notify_one();
  EXPECT_TRUE(m.rt.block_on(test::join_of(task)).ok());
  EXPECT_EQ(permits.available(), 1u);

  ASSERT_EQ(v.sink->sent.size(), 1u);
  EXPECT_EQ(v.sink->sent[0].first, requester());
  const auto& bytes = v.sink->sent[0].second;
  // 81 = 1 kind + 8 request id + 32 verifier + 8 session + 32 challenge.
  ASSERT_EQ(bytes.size(), 81u);
  const auto ch = std::get<AdmissionChallenge>(*decode_admission_message(bytes));
  // kind 2, request id 77, verifier, session id, then the challenge.
  std::vector<uint8_t> expected = unhex("02" "4d00000000000000");
  const auto self = verifier_id().bytes();
  expected.insert(expected.end(), self.begin(), self.end());
  // kSession 0xABCDEF, least significant byte first.
  const auto session = unhex("efcdab0000000000");
  expected.insert(expected.end(), session.begin(), session.end());
  expected.insert(expected.end(), ch.challenge.begin(), ch.challenge.end());
  EXPECT_EQ(bytes, expected);
}

TEST(SubnetAdmissionTask, AFailedSendStillEndsTheTaskAndReturnsThePermit) {
  test::ManualRuntime m;
  Verifier v;
  // The sink reports failure, yet the task ends normally and gives back its permit.
  v.sink->send_ok = false;
  runtime::Semaphore permits(1);
  auto permit = permits.try_acquire(1);
  auto task = m.rt.spawn(run_subnet_admission(v.ctx, requester(), AdmissionWithdrawal{3, kAuth, {}}, std::move(*permit)));
  EXPECT_TRUE(m.rt.block_on(test::join_of(task)).ok());
  EXPECT_EQ(permits.available(), 1u);
  // With nothing admitted, the withdrawal answers request 3 with 00.
  EXPECT_EQ(v.sink->sent.at(0).second, unhex("06" "0300000000000000" "00"));
}

struct Intake {
  // The limiter takes capacity, burst and refill in that order, unlike this constructor's
  // parameters.
  explicit Intake(uint32_t burst = 64, uint32_t refill = 8, uint64_t capacity = 4096, size_t permits = 16)
      : limiter(capacity, burst, refill), permits(permits) {}

  // Hands one raw event from a peer to the receive path; outcomes seen here are Spawned,
  // Delivered, Malformed, RateLimited and Busy.
  AdmissionDispatchResult dispatch(const std::vector<uint8_t>& event, uint64_t from = requester()) {
    return dispatch_admission_event(v.ctx, limiter, permits, from, event);
  }
  // Blocks until the spawned task ends.
  void join(AdmissionDispatchResult& r) { EXPECT_TRUE(m.rt.block_on(test::join_of(*r.task)).ok()); }

  // Declared first, so the runtime is built before the Verifier and destroyed after it.
  test::ManualRuntime m;
  Verifier v;
  AdmissionRateLimiter limiter;
  runtime::Semaphore permits;
};

TEST(SubnetAdmissionDispatch, AFullExchangeThroughTheReceivePath) {
  Intake in;
  auto first = in.dispatch(encode_admission_message(AdmissionChallengeRequest{1}));
  ASSERT_EQ(first.outcome, AdmissionDispatch::Spawned);
  in.join(first);
  // The challenge is read back from the bytes the task sent.
  const auto ch = std::get<AdmissionChallenge>(*decode_admission_message(in.v.sink->sent.at(0).second));

  auto second = in.dispatch(encode_admission_message(presentation(ch)));
  ASSERT_EQ(second.outcome, AdmissionDispatch::Spawned);
  in.join(second);
  // Result for request id 2, the presentation's default, with ff for admitted.
  EXPECT_EQ(in.v.sink->sent.at(1).second, unhex("04" "0200000000000000" "ff"));
  EXPECT_TRUE(in.v.tables.subnets.admitted->get(requester()).has_value());
  // Both tasks gave back their permits.
  EXPECT_EQ(in.permits.available(), 16u);
}

TEST(SubnetAdmissionDispatch, RepliesGoToThePendingRequestsAndMalformedEventsAreDropped) {
  Intake in;
  const AdmissionMessage reply = AdmissionResult{8, R::revoked};
  // A result is a reply: it goes to the sink's deliver with its peer and spawns nothing.
  EXPECT_EQ(in.dispatch(encode_admission_message(reply), 0x99).outcome, AdmissionDispatch::Delivered);
  ASSERT_EQ(in.v.sink->delivered.size(), 1u);
  EXPECT_EQ(in.v.sink->delivered[0].first, 0x99u);
  EXPECT_EQ(in.v.sink->delivered[0].second, reply);

  // A challenge request with one trailing byte is malformed.
  EXPECT_EQ(in.dispatch(unhex("01" "0100000000000000" "00")).outcome, AdmissionDispatch::Malformed);
  EXPECT_EQ(in.dispatch({}).outcome, AdmissionDispatch::Malformed);
  EXPECT_EQ(in.limiter.tracked(), 0u);  // neither touched the rate limit
  EXPECT_TRUE(in.v.sink->sent.empty());
}

TEST(SubnetAdmissionDispatch, ASenderOverItsRateIsDroppedUntilItsBucketRefills) {
  // Burst 2 and refill 1 per second, per sender.
  Intake in(/*burst=*/2, /*refill=*/1);
  const auto request = encode_admission_message(AdmissionWithdrawal{1, kAuth, {}});
  for (int i = 0; i < 2; ++i) {
    auto r = in.dispatch(request);
    ASSERT_EQ(r.outcome, AdmissionDispatch::Spawned);
    in.join(r);
  }
  EXPECT_EQ(in.dispatch(request).outcome, AdmissionDispatch::RateLimited);
  // Another sender has a bucket of its own.
  auto other = in.dispatch(request, 0x4242);
  EXPECT_EQ(other.outcome, AdmissionDispatch::Spawned);
  in.join(other);

  // 999 ms is short of one token at one per second. One more millisecond completes it, and that
  // token is spent at once.
  in.v.clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(in.dispatch(request).outcome, AdmissionDispatch::RateLimited);
  in.v.clock.advance(std::chrono::milliseconds(1));
  auto refilled = in.dispatch(request);
  EXPECT_EQ(refilled.outcome, AdmissionDispatch::Spawned);
  in.join(refilled);
  EXPECT_EQ(in.dispatch(request).outcome, AdmissionDispatch::RateLimited);
  // Two sends, then the other sender's, then the refilled one.
  EXPECT_EQ(in.v.sink->sent_count(), 4u);  // no reply to a dropped request
}

TEST(SubnetAdmissionDispatch, NoFreePermitMeansNoTask) {
  // With zero permits the request is dropped as Busy before it is answered, so no challenge is
  // issued.
  Intake in(64, 8, 4096, /*permits=*/0);
  EXPECT_EQ(in.dispatch(encode_admission_message(AdmissionChallengeRequest{1})).outcome, AdmissionDispatch::Busy);
  EXPECT_EQ(in.v.tables.subnets.admission_challenges->peers(), 0u);
  EXPECT_TRUE(in.v.sink->sent.empty());
}

// ---- the rate limiter itself ------------------------------------------------------------------

TEST(AdmissionRateLimiter, RefillsAtItsRateUpToTheBurst) {
  // Capacity 16 senders, burst 3, refill 2 per second, with times in nanoseconds.
  AdmissionRateLimiter limiter(16, 3, 2);  // 3 tokens, 2 per second
  constexpr uint64_t kSec = 1'000'000'000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.try_acquire(1, 0));
  EXPECT_FALSE(limiter.try_acquire(1, 0));
  // One token takes half a second, so one nanosecond short gives nothing.
  EXPECT_FALSE(limiter.try_acquire(1, kSec / 2 - 1));
  EXPECT_TRUE(limiter.try_acquire(1, kSec / 2));
  EXPECT_FALSE(limiter.try_acquire(1, kSec / 2));
  // A long silence refills no more than the burst.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.try_acquire(1, 1000 * kSec));
  EXPECT_FALSE(limiter.try_acquire(1, 1000 * kSec));
  // The clock reading earlier than the last refill gives nothing and breaks nothing.
  EXPECT_FALSE(limiter.try_acquire(1, 10));
}

TEST(AdmissionRateLimiter, TracksAtMostItsCapacityOfSenders) {
  // Capacity 2: at most two senders are tracked.
  AdmissionRateLimiter limiter(2, 2, 1);
  constexpr uint64_t kSec = 1'000'000'000;
  EXPECT_TRUE(limiter.try_acquire(1, 0));
  EXPECT_TRUE(limiter.try_acquire(2, 0));
  EXPECT_FALSE(limiter.try_acquire(3, 0));  // both tracked senders are still spending
  EXPECT_EQ(limiter.tracked(), 2u);
  // Once sender 1's bucket is full again it is forgotten to make room.
  EXPECT_TRUE(limiter.try_acquire(2, kSec / 2));
  EXPECT_TRUE(limiter.try_acquire(3, kSec));
  EXPECT_EQ(limiter.tracked(), 2u);
}

// A newcomer meeting a full table of senders still short of tokens walks it once; later
// newcomers are refused without a walk until the first bucket is full again.
TEST(AdmissionRateLimiter, AFullTableOfSpendingSendersIsWalkedOnceUntilABucketIsFull) {
  // 4096 senders fill the table, each one token short. The thousand newcomers within the first 1.1
  // ms all find it full.
  AdmissionRateLimiter limiter(4096, 64, 8);  // a bucket one token short is full again after 125 ms
  constexpr uint64_t kMs = 1'000'000;
  for (uint64_t s = 0; s < 4096; ++s) ASSERT_TRUE(limiter.try_acquire(s, 0));
  for (uint64_t n = 0; n < 1000; ++n) EXPECT_FALSE(limiter.try_acquire(10'000 + n, kMs + n * 100));
  EXPECT_EQ(limiter.walks(), 1u) << "one walk for a thousand newcomers";
  // At 124 ms no bucket is full yet, and this newcomer is refused without another walk.
  EXPECT_FALSE(limiter.try_acquire(20'000, 124 * kMs));
  EXPECT_EQ(limiter.walks(), 1u);
  EXPECT_TRUE(limiter.try_acquire(20'001, 125 * kMs));  // every bucket is full again: forgotten
  EXPECT_EQ(limiter.walks(), 2u);
  EXPECT_EQ(limiter.tracked(), 1u);
}

// A sender taken in after a walk may be full again before every sender the walk kept.
TEST(AdmissionRateLimiter, ASenderTakenInAfterAWalkIsForgottenWhenItsBucketIsFull) {
  // Capacity 2, burst 4, refill 1 per second.
  AdmissionRateLimiter limiter(2, 4, 1);
  constexpr uint64_t kSec = 1'000'000'000;
  ASSERT_TRUE(limiter.try_acquire(1, 0));  // full again at 1 s
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(limiter.try_acquire(2, 0));  // full again at 4 s
  // At 0.5 s neither tracked sender is full, so 3 is refused.
  EXPECT_FALSE(limiter.try_acquire(3, kSec / 2));
  EXPECT_TRUE(limiter.try_acquire(3, kSec));  // sender 1 is forgotten; 3 is full again at 2 s
  // The table holds 2 and 3; at 1.5 s neither is full, so 4 is refused.
  EXPECT_FALSE(limiter.try_acquire(4, kSec + kSec / 2));
  const uint64_t walks = limiter.walks();
  // At 2 s sender 3 is full again, though 2 will not be until 4 s. A walk finds it, and 4 takes
  // its place.
  EXPECT_TRUE(limiter.try_acquire(4, 2 * kSec));
  EXPECT_EQ(limiter.walks(), walks + 1);
  EXPECT_EQ(limiter.tracked(), 2u);
}

}  // namespace
}  // namespace qel::subnet
