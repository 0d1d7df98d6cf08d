// The node's own announce: the lock's failure and its serialising, the capability set the node
// describes itself with, the public and full announcements and what is indexed and stored, the
// attempts and their versions, the refresh with its re-issue and ownership snapshots, and the
// re-announce after an authority installation.
#include "src/adapter/qel/mesh/node/local_announce.hpp"

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/capability_status.hpp"
#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/behavior/org_scoped_ann.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/identity/path_registry.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/mesh/authority_dir.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using adapter::AdapterError;
using behavior::CapabilitySet;
using behavior::ServiceVisibility;
using identity::EntityKeypair;
using ::qel::testing::key_of;
using namespace std::chrono_literals;

// The fake wall clock in whole seconds, set by the fixture at construction. An announcement made
// without moving the clock carries timestamp_ns = 1,800,000,000 × 1,000,000,000, and certificate
// windows are provisioned relative to this value.
constexpr uint64_t kNow = 1'800'000'000;
// Every announce helper passes 300 seconds. The tests read it back as ttl_secs == 300 and as an
// organisation message expiring at now_secs() + 300.
const wire::Duration kTtl = wire::Duration::from_secs(300);

// Each text goes through behavior::collect_user_tag into the set's tags. Sets compared with
// base_capabilities() are built the same way, so the comparison is between sets made by one route.
CapabilitySet set_of(std::initializer_list<const char*> texts) {
  CapabilitySet s;
  for (const char* t : texts) behavior::collect_user_tag(s.tags, t);
  return s;
}

// Reduces tags to their text in an ordered set, so comparisons ignore insertion order and
// duplicates.
std::set<std::string> texts_of(const behavior::TagSet& tags) {
  std::set<std::string> out;
  for (const behavior::Tag& t : tags) out.insert(t.text());
  return out;
}

// The same reduction for an index entry, whose tags are plain strings.
std::set<std::string> texts_of(const std::vector<std::string>& tags) { return {tags.begin(), tags.end()}; }

// The node is entity 2; its organisation is key 1.
EntityKeypair node_keypair() { return EntityKeypair::from_signing_key(key_of(2)); }

// The manual runtime's clock moves only when a test moves it, so timed behaviour such as the 30s
// lock budget, certificate expiry and the change debounce is driven by explicit clock steps. The
// temporary directory holds provisioned authority files.
class LocalAnnounceTest : public ::testing::Test {
 protected:
  // Pinning the wall clock at kNow makes announcement timestamps and certificate validity windows
  // exact.
  LocalAnnounceTest() { rt_.clock.set_wall(WallTime{std::chrono::seconds(kNow)}); }

  // Creates the node on the manual runtime and records its version counter straight after creation
  // in base_, so tests check versions as offsets from it (the first announce stores base_ + 1)
  // instead of assuming the counter starts at zero. On failure it returns nullptr and leaves base_
  // as it was, so every caller asserts non-null before use.
  std::shared_ptr<MeshNode> make_node(MeshNodeConfig config = console_config(std::array<uint8_t, 32>{0x5a})) {
    auto made = rt_.rt.block_on(MeshNode::create(node_keypair(), std::move(config)));
    EXPECT_TRUE(made) << made.error().text();
    // Read at creation time, before any announce, so it is the baseline every later version check
    // adds to.
    if (made) base_ = (*made)->tables()->capabilities.local.version->load();
    return made ? *made : nullptr;
  }

  // A node owned by organisation 1 with emission on; its certificate runs for `valid_for` from now.
  std::shared_ptr<MeshNode> owned_node(uint64_t valid_for = 3600) {
    // The certificate window runs from an hour before kNow to kNow + valid_for, with generation 4.
    // The index owner entry later reports that same generation 4.
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{0x5a});
    config.node_authority_dir = test::provision_authority_dir(
        tmp_ / "authority", key_of(1), node_keypair().entity_id(),
        {.not_before = kNow - 3600, .not_after = kNow + valid_for, .generation = 4});
    // This switch lets the certificate and organisation messages leave the node. The emission-off
    // test provisions the same directory without setting it.
    config.emit_owner_cert = true;
    return make_node(std::move(config));
  }

  // Drives announce to completion on the manual runtime. A nullopt set keeps the current base set,
  // and force false marks a first attempt.
  Status<AdapterError> run(const AnnounceContext& ctx, std::optional<CapabilitySet> set = std::nullopt,
                           bool force = false, wire::Duration ttl = kTtl) {
    return rt_.rt.block_on(announce(ctx, ttl, std::move(set), force));
  }

  static const behavior::LocalAnnounceTables& local(const MeshNode& n) { return n.tables()->capabilities.local; }
  static std::shared_ptr<const behavior::LocalAnnouncement> stored(const MeshNode& n) {
    return local(n).stored->load();
  }
  static std::optional<behavior::CapabilityEntry> indexed(const MeshNode& n) {
    // The node's own entry sits in the capability index under key {0, node_id}. The helper returns
    // nullopt when nothing has been indexed.
    auto e = n.tables()->capabilities.index->stored(behavior::CapabilityEntryKey{0, n.node_id()});
    if (!e) return std::nullopt;
    return e->entry;
  }
  // Reads the fake wall clock, so it follows set_wall and advance.
  uint64_t now_secs() { return identity::unix_seconds(rt_.clock.wall()); }

  qel::test::ManualRuntime rt_;
  qel::test::TempDir tmp_;
  uint64_t base_ = 0;  // the announcement version counter of the last node made, as made
};

// ---- the lock ----

TEST_F(LocalAnnounceTest, ALockHeldPastTheBudgetFailsTheAnnounceAndLeavesTheBaseSetAlone) {
  auto n = make_node();
  ASSERT_NE(n, nullptr);
  // Holding the lock from the test forces the spawned announce to queue behind it.
  auto held = local(*n).lock->try_acquire();
  ASSERT_TRUE(held);

  auto task = rt_.rt.spawn(announce(AnnounceContext::of(*n), kTtl, set_of({"given"}), false));
  // Waiting until the task is queued on the lock makes the following clock advances count against
  // its wait.
  ASSERT_TRUE(qel::test::wait_until([&] { return local(*n).lock->waiting() == 1; }));
  // 29,999 ms is one millisecond short of the 30s budget named in the error text, so the task must
  // still be pending. The second argument only bounds how long wait_until looks.
  rt_.clock.advance(29'999ms);
  EXPECT_FALSE(qel::test::wait_until([&] { return task.is_finished(); }, 300ms)) << "still inside the budget";
  // The last millisecond reaches exactly 30s, and the announce gives up with the lock error.
  rt_.clock.advance(1ms);
  auto joined = rt_.rt.block_on(qel::test::join_of(task));
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error(), behavior::announce_lock_unavailable());
  EXPECT_EQ(joined->error().text(),
            "connection error: announce: the announce lock was not obtainable within 30s; refusing rather than "
            "blocking an exported call indefinitely");
  // The failure comes before any work under the lock. So the given set never became the base set,
  // nothing was stored, no version was consumed, and exactly one lock failure was counted.
  EXPECT_FALSE(local(*n).base->stored());
  EXPECT_EQ(stored(*n), nullptr);
  EXPECT_EQ(local(*n).version->load(), base_);
  EXPECT_EQ(local(*n).counters->lock_failures.load(), 1u);
}

TEST_F(LocalAnnounceTest, TwoAnnouncesStartedTogetherBothFinishOneAfterTheOther) {
  auto n = make_node();
  ASSERT_NE(n, nullptr);
  auto held = local(*n).lock->try_acquire();
  auto a = rt_.rt.spawn(announce(AnnounceContext::of(*n), kTtl, std::nullopt, false));
  auto b = rt_.rt.spawn(announce(AnnounceContext::of(*n), kTtl, std::nullopt, false));
  // Both announces must be queued before the guard is released, so they contend for the lock.
  ASSERT_TRUE(qel::test::wait_until([&] { return local(*n).lock->waiting() == 2; }));
  // Releasing the guard lets the queued announces run one after the other. Each consumes one
  // version, so the stored announcement carries base_ + 2.
  held.reset();
  auto ra = rt_.rt.block_on(qel::test::join_of(a));
  auto rb = rt_.rt.block_on(qel::test::join_of(b));
  ASSERT_TRUE(ra && rb);
  EXPECT_TRUE(*ra);
  EXPECT_TRUE(*rb);
  EXPECT_EQ(local(*n).version->load(), base_ + 2);
  EXPECT_EQ(stored(*n)->announcement.version, base_ + 2);
}

// ---- what the node says of itself ----

TEST_F(LocalAnnounceTest, ADefaultNodeAnnouncesItsBaseTagsTheFeatureTagAndOneNatTag) {
  auto n = make_node();
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(run(AnnounceContext::of(*n), set_of({"edge", "hardware.gpu=1"})));

  auto s = stored(*n);
  ASSERT_NE(s, nullptr);
  const behavior::CapabilityAnnouncement& a = s->announcement;
  // Nine tags: the two given ones, nat:unknown for the default NAT state, and six feature tags the
  // node adds on its own.
  EXPECT_EQ(texts_of(a.capabilities.tags),
            (std::set<std::string>{"edge", "hardware.gpu=1", "nat:unknown", "qel.reliable.stream_ack_ranges@1",
                                   "qel.reliable.stream_restart@1", "qel.redex.response_stream@1",
                                   "qel.migration.reliable_stream@1",
                                   "qel.migration.settle@1", "qel.redex.checked_sync@1"}));
  EXPECT_EQ(a.node_id, n->node_id());
  EXPECT_EQ(a.entity_id, n->entity_id());
  EXPECT_EQ(a.version, base_ + 1);
  EXPECT_EQ(a.ttl_secs, 300u);
  EXPECT_EQ(a.timestamp_ns, kNow * 1'000'000'000ull);
  EXPECT_EQ(a.verify_signature(), behavior::SignatureCheck::Verified);
  // A default node has no authority, no noise-key option and no reflexive address, so each
  // optional part is absent. No services are registered, so service_generation stays 0.
  EXPECT_FALSE(a.owner_cert);
  EXPECT_FALSE(a.reflex_addr);
  EXPECT_FALSE(a.noise_pubkey);
  EXPECT_TRUE(s->org_messages.empty());
  EXPECT_EQ(s->authority, nullptr);
  EXPECT_EQ(s->grants, nullptr);
  EXPECT_EQ(s->service_generation, 0u);

  // The full announcement is the public one: the index holds the same tags, without an owner.
  auto e = indexed(*n);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->version, base_ + 1);
  EXPECT_EQ(texts_of(e->tags), texts_of(a.capabilities.tags));
  EXPECT_FALSE(e->owner);
  // The node's capability status records the set.
  const auto& status = n->tables()->routes.state->capability();
  // One announce means one update of the node's capability status.
  EXPECT_EQ(status->update_counter(), 1u);
  EXPECT_EQ(status->snapshot(), a.capabilities);
  // The given set is the base set from now on.
  EXPECT_EQ(n->base_capabilities(), set_of({"edge", "hardware.gpu=1"}));
}

TEST_F(LocalAnnounceTest, TheNatTagAndReflexiveAddressFollowTheNodesNatState) {
  auto n = make_node();
  ASSERT_NE(n, nullptr);
  const NatTables& nat = n->tables()->nat;
  const wire::SocketAddr reflex = wire::SocketAddr::v4({192, 0, 2, 1}, 4000);
  const wire::SocketAddr advertised = wire::SocketAddr::v4({192, 0, 2, 9}, 5000);
  struct Case {
    uint8_t nat_class;
    bool reflexive, advertise;
    const char* tag;
    std::optional<wire::SocketAddr> addr;
  };
  // NAT classes 0, 3, 2 and 1 map to unknown, symmetric, cone and open; class 9 falls back to
  // nat:unknown. The reflexive address wins over the advertised one (class 1 sets both and gets
  // reflex), the advertised one is used when there is no reflexive address, and neither means no
  // address.
  const Case cases[] = {
      {0, false, false, "nat:unknown", std::nullopt},
      {3, false, false, "nat:symmetric", std::nullopt},
      {2, false, true, "nat:cone", advertised},
      {1, true, true, "nat:open", reflex},
      {9, true, false, "nat:unknown", reflex},
  };
  // Each case announces again on the same node and overwrites the stored announcement, so every
  // check reads that case's result.
  for (const Case& c : cases) {
    nat.nat_class->store(c.nat_class);
    nat.reflex_addr->store(c.reflexive ? std::make_shared<const wire::SocketAddr>(reflex) : nullptr);
    n->tables()->addresses.advertised_addr->store(c.advertise ? std::make_shared<const wire::SocketAddr>(advertised)
                                                              : nullptr);
    // A base set that carries a NAT tag of its own keeps none of it.
    ASSERT_TRUE(run(AnnounceContext::of(*n), set_of({"nat:open", "edge"})));
    const behavior::CapabilityAnnouncement& a = stored(*n)->announcement;
    std::set<std::string> nat_tags;
    for (const std::string& t : texts_of(a.capabilities.tags)) {
      if (t.starts_with("nat:")) nat_tags.insert(t);
    }
    // Exactly one NAT tag every time; the given nat:open never survives unless the state itself
    // says open.
    EXPECT_EQ(nat_tags, std::set<std::string>{c.tag}) << int(c.nat_class);
    EXPECT_EQ(a.reflex_addr, c.addr) << int(c.nat_class);
  }
}

TEST_F(LocalAnnounceTest, HiddenServicesStayOutOfThePublicAnnouncementButReachTheIndex) {
  auto n = make_node();
  ASSERT_NE(n, nullptr);
  const behavior::LocalAnnounceTables& l = local(*n);
  // Only the Public service may appear in the public announcement. OwnerAudience and GrantHolders
  // appear only in the full one.
  l.services->put("pub", ServiceVisibility::Public);
  l.services->put("echo", ServiceVisibility::OwnerAudience);
  l.services->put("paid", ServiceVisibility::GrantHolders);
  behavior::ToolRegistration tool;
  tool.tool_id = "t1";
  tool.name = "summarise";
  tool.streaming = true;
  tool.tags = {"a", "b"};
  // A registered tool adds an ai-tool:<tool_id> tag plus per-tool metadata keys.
  l.tools->put(tool);
  // The base set names the owner-audience service: it is still removed from the public view.
  ASSERT_TRUE(run(AnnounceContext::of(*n), set_of({"qrpc:echo", "edge"})));

  auto s = stored(*n);
  const std::set<std::string> public_tags = texts_of(s->announcement.capabilities.tags);
  EXPECT_TRUE(public_tags.contains("qrpc:pub"));
  EXPECT_TRUE(public_tags.contains("ai-tool:t1"));
  EXPECT_FALSE(public_tags.contains("qrpc:echo"));
  EXPECT_FALSE(public_tags.contains("qrpc:paid"));
  // Metadata keys have the form tool::<tool_id>::<field>. Streaming is written as "1" and tags are
  // joined with a comma, so {"a","b"} becomes "a,b". An unset description writes no key at all.
  EXPECT_EQ(s->announcement.capabilities.metadata.at("tool::t1::streaming"), "1");
  EXPECT_EQ(s->announcement.capabilities.metadata.at("tool::t1::tags"), "a,b");
  EXPECT_FALSE(s->announcement.capabilities.metadata.contains("tool::t1::description"));
  // The generation reads 3 after the three services.put calls.
  EXPECT_EQ(s->service_generation, 3u);
  // Without an owner certificate no organisation message carries them either.
  EXPECT_TRUE(s->org_messages.empty());

  auto e = indexed(*n);
  ASSERT_TRUE(e);
  // The index holds the full announcement, with every service whatever its visibility, at the same
  // version as the public one.
  const std::set<std::string> full_tags = texts_of(e->tags);
  EXPECT_TRUE(full_tags.contains("qrpc:echo"));
  EXPECT_TRUE(full_tags.contains("qrpc:paid"));
  EXPECT_TRUE(full_tags.contains("qrpc:pub"));
  EXPECT_EQ(e->version, s->announcement.version);
}

TEST_F(LocalAnnounceTest, TheNoiseKeyIsAnnouncedOnlyWithTheOption) {
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{0x5a});
  config.announce_noise_pubkey = true;
  auto with = make_node(std::move(config));
  auto without = make_node();
  ASSERT_TRUE(with && without);
  ASSERT_TRUE(run(AnnounceContext::of(*with)));
  ASSERT_TRUE(run(AnnounceContext::of(*without)));
  // With the option set, the announced key is the node's noise static public key, and the
  // signature still verifies with it included.
  ASSERT_TRUE(stored(*with)->announcement.noise_pubkey);
  EXPECT_EQ(*stored(*with)->announcement.noise_pubkey, with->noise_static().public_key);
  EXPECT_FALSE(stored(*without)->announcement.noise_pubkey);
  EXPECT_EQ(stored(*with)->announcement.verify_signature(), behavior::SignatureCheck::Verified);
}

TEST_F(LocalAnnounceTest, ACoordinatorSetReplacesTheBaseSetWhole) {
  auto n = make_node();
  ASSERT_NE(n, nullptr);
  // A reserved tag, as only the coordinator sets one.
  CapabilitySet with_causal = set_of({"edge"});
  // A reserved tag is parsed directly, since collect_user_tag is for user tags.
  auto causal = behavior::Tag::parse("causal:00000000000000aa:1");
  ASSERT_TRUE(causal);
  with_causal.tags.insert(*causal);
  // No TTL is passed here, yet the stored announcement carries 300 seconds.
  ASSERT_TRUE(rt_.rt.block_on(n->announce_from_coordinator(with_causal)));
  EXPECT_EQ(stored(*n)->announcement.ttl_secs, 300u);
  EXPECT_TRUE(texts_of(stored(*n)->announcement.capabilities.tags).contains("causal:00000000000000aa:1"));

  // The next set lacks the causal tag: it is gone from this and every later announcement.
  ASSERT_TRUE(rt_.rt.block_on(n->announce_from_coordinator(set_of({"edge"}))));
  // With no set given, announce_capabilities reuses the base set, which the coordinator's second
  // set replaced whole. Three announces in all give version base_ + 3.
  ASSERT_TRUE(rt_.rt.block_on(n->announce_capabilities(kTtl)));
  EXPECT_EQ(n->base_capabilities(), set_of({"edge"}));
  EXPECT_FALSE(texts_of(stored(*n)->announcement.capabilities.tags).contains("causal:00000000000000aa:1"));
  EXPECT_EQ(stored(*n)->announcement.version, base_ + 3);
}

// ---- attempts ----

TEST_F(LocalAnnounceTest, EveryAttemptConsumesAVersionAndLaterAttemptsAreForced) {
  auto n = make_node();
  ASSERT_NE(n, nullptr);
  struct Seen {
    uint64_t version;
    uint64_t generation;
    bool force;
    bool lock_held;
  };
  // Shared pointers keep the copies of decide inside announce pointing at the same record and
  // retry counter as the test.
  auto seen = std::make_shared<std::vector<Seen>>();
  // 1 means the first decision asks for Retry and the second says Done.
  auto retries = std::make_shared<int>(1);
  AnnounceContext ctx = AnnounceContext::of(*n);
  // decide takes the place of the sending step. It receives the held lock guard, the service
  // generation and whether the attempt is forced.
  ctx.decide = [seen, retries](AnnounceContext c, behavior::AnnounceLock::Guard, uint64_t generation,
                               bool force) -> asio::awaitable<SendVerdict> {
    const behavior::LocalAnnounceTables& l = c.tables->capabilities.local;
    // Recording the stored version at each decision shows that each attempt stored a new
    // announcement before deciding, and did so while holding the lock.
    seen->push_back({l.stored->load()->announcement.version, generation, force, l.lock->held()});
    co_return (*retries)-- > 0 ? SendVerdict::Retry : SendVerdict::Done;
  };
  // One public service makes the generation seen by decide equal 1.
  local(*n).services->put("s", ServiceVisibility::Public);
  ASSERT_TRUE(run(ctx, set_of({"given"})));
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].version, base_ + 1);
  EXPECT_FALSE((*seen)[0].force);
  EXPECT_EQ((*seen)[1].version, base_ + 2);
  EXPECT_TRUE((*seen)[1].force);
  for (const Seen& s : *seen) {
    EXPECT_EQ(s.generation, 1u);
    EXPECT_TRUE(s.lock_held);
  }
  // The guard handed to decide is released once announce returns.
  EXPECT_FALSE(local(*n).lock->held());

  // Four requests for another attempt: the announce fails, after four versions.
  seen->clear();
  *retries = 100;
  // With 100 retries every decision asks for Retry. The announce stops after four attempts with a
  // Transient attempts-exhausted error.
  auto failed = run(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), announce_attempts_exhausted());
  EXPECT_EQ(failed.error().kind, AdapterError::Kind::Transient);
  EXPECT_EQ(seen->size(), 4u);
  // Two versions from the first run plus four from this one give base_ + 6, and the attempts
  // counter adds 2 + 4 = 6.
  EXPECT_EQ(local(*n).version->load(), base_ + 6);
  EXPECT_EQ(local(*n).counters->exhausted.load(), 1u);
  EXPECT_EQ(local(*n).counters->attempts.load(), 6u);
  // The given set was applied once and stays the base set.
  EXPECT_EQ(n->base_capabilities(), set_of({"given"}));
}

TEST_F(LocalAnnounceTest, TheNodesOwnAnnounceSucceedsThroughItsRefresh) {
  auto n = make_node();
  ASSERT_NE(n, nullptr);
  // The node's own path succeeds on its first attempt: one attempt, one version.
  ASSERT_TRUE(rt_.rt.block_on(n->announce_capabilities(kTtl)));
  EXPECT_EQ(local(*n).counters->attempts.load(), 1u);
  EXPECT_EQ(stored(*n)->announcement.version, base_ + 1);
}

// ---- owner certificate and organisation messages ----

TEST_F(LocalAnnounceTest, AnOwnedNodeCarriesItsCertificateAndSealsItsOwnerAudienceServices) {
  auto n = owned_node();
  ASSERT_NE(n, nullptr);
  // Two owner-audience services are sealed into a single organisation message.
  local(*n).services->put("a", ServiceVisibility::OwnerAudience);
  local(*n).services->put("b", ServiceVisibility::OwnerAudience);
  ASSERT_TRUE(run(AnnounceContext::of(*n)));

  auto s = stored(*n);
  ASSERT_TRUE(s->announcement.owner_cert);
  EXPECT_EQ(s->announcement.owner_cert->org, key_of(1).public_key());
  EXPECT_EQ(s->announcement.verify_signature(), behavior::SignatureCheck::Verified);
  ASSERT_EQ(s->org_messages.size(), 1u);
  EXPECT_EQ(s->authority, n->authority());
  EXPECT_EQ(s->grants, nullptr);  // no grant-holder service: the grant table was not read
  auto record = behavior::OrgScopedAnnouncement::decode(s->org_messages[0]);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->verify_signature());
  // The organisation record's sequence is the announcement version, and it expires at now + 300,
  // the TTL.
  EXPECT_EQ(record->sequence, s->announcement.version);
  EXPECT_EQ(record->expires_at, now_secs() + 300);

  auto e = indexed(*n);
  ASSERT_TRUE(e && e->owner);
  EXPECT_EQ(e->owner->org_key, key_of(1).public_key());
  // Generation 4 is the one owned_node provisions.
  EXPECT_EQ(e->owner->generation, 4u);
  EXPECT_TRUE(texts_of(e->tags).contains("qrpc:a"));
}

TEST_F(LocalAnnounceTest, WithEmissionOffTheCertificateAndTheMessagesStayHome) {
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{0x5a});
  // emit_owner_cert is left unset here, unlike owned_node.
  config.node_authority_dir = test::provision_authority_dir(tmp_ / "authority", key_of(1), node_keypair().entity_id(),
                                                            {.not_before = kNow - 3600, .not_after = kNow + 3600});
  auto n = make_node(std::move(config));
  ASSERT_NE(n, nullptr);
  local(*n).services->put("a", ServiceVisibility::OwnerAudience);
  ASSERT_TRUE(run(AnnounceContext::of(*n)));
  EXPECT_FALSE(stored(*n)->announcement.owner_cert);
  EXPECT_TRUE(stored(*n)->org_messages.empty());
  EXPECT_EQ(stored(*n)->authority, nullptr);
}

// ---- refresh ----

TEST_F(LocalAnnounceTest, RefreshGivesTheStoredJsonOnlyWhileItIsCurrent) {
  auto n = owned_node();
  ASSERT_NE(n, nullptr);
  const AnnounceContext ctx = AnnounceContext::of(*n);
  // Nothing has been announced yet, so refresh returns nothing.
  EXPECT_FALSE(refresh_local_announcement(ctx, now_secs()));  // nothing stored

  local(*n).services->put("a", ServiceVisibility::OwnerAudience);
  ASSERT_TRUE(run(ctx));
  auto r = refresh_local_announcement(ctx, now_secs());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json, stored(*n)->announcement.to_json());
  EXPECT_EQ(r->org_messages, stored(*n)->org_messages);
  // One owner-audience service gives a service generation of 1.
  EXPECT_EQ(r->service_generation, 1u);

  // A service registered since: a full announce is needed.
  local(*n).services->put("late", ServiceVisibility::Public);
  // A service registered after the announce makes the stored one out of date. Refresh declines and
  // does not re-issue.
  EXPECT_FALSE(refresh_local_announcement(ctx, now_secs()));
  EXPECT_EQ(local(*n).counters->reissues.load(), 0u);
}

TEST_F(LocalAnnounceTest, AnExpiredCertificateReissuesTheStoredAnnouncementWithoutIt) {
  // The certificate runs out at kNow + 600.
  auto n = owned_node(/*valid_for=*/600);
  ASSERT_NE(n, nullptr);
  const AnnounceContext ctx = AnnounceContext::of(*n);
  local(*n).services->put("a", ServiceVisibility::OwnerAudience);
  ASSERT_TRUE(run(ctx));
  const behavior::LocalAnnouncement before = *stored(*n);
  ASSERT_TRUE(before.announcement.owner_cert);
  ASSERT_EQ(before.org_messages.size(), 1u);

  // kNow + 601 is one second past not_after.
  rt_.clock.set_wall(WallTime{std::chrono::seconds(kNow + 601)});
  // The expired certificate makes refresh re-issue the stored announcement. The re-issue consumes
  // one version, takes the new timestamp, and drops the certificate and organisation messages,
  // while the capabilities and service generation stay as they were.
  auto r = refresh_local_announcement(ctx, now_secs());
  ASSERT_TRUE(r);
  auto after = stored(*n);
  EXPECT_EQ(after->announcement.version, before.announcement.version + 1);
  EXPECT_EQ(after->announcement.timestamp_ns, (kNow + 601) * 1'000'000'000ull);
  EXPECT_FALSE(after->announcement.owner_cert);
  EXPECT_EQ(after->announcement.verify_signature(), behavior::SignatureCheck::Verified);
  EXPECT_EQ(after->announcement.capabilities, before.announcement.capabilities);
  EXPECT_TRUE(after->org_messages.empty());
  EXPECT_EQ(after->authority, nullptr);
  EXPECT_EQ(after->service_generation, before.service_generation);
  EXPECT_EQ(r->json, after->announcement.to_json());
  EXPECT_TRUE(r->org_messages.empty());
  EXPECT_EQ(local(*n).counters->reissues.load(), 1u);
  // The re-issue also updates the index, at the new version and without an owner.
  auto e = indexed(*n);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->version, after->announcement.version);
  EXPECT_FALSE(e->owner);
}

TEST_F(LocalAnnounceTest, AnUnusableRevocationStoreStillLetsThePublicAnnouncementOut) {
  auto n = owned_node();
  ASSERT_NE(n, nullptr);
  const AnnounceContext ctx = AnnounceContext::of(*n);
  std::shared_ptr<identity::RevocationCore> store = n->tables()->authority.installed_store->load();
  ASSERT_NE(store, nullptr);
  // Marks the installed revocation store's path as poisoned in the path registry, which makes the
  // store unusable for ownership.
  identity::path_registry_poison(store->key(), store->path());

  // The announce withholds the certificate and still succeeds; so does every later refresh.
  auto announced = run(ctx);
  // The poison status is read right after the announce, before anything clears it.
  identity::StorePoisonStatus status = identity::store_poison_status(store);
  ASSERT_TRUE(announced) << announced.error().text();
  EXPECT_TRUE(status.poisoned);
  EXPECT_FALSE(stored(*n)->announcement.owner_cert);
  auto r = refresh_local_announcement(ctx, now_secs());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json, stored(*n)->announcement.to_json());
  // The refresh served the stored JSON without a new attempt.
  EXPECT_EQ(local(*n).counters->attempts.load(), 1u);

  // Once the store is healthy again the certificate comes back through a re-issue.
  identity::path_registry_clear(store->key(), store->path(), store->state_mutex());
  r = refresh_local_announcement(ctx, now_secs());
  ASSERT_TRUE(r);
  EXPECT_TRUE(stored(*n)->announcement.owner_cert);
  EXPECT_EQ(local(*n).counters->reissues.load(), 1u);
}

TEST_F(LocalAnnounceTest, OwnershipSnapshotsCompareByRecordIdentityAndGeneration) {
  auto store_a = std::make_shared<identity::RevocationCore>("/a", identity::StoreKey::of_path("/a"),
                                                            identity::FloorMap{});
  auto store_b = std::make_shared<identity::RevocationCore>("/b", identity::StoreKey::of_path("/b"),
                                                            identity::FloorMap{});
  using K = OwnershipSnapshot::Kind;
  const OwnershipSnapshot base{K::Usable, store_a, 3, nullptr, 1};
  struct Case {
    const char* what;
    OwnershipSnapshot first, second;
    bool unchanged;
  };
  auto with = [&](auto change) {
    OwnershipSnapshot s = base;
    change(s);
    return s;
  };
  // Snapshots compare unchanged only when kind, store and both generations match. Two unusable
  // snapshots of the same store match. An emission generation of UINT64_MAX never matches, even
  // itself. Two default snapshots with no store match.
  const Case cases[] = {
      {"identical", base, base, true},
      {"revocation generation moved", base, with([](auto& s) { s.revocation_generation = 4; }), false},
      {"another store", base, with([&](auto& s) { s.store = store_b; }), false},
      {"store became unusable", base, with([](auto& s) { s.kind = K::Unusable; }), false},
      {"both unusable, same store", with([](auto& s) { s.kind = K::Unusable; }),
       with([](auto& s) { s.kind = K::Unusable; }), true},
      {"both unusable, another store", with([](auto& s) { s.kind = K::Unusable; }),
       with([&](auto& s) {
         s.kind = K::Unusable;
         s.store = store_b;
       }),
       false},
      {"emission generation moved", base, with([](auto& s) { s.emission_generation = 2; }), false},
      {"emission generation saturated", with([](auto& s) { s.emission_generation = UINT64_MAX; }),
       with([](auto& s) { s.emission_generation = UINT64_MAX; }), false},
      {"no store either time", OwnershipSnapshot{}, OwnershipSnapshot{}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ownership_unchanged(c.first, c.second), c.unchanged) << c.what;
}

// ---- authority changes ----

TEST_F(LocalAnnounceTest, TheReannounceTaskAnnouncesOnlyForALiveNode) {
  auto n = make_node();
  ASSERT_NE(n, nullptr);
  // An already-triggered shutdown signal makes the task return without announcing.
  runtime::ShutdownSignal stopped;
  stopped.trigger();
  rt_.rt.block_on(authority_reannounce_task(n, stopped));
  EXPECT_EQ(stored(*n), nullptr);

  // A live node with its running signal gets one announce, stored with a TTL of 300 seconds.
  rt_.rt.block_on(authority_reannounce_task(n, n->tables()->loops.shutdown));
  ASSERT_NE(stored(*n), nullptr);
  EXPECT_EQ(stored(*n)->announcement.ttl_secs, 300u);

  // The node made in the block below is dropped when the block ends, so this weak pointer expires.
  std::weak_ptr<MeshNode> gone;
  {
    auto other = make_node();
    gone = other;
  }
  rt_.rt.block_on(authority_reannounce_task(gone, n->tables()->loops.shutdown));  // nothing to do
}

TEST_F(LocalAnnounceTest, TheChangeWatcherAnnouncesFor300SecondsWithTheDefaultOptions) {
  auto n = make_node();  // the default options
  ASSERT_NE(n, nullptr);
  rt_.rt.block_on([](std::shared_ptr<MeshNode> node) -> asio::awaitable<void> {
    node->start();
    co_return;
  }(n));
  // start() launched the watcher. The value sent on the change signal wakes it.
  n->tables()->capabilities.change_signal->send(1);
  ASSERT_TRUE(qel::test::wait_until([&] {
    // Each poll moves the clock 50ms, which carries the watcher past its debounce.
    rt_.clock.advance(50ms);  // past the debounce
    return stored(*n) != nullptr;
  }));
  EXPECT_EQ(stored(*n)->announcement.ttl_secs, 300u);
  n->shutdown();
}

TEST_F(LocalAnnounceTest, InstallingAnAuthorityOnAStartedNodeReannouncesWithTheCertificate) {
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{0x5a});
  auto n = make_node(std::move(config));
  ASSERT_NE(n, nullptr);
  rt_.rt.block_on([](std::shared_ptr<MeshNode> node) -> asio::awaitable<void> {
    node->start();
    co_return;
  }(n));
  const std::string dir = test::provision_authority_dir(tmp_ / "authority", key_of(1), node_keypair().entity_id(),
                                                        {.not_before = kNow - 3600, .not_after = kNow + 3600});
  auto loaded = identity::NodeAuthority::load(dir, n->entity_id(), rt_.clock);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The config never set emit_owner_cert, so emission is switched on through the authority table
  // before installing.
  n->tables()->authority.owner_cert_emission->store(1);
  // install_authority is called from inside a coroutine on the node's runtime.
  auto installed = rt_.rt.block_on([](std::shared_ptr<MeshNode> node, std::shared_ptr<const identity::NodeAuthority> a)
                                       -> asio::awaitable<Status<identity::NodeAuthorityError>> {
    co_return node->install_authority(std::move(a));
  }(n, *loaded));
  ASSERT_TRUE(installed) << installed.error().text();
  // The re-announce runs asynchronously after installation, so the test polls until a stored
  // announcement carries the certificate.
  ASSERT_TRUE(qel::test::wait_until([&] {
    auto s = stored(*n);
    return s && s->announcement.owner_cert.has_value();
  }));
  EXPECT_EQ(stored(*n)->announcement.ttl_secs, 300u);
  n->shutdown();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
