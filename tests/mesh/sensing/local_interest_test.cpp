// This node's own sensing interests on its own tables: the checks of a change, a stream served by
// the node itself (the window's answers), one served by another node (what is sent or planned),
// withdrawals, and what `send_to_audience` sends. Sends are recorded, not made.
#include "src/adapter/qel/mesh/sensing/local_interest.hpp"

#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "tests/support/audience_authority.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::SensingReceiver;
using sensing::SensingSubscriber;
using wire::Duration;
using Kind = LocalInterestError::Kind;

// Shorthand for whole-second durations: `secs(5)` is `Duration::from_secs(5)`, the form most cases
// below use.
constexpr Duration secs(uint64_t n) { return Duration::from_secs(n); }

// Given to the fixture node as its `sensing_delivery_limit`.
constexpr uint64_t kOwnEpoch = 3;
// Each case gets a fresh `SensingReceiver` with an audience authority installed. The helpers build
// interests owned by the test root and route every change through `register_local_interest` on
// that node's own context.
class LocalInterest : public ::testing::Test {
 protected:
  // Installed before any case runs so that `binding()` can always load an authority. The
  // "authority replaced" case stores a new one built from the same arguments (1, 0x33), and that
  // still counts as a change.
  LocalInterest() { test::install_audience_authority(node.tables->authority, test::audience_authority(1, 0x33)); }

  // Copies the producer's interest and swaps only its owner root. The default root matches the
  // node's, while any other root, such as `Key32{0x99}`, is refused with `RootMismatch`.
  std::shared_ptr<const sensing::SensingInterest> remote(const sensing::Key32& root = qel::test::kSensingRoot) {
    auto i = node.producer.interest();
    i.owner_root = root;
    return std::make_shared<const sensing::SensingInterest>(i);
  }
  // Targets this node itself, so a registration of it is served through the node's window instead
  // of being sent to another node.
  std::shared_ptr<const sensing::SensingInterest> own(const char* name = "own") {
    return std::make_shared<const sensing::SensingInterest>(sensing::SensingInterest{
        .name = name, .target = sensing::SensingTarget::for_node(node.id()), .owner_root = qel::test::kSensingRoot});
  }
  // The stream key of interest `i` served by node `at`. It is the same key the local-interest
  // subscription is filed under, so `subscription(key_of(...))` finds what a registration left
  // behind.
  sensing::SensingKey key_of(const sensing::SensingInterest& i, uint64_t at) {
    return sensing::SensingKey{i.name, sensing::sensing_interest_key(i), at};
  }
  // Key kind defaults to 1, the only kind that produced a send in the first case; kinds 0 and 2
  // come back as empty plans there.
  Result<LocalInterestPlan, LocalInterestError> change(uint64_t at, LocalInterestChange c,
                                                       const AudienceBinding* audience = nullptr, bool org_scoped = false,
                                                       uint8_t key_kind = 1) {
    return register_local_interest(node.ctx, key_kind, at, std::move(c), audience, org_scoped);
  }
  Result<LocalInterestPlan, LocalInterestError> reg(uint64_t at, std::shared_ptr<const sensing::SensingInterest> i,
                                                    Duration interval = Duration::from_secs(1)) {
    return change(at, LocalInterestChange::register_at(std::move(i), interval));
  }
  // Pairs the organisation audience key derived from the installed authority's config with a
  // snapshot of the authority state. Cases then alter the snapshot's stamp to make it disagree
  // with what is installed.
  AudienceBinding binding() {
    const auto installed = node.tables->authority.installed_authority->load();
    return AudienceBinding{sensing::org_audience_key(installed->config()),
                           *capture_authority_state(node.tables->authority)};
  }
  // Looks only at the local-interest subscriber's entry. A peer, relay or `local()` subscriber on
  // the same key does not make this return a value.
  std::optional<sensing::Subscription> subscription(const sensing::SensingKey& k) {
    return node.tables->sensing.table->subscriber_entry(k, SensingSubscriber::local_interest());
  }
  // Copies the entry out while the window is held, so it can be inspected after `with` returns.
  // Returns nullopt when the window holds no entry for the interest key.
  std::optional<sensing::WindowEntry> window_entry(const sensing::SensingInterest& i) {
    return node.tables->sensing.window->with([&](const sensing::SensingWindow& w) -> std::optional<sensing::WindowEntry> {
      const sensing::WindowEntry* e = w.find(sensing::sensing_interest_key(i));
      return e ? std::optional(*e) : std::nullopt;
    });
  }

  // The 5 s delivery interval is what sets the floor of 5 s reported when an own stream is asked
  // for at 1 s.
  SensingReceiver node{[](MeshNodeConfig& c) {
    c.sensing_delivery_limit = kOwnEpoch;
    c.sensing_delivery_interval = Duration::from_secs(5);  // the window's minimum
  }};
};

// ---- the checks ----

TEST_F(LocalInterest, TheChecksOfAChangeBeforeAnythingIsApplied) {
  const uint64_t p = node.producer.id();
  // A zero interval would be refused as out of range (see the next checks). So the empty plans for
  // kinds 0 and 2 show that the key kind is judged before the interval.
  for (uint8_t kind : {0, 2}) {
    EXPECT_TRUE(change(p, LocalInterestChange::register_at(remote(), Duration::zero()), nullptr, false, kind)->empty());
  }
  // `keep()` asks for nothing and gets an empty plan, not an error.
  EXPECT_TRUE(change(p, LocalInterestChange::keep())->empty());
  // The error carries both the requested interval and the 30 s maximum.
  EXPECT_EQ(reg(p, remote(), Duration::zero()).error(),
            (LocalInterestError{.kind = Kind::IntervalOutOfRange, .requested = Duration::zero(),
                                .max = Duration::from_secs(30)}));
  // One nanosecond over the 30 s maximum is already refused; `text()` prints both values with nine
  // decimal places.
  EXPECT_EQ(reg(p, remote(), Duration(30, 1)).error().kind, Kind::IntervalOutOfRange);
  EXPECT_EQ(reg(p, remote(), Duration(30, 1)).error().text(),
            "interval 30.000000001s out of range (max 30.000000000s)");
  // Exactly 30 s is accepted, so the upper bound is inclusive.
  EXPECT_TRUE(reg(p, remote(), Duration::from_secs(30)));
  // Of all the changes so far only this accepted kind-1 registration produced a send.
  EXPECT_TRUE(node.sent.size() == 1) << "one kind-1 interest";

  EXPECT_EQ(reg(p, remote(sensing::Key32{0x99})).error().kind, Kind::RootMismatch);
  // The root refusal is counted as well as returned.
  EXPECT_EQ(node.stats().local_root_mismatch.load(), 1u);
}

TEST_F(LocalInterest, WithSensingOffARegisterFailsAndAWithdrawIsAnEmptyPlan) {
  // A second node whose sensing is switched off, used only for this case.
  SensingReceiver off([](MeshNodeConfig& c) { c.sensing_enabled = false; });
  const auto i = std::make_shared<const sensing::SensingInterest>(off.producer.interest());
  EXPECT_EQ(register_local_interest(off.ctx, 1, off.producer.id(), LocalInterestChange::register_at(i, secs(1)), nullptr, false)
                .error()
                .kind,
            Kind::SensingDisabled);
  // A withdrawal with sensing off is not an error: it gives an empty plan whose `queued` echoes
  // the `true` passed as the organisation-scope argument.
  const auto plan = register_local_interest(off.ctx, 1, off.producer.id(), LocalInterestChange::withdraw(i), nullptr, true);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->empty());
  EXPECT_TRUE(plan->queued) << "the organisation-scope flag";
}

TEST_F(LocalInterest, AnAudienceWhoseAuthorityMovedOnIsRefused) {
  const uint64_t p = node.producer.id();
  // An interest scoped to the audience key derived from test key 1's public key, so the audience
  // binding is consulted.
  const auto scoped = remote(sensing::org_audience_key_for(testing::key_of(1).public_key()));
  struct Case {
    const char* what;
    std::function<void(AudienceBinding&)> change;
  };
  // Three ways the captured binding can disagree with the node's installed authority; each must
  // give `AuthorityChanged`.
  const Case cases[] = {
      {"the counter at its largest", [](AudienceBinding& b) { b.stamp.counter = std::numeric_limits<uint64_t>::max(); }},
      {"a listed directory", [](AudienceBinding& b) { b.stamp.registry_flag = true; }},
      {"the authority replaced", [&](AudienceBinding&) { node.tables->authority.installed_authority->store(test::audience_authority(1, 0x33)); }},
  };
  // The refusal counter must rise by exactly one per case.
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudienceBinding b = binding();
    c.change(b);
    EXPECT_EQ(change(p, LocalInterestChange::register_at(scoped, secs(1)), &b, true).error().kind, Kind::AuthorityChanged);
    EXPECT_EQ(node.stats().local_authority_changed.load(), ++refused);
    // A refused registration leaves no local-interest subscription behind.
    EXPECT_FALSE(subscription(key_of(*scoped, p)));
  }
}

TEST_F(LocalInterest, TheTablesRefusalsComeBack) {
  const uint64_t p = node.producer.id();
  const auto k = key_of(*remote(), p);
  {
    // Gives the key a peer subscription (5 s interval, 30 s maximum) and a 2 s floor before the
    // local registration arrives.
    node.tables->sensing.table->with([&](sensing::SensingTable& table) {
      (void)table.upsert_subscription(k, SensingSubscriber::peer(7), secs(5), secs(30), qel::test::kSensingRoot,
                                      node.clock.now());
      (void)table.set_floor(k, secs(2), node.clock.now());
    });
  }
  // 1 s is below the table's 2 s floor, so the table refuses and the error reports that floor.
  const auto below = reg(p, remote(), secs(1));
  EXPECT_EQ(below.error(), (LocalInterestError{.kind = Kind::IntervalBelowFloor, .floor = secs(2)}));
  // Unlike a floor raised by the window (see below), the table's own floor does not ask the caller
  // to drop the registration.
  EXPECT_FALSE(below.error().drop_registration);

  // With room for only one subscriber, the first interest ("a") takes the slot and the second
  // ("b") is refused by the table.
  SensingReceiver full([](MeshNodeConfig& c) { c.sensing_peer_limit = 1; });
  auto first = full.producer.interest("a");
  auto second = full.producer.interest("b");
  const auto at = full.producer.id();
  ASSERT_TRUE(register_local_interest(full.ctx, 1, at,
                                      LocalInterestChange::register_at(std::make_shared<const sensing::SensingInterest>(first), secs(1)),
                                      nullptr, false));
  EXPECT_EQ(register_local_interest(full.ctx, 1, at,
                                    LocalInterestChange::register_at(std::make_shared<const sensing::SensingInterest>(second), secs(1)),
                                    nullptr, false)
                .error()
                .kind,
            Kind::SubscriptionRefused);
}

// ---- a stream this node serves ----

TEST_F(LocalInterest, AStreamServedHereIsAdmittedIntoTheWindow) {
  // Registered at this node's own id and at the window's 5 s minimum: nothing is sent, and the
  // window holds an active entry.
  ASSERT_TRUE(reg(node.id(), own(), secs(5)));
  EXPECT_TRUE(node.sent.empty());
  ASSERT_TRUE(window_entry(*own()));
  EXPECT_TRUE(window_entry(*own())->active());
}

TEST_F(LocalInterest, AFullWindowRefusesTheStreamAndTheSubscriptionGoes) {
  // Fills the window to `kMaxActive` with other names, so the next own stream has no room.
  node.tables->sensing.window->with([&](sensing::SensingWindow& w) {
    for (uint64_t n = 0; n < sensing::SensingWindow::kMaxActive; ++n) {
      ASSERT_EQ(w.admit(*own(("filler-" + std::to_string(n)).c_str()), secs(30), node.clock.now()).kind,
                sensing::AdmitOutcome::Kind::Admitted);
    }
  });
  const auto refused = reg(node.id(), own(), secs(5));
  EXPECT_EQ(refused.error().kind, Kind::WindowRefused);
  // A window refusal asks for the registration to be dropped, and the subscription is already
  // gone.
  EXPECT_TRUE(refused.error().drop_registration);
  EXPECT_FALSE(subscription(key_of(*own(), node.id())));
}

TEST_F(LocalInterest, AWindowMinimumAboveTheIntervalRaisesTheFloorAndDeactivatesTheEntryWithoutRemovingIt) {
  // Admitted at the window's minimum and served once: the entry holds a sequence number.
  ASSERT_TRUE(reg(node.id(), own(), secs(5)));
  uint64_t seq_before = 0;
  {
    // One `take_due` at the current time serves the due entry once, which moves its sequence
    // number to 1.
    node.tables->sensing.window->with([&](sensing::SensingWindow& w) { (void)w.take_due(node.clock.now(), 0); });
    seq_before = window_entry(*own())->seq;
    ASSERT_EQ(seq_before, 1u);
  }
  // Asked again below the window's minimum.
  const auto floored = reg(node.id(), own(), secs(1));
  // 1 s is below the window's 5 s minimum, so the floor reported is 5 s and the registration is
  // dropped; the floor counter records it.
  EXPECT_EQ(floored.error(), (LocalInterestError{.kind = Kind::IntervalBelowFloor, .floor = secs(5), .drop_registration = true}));
  EXPECT_EQ(node.stats().local_window_floor.load(), 1u);
  EXPECT_FALSE(subscription(key_of(*own(), node.id()))) << "the floor removed it";
  {
    const auto e = window_entry(*own());
    ASSERT_TRUE(e) << "deactivated, not removed";
    EXPECT_FALSE(e->active());
    EXPECT_EQ(e->seq, seq_before);
  }
  // At the minimum the stream is admitted again and its sequence goes on.
  ASSERT_TRUE(reg(node.id(), own(), secs(5)));
  // Re-admission at the 5 s minimum reactivates the same entry, keeping its sequence number at 1
  // instead of restarting it.
  EXPECT_TRUE(window_entry(*own())->active());
  EXPECT_EQ(window_entry(*own())->seq, seq_before);
}

// ---- a stream another node serves ----

TEST_F(LocalInterest, TwoRegistersWithinTheForwardWindowSendOneInterest) {
  const uint64_t p = node.producer.id();
  // Three registrations of one remote stream at 2 s. Only the first sends; the one at +50 ms falls
  // inside the forward window; the one at +110 ms sends again.
  ASSERT_TRUE(reg(p, remote(), secs(2)));
  node.clock.advance(50ms);
  ASSERT_TRUE(reg(p, remote(), secs(2)));
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].to, p);
  EXPECT_EQ(node.sent[0].subprotocol, kSensingInterestSubprotocol);
  const auto m = sensing::SensingMessage::decode(node.sent[0].bytes).value();
  EXPECT_EQ(m.kind, 1);
  // `duration_c` is the requested interval, and `duration_d` is the same 30 s maximum that bounds
  // intervals.
  EXPECT_EQ(m.duration_c, secs(2));
  EXPECT_EQ(m.duration_d, secs(30));
  EXPECT_TRUE(subscription(key_of(*remote(), p))) << "the second still refreshed the subscription";
  node.clock.advance(60ms);
  ASSERT_TRUE(reg(p, remote(), secs(2)));
  EXPECT_EQ(node.sent.size(), 2u);
}

TEST_F(LocalInterest, AnAudiencePlanIsSentAsOneKind4OnlyToTheAudiencesOwnNodeTarget) {
  const uint64_t p = node.producer.id();
  const AudienceBinding b = binding();
  const auto scoped = remote(b.audience.audience_key);
  // An organisation-scoped registration with a binding only plans the interest; `send_to_audience`
  // is the step that sends it.
  const auto planned = change(p, LocalInterestChange::register_at(scoped, secs(1)), &b, true);
  ASSERT_TRUE(planned);
  EXPECT_TRUE(node.sent.empty()) << "nothing is sent from inside the registration";
  ASSERT_TRUE(planned->interest);
  EXPECT_EQ(planned->duration_c, secs(1));
  EXPECT_EQ(planned->duration_d, secs(30));

  struct Case {
    const char* what;
    sensing::Key32 root;
    sensing::SensingTarget target;
    size_t sent;
  };
  const Case cases[] = {
      {"the audience's key and the node", b.audience.audience_key, sensing::SensingTarget::for_node(p), 1},
      {"another root", sensing::Key32{0x99}, sensing::SensingTarget::for_node(p), 0},
      {"another target", b.audience.audience_key, sensing::SensingTarget::for_nodes({p, 7}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node.sent.clear();
    // Each case copies the plan and changes only the interest's root and target. A send happens
    // only with the audience's own key and a single-node target.
    LocalInterestPlan plan = *planned;
    auto i = *plan.interest;
    i.owner_root = c.root;
    i.target = c.target;
    plan.interest = std::make_shared<const sensing::SensingInterest>(i);
    send_to_audience(node.ctx, plan, &b.audience);
    ASSERT_EQ(node.sent.size(), c.sent);
    if (c.sent == 0) continue;
    const auto m = sensing::SensingMessage::decode(node.sent[0].bytes).value();
    EXPECT_EQ(m.kind, 4);
    EXPECT_EQ(m.node, p);
    // The kind-4 message carries the audience's encoded organisation block as its owner
    // certificate.
    EXPECT_EQ(m.owner_cert, b.audience.org_block.encode());
  }
  node.sent.clear();
  send_to_audience(node.ctx, *planned, nullptr);
  EXPECT_TRUE(node.sent.empty()) << "no audience, no interest sent";
}

TEST_F(LocalInterest, WithdrawingTheLastLocalSubscriptionPlansOneWithdrawal) {
  const uint64_t p = node.producer.id();
  ASSERT_TRUE(reg(p, remote(), secs(1)));
  node.sent.clear();
  // Another subscriber keeps a second stream of the interest alive: no withdrawal for it.
  const auto plan = change(p, LocalInterestChange::withdraw(remote()), nullptr, true);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->withdrawals.size(), 1u);
  EXPECT_EQ(plan->withdrawals[0], key_of(*remote(), p));
  EXPECT_TRUE(plan->queued);
  EXPECT_FALSE(subscription(key_of(*remote(), p)));
  // Even with no audience, the planned withdrawal is sent as a kind-2 notice to the serving node.
  // Without an audience, an interest is not sent (see the previous case).
  send_to_audience(node.ctx, *plan, nullptr);
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].to, p);
  const auto m = sensing::SensingMessage::decode(node.sent[0].bytes).value();
  EXPECT_EQ(m.kind, 2);
  EXPECT_EQ(m.notice_node, p);

  ASSERT_TRUE(reg(p, remote(), secs(1)));
  // A `local()` subscriber on the same key keeps the stream wanted, so withdrawing the local
  // interest plans no withdrawal.
  node.subscribe(key_of(*remote(), p), SensingSubscriber::local(), secs(1));
  EXPECT_TRUE(change(p, LocalInterestChange::withdraw(remote()))->withdrawals.empty())
      << "a stream another subscriber keeps is not withdrawn";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
