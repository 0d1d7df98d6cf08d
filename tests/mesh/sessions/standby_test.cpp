// A peer's stand-by session: the session an install took out of the peer's entry, kept for a while
// so that a pair whose ends part on a handshake (its reply lost, or a dial that ended before the
// reply came; two handshakes that crossed) finds one session again, and put back only on a
// heartbeat that shows the peer still uses it. Real nodes on loopback, every datagram crossing a
// link proxy that counts, drops or holds it, on a manual clock that the test moves: the nodes'
// maintenance loops send their heartbeats at the ticks the test lets happen, and the test sends
// the datagrams a case is about itself, each handled before the next goes.
#include "src/adapter/qel/mesh/core/standby_sessions.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/packet/datagram_kind.hpp"
#include "src/adapter/qel/mesh/sessions/standby_switch.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"
#include "wire/src/packet_builder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::KitLink;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;
using qel::test::wait_until;

using DialOutcome = Result<SessionInstallResult, adapter::AdapterError>;

constexpr size_t kLostReplyLen = 134;  // a responder's reply datagram
constexpr Nanos kHeartbeat = 5s;
constexpr Nanos kLiveness = 30s;

// The default pace, spelled out: the stand-by's rules are counted in these intervals.
qel::test::MeshKitOptions paced() {
  return {.configure = [](size_t, MeshNodeConfig& c) {
    c.heartbeat_interval = wire::Duration::from_secs(5);
    c.liveness_interval = wire::Duration::from_secs(30);
  }};
}

asio::awaitable<DialOutcome> dial_and_install(std::shared_ptr<MeshNode> node, std::array<uint8_t, 32> key, uint64_t peer,
                                              wire::PeerAddr to) {
  co_return co_await node->connect(key, peer, to);
}

uint64_t session_at(MeshKit& kit, size_t at, size_t peer) {
  const auto e = kit.node(at).tables()->sessions.table->get(kit.id(peer));
  return e ? e->session->session_id() : 0;
}

std::shared_ptr<wire::PeerSession> current_of(MeshKit& kit, size_t at, size_t peer) {
  const auto e = kit.node(at).tables()->sessions.table->get(kit.id(peer));
  return e ? e->session : nullptr;
}

StandbySessions& standby_of(MeshKit& kit, size_t i) { return *kit.node(i).tables()->sessions.standby; }

std::shared_ptr<wire::PeerSession> standby_session(MeshKit& kit, size_t at, size_t peer) {
  const auto s = standby_of(kit, at).of_peer(kit.id(peer));
  return s ? s->entry.session : nullptr;
}

wire::PeerAddr route_of(MeshKit& kit, size_t at, size_t peer) {
  return kit.node(at).tables()->sessions.table->get(kit.id(peer))->route.addr;
}

// ---- what crosses a link --------------------------------------------------------------------------

// A sealed packet or heartbeat as the link sees it (handshakes and bare records are not).
struct Sealed {
  bool sealed = false;
  bool heartbeat = false;
  uint64_t session_id = 0;
};

Sealed inspect(std::span<const uint8_t> d) {
  if (classify_datagram(d) != DatagramKind::Sealed) return {};
  const uint8_t flags = wire::packet_field::flags.load(d.data());
  if (flags & wire::FLAG_HANDSHAKE) return {};
  return {true, (flags & wire::FLAG_HEARTBEAT) != 0, wire::packet_field::session_id.load(d.data())};
}

// Counts the sealed datagrams that cross a link, per direction and session, and applies the
// test's rule to each. `by_test` lets the datagrams the test sends itself pass whatever the rule.
class LinkWatch {
 public:
  using Rule = std::function<LinkVerdict(LinkDirection, const Sealed&, std::span<const uint8_t>)>;

  static std::shared_ptr<LinkWatch> on(KitLink& link) {
    auto w = std::make_shared<LinkWatch>();
    link.proxy->set_hook([w](LinkDirection d, std::span<const uint8_t> bytes) { return w->see(d, bytes); });
    return w;
  }

  void set_rule(Rule rule) {
    std::lock_guard lock(mu_);
    rule_ = std::move(rule);
  }
  uint64_t count(LinkDirection d, uint64_t session_id) const {
    std::lock_guard lock(mu_);
    const auto it = sealed_.find({d, session_id});
    return it == sealed_.end() ? 0 : it->second;
  }
  // The heartbeats among them.
  uint64_t heartbeats(LinkDirection d, uint64_t session_id) const {
    std::lock_guard lock(mu_);
    const auto it = heartbeats_.find({d, session_id});
    return it == heartbeats_.end() ? 0 : it->second;
  }
  std::atomic<bool> by_test{false};

 private:
  LinkVerdict see(LinkDirection d, std::span<const uint8_t> bytes) {
    const Sealed s = inspect(bytes);
    std::lock_guard lock(mu_);
    if (s.sealed) ++sealed_[{d, s.session_id}];
    if (s.heartbeat) ++heartbeats_[{d, s.session_id}];
    if (by_test.load() || !rule_) return LinkVerdict::pass();
    return rule_(d, s, bytes);
  }

  mutable std::mutex mu_;
  std::map<std::pair<LinkDirection, uint64_t>, uint64_t> sealed_;
  std::map<std::pair<LinkDirection, uint64_t>, uint64_t> heartbeats_;
  Rule rule_;
};

LinkVerdict pass_all(LinkDirection, const Sealed&, std::span<const uint8_t>) { return LinkVerdict::pass(); }
LinkVerdict drop_all(LinkDirection, const Sealed&, std::span<const uint8_t>) { return LinkVerdict::drop(); }
// Handshakes still pass.
LinkVerdict drop_sealed(LinkDirection, const Sealed& s, std::span<const uint8_t>) {
  return s.sealed ? LinkVerdict::drop() : LinkVerdict::pass();
}

// Node `from`'s datagram, sent by the test from the node's own socket to `to`.
bool send_from(MeshKit& kit, size_t from, wire::SharedBytes datagram, const wire::PeerAddr& to) {
  return kit.rt().block_on([&]() -> asio::awaitable<bool> {
    auto sent = co_await kit.node(from).transport()->send_to(std::move(datagram), to);
    co_return static_cast<bool>(sent);
  }());
}

// A heartbeat sealed with `session`; `corrupt` flips its last tag byte.
wire::SharedBytes heartbeat_of(wire::PeerSession& session, bool corrupt = false) {
  auto builder = session.pool().acquire();
  wire::SharedBytes hb = wire::PacketBuilder::heartbeat(builder);
  std::vector<uint8_t> bytes(hb.span().begin(), hb.span().end());
  if (corrupt) bytes.back() ^= 1;
  return wire::SharedBytes::copy_of(bytes);
}

// A data packet sealed with `session`: one event of a subprotocol the nodes install no handler for.
wire::SharedBytes data_packet_of(wire::PeerSession& session) {
  auto builder = session.pool().acquire();
  const std::vector<uint8_t> event{1, 2, 3};
  const std::span<const uint8_t> events[] = {event};
  const wire::SharedBytes d =
      wire::PacketBuilder::build_subprotocol(builder, wire::kNoStream, 0, events, 0, kSecondPluggableSubprotocol);
  return wire::SharedBytes::copy_of(d.span());
}

// Waits until `session` has authenticated more than `before` packets.
bool heard_past(const std::shared_ptr<wire::PeerSession>& session, uint64_t before) {
  return wait_until([&] { return session->receipts() > before; }, 30s);
}

// Moves the clock by `total` in steps of `step`, the nodes acting on each step before the next;
// `each` runs after every step.
void run_clock(MeshKit& kit, Nanos total, Nanos step, const std::function<void()>& each = {}) {
  for (Nanos done{0}; done < total; done += step) {
    kit.clock().advance(step);
    (void)qel::test::wait_quiet();
    if (each) each();
  }
}

double seconds(Nanos d) { return std::chrono::duration<double>(d).count(); }

// A session between nodes a and b (a dialled) that both ends have heard on: one heartbeat each way,
// sent by the test. A session nothing was ever heard on is one its peer does not hold, and a node
// redials such a peer on its way back; the pairs here stand for ones that ran on their session.
KitLink& spoken_session(MeshKit& kit, size_t a, size_t b) {
  KitLink& link = kit.handshake(a, b);
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    const std::shared_ptr<wire::PeerSession> at_to = current_of(kit, to, from);
    const uint64_t before = at_to->receipts();
    if (!send_from(kit, from, heartbeat_of(*current_of(kit, from, to)), route_of(kit, from, to)) ||
        !heard_past(at_to, before)) {
      bug("a heartbeat on the new session was not heard");
    }
  }
  return link;
}

// Node 0 dials node 1 again over their session X while no sealed packet crosses, and then nothing
// crosses at all: both ends hold the new session Y, unheard, with X standing by.
struct SilentRedial {
  uint64_t x = 0;
  uint64_t y = 0;
  std::shared_ptr<LinkWatch> watch;
};
SilentRedial redial_in_silence(MeshKit& kit) {
  KitLink& link = spoken_session(kit, 0, 1);
  SilentRedial r{link.session_id, 0, LinkWatch::on(link)};
  r.watch->set_rule(drop_sealed);
  const DialOutcome again = kit.dial(0, 1);
  if (!again || !again->installed) bug("the redial was not installed");
  r.watch->set_rule(drop_all);
  r.y = *again->session_id;
  return r;
}

// ---- a handshake whose reply is lost -----------------------------------------------------------

// Nodes `from` and `to` share session X; `from` dials `to` again and the reply is lost: `to`
// installs Y with X standing by, `from` keeps X (its dial timed out). `watch` drops the reply;
// `quiet_x` also drops what `from` sends on X meanwhile (the test sends those itself).
struct Parted {
  uint64_t x = 0;
  uint64_t y = 0;
  MonoTime installed{};  // when node `to` installed Y
};
// `each` runs after every step of the clock while the dial waits.
Parted part_on_a_lost_reply(MeshKit& kit, LinkWatch& watch, uint64_t x, bool quiet_x,
                            const std::function<void(const Parted&)>& each = {}, size_t from = 0, size_t to = 1) {
  const LinkDirection reply = kit.link(from, to).a == to ? LinkDirection::AtoB : LinkDirection::BtoA;
  watch.set_rule([x, quiet_x, reply](LinkDirection d, const Sealed& s, std::span<const uint8_t> bytes) {
    if (d == reply && bytes.size() == kLostReplyLen) return LinkVerdict::drop();
    if (quiet_x && d != reply && s.sealed && s.session_id == x) return LinkVerdict::drop();
    return LinkVerdict::pass();
  });
  auto dial = kit.rt().spawn(dial_and_install(kit.node_ptr(from), kit.node(to).noise_static().public_key, kit.id(to),
                                              kit.addr_of(to, from)));
  if (!wait_until([&] { return session_at(kit, to, from) != x; })) bug("node {} did not answer", to);
  Parted p{x, session_at(kit, to, from), kit.clock().now()};
  for (int step = 0; !dial.is_finished(); ++step) {
    if (step == 40) bug("the dial did not end");
    kit.clock().advance(250ms);
    (void)qel::test::wait_quiet();
    if (each) each(p);
  }
  const DialOutcome r = *kit.rt().block_on(qel::test::join_of(dial));
  if (r) bug("the dial whose reply was lost succeeded");
  return p;
}

TEST(StandbySession, ALostReplyPartsThePairUntilTheInitiatorsNextHeartbeatBringsTheResponderBack) {
  MeshKit kit(2, paced());
  kit.start_all();
  KitLink& link = spoken_session(kit, 0, 1);
  auto watch = LinkWatch::on(link);
  const Parted p = part_on_a_lost_reply(kit, *watch, link.session_id, /*quiet_x=*/true);
  // The two ends hold different sessions: neither would hear the other.
  ASSERT_EQ(session_at(kit, 0, 1), p.x);
  ASSERT_NE(p.y, p.x);
  const std::shared_ptr<wire::PeerSession> x_at_1 = standby_session(kit, 1, 0);
  ASSERT_TRUE(x_at_1 && x_at_1->session_id() == p.x);
  // Y has been current for more than a heartbeat interval, and heard nothing.
  run_clock(kit, p.installed + kHeartbeat + 1s - kit.clock().now(), 500ms);
  ASSERT_EQ(session_at(kit, 1, 0), p.y);

  // A heartbeat that fails authentication on X changes nothing.
  const std::shared_ptr<wire::PeerSession> x_at_0 = current_of(kit, 0, 1);
  watch->by_test = true;
  const uint64_t heard = x_at_1->receipts();
  ASSERT_TRUE(send_from(kit, 0, heartbeat_of(*x_at_0, /*corrupt=*/true), route_of(kit, 0, 1)));
  ASSERT_TRUE(qel::test::wait_quiet());
  EXPECT_EQ(x_at_1->receipts(), heard);
  EXPECT_EQ(session_at(kit, 1, 0), p.y);
  // The genuine one does: node 1 never heard a packet on Y, so its peer never took it.
  ASSERT_TRUE(send_from(kit, 0, heartbeat_of(*x_at_0), route_of(kit, 0, 1)));
  ASSERT_TRUE(heard_past(x_at_1, heard));
  ASSERT_TRUE(wait_until([&] { return session_at(kit, 1, 0) == p.x; }));
  EXPECT_EQ(kit.node(1).tables()->sessions.session_ids->get(p.x), kit.id(0));
  EXPECT_FALSE(kit.node(1).tables()->sessions.session_ids->get(p.y));

  // And the pair goes on on X: node 1's heartbeat is heard by node 0 as its current session's.
  const uint64_t before = x_at_0->receipts();
  ASSERT_TRUE(send_from(kit, 1, heartbeat_of(*x_at_1), route_of(kit, 1, 0)));
  EXPECT_TRUE(heard_past(x_at_0, before));
  watch->by_test = false;
}

// How a lost-reply split left to the nodes' own heartbeats ended: when (from the install that
// parted the pair, at the first step of the clock that found the two ends on one session for
// good) and after how many heartbeats of the initiator on X since that install.
struct SplitEnd {
  Nanos after{0};
  uint64_t initiator_heartbeats = 0;
  bool ended = false;
};

// Watches the pair of nodes `from` (the initiator, which keeps X) and `to` after `part` (which ends
// with the clock one step past the dial's time-out) for `total`, in steps of 250 ms.
SplitEnd watch_split(MeshKit& kit, LinkWatch& watch, size_t from, size_t to, const std::function<Parted(
                         const std::function<void(const Parted&)>&)>& part, Nanos total) {
  constexpr Nanos kStep = 250ms;
  const LinkDirection sent = kit.link(from, to).a == from ? LinkDirection::AtoB : LinkDirection::BtoA;
  SplitEnd end;
  std::optional<Parted> parted;
  const auto look = [&](const Parted& p) {
    const bool one = session_at(kit, from, to) == session_at(kit, to, from);
    if (one && !end.ended) {
      end = SplitEnd{kit.clock().now() - p.installed, watch.heartbeats(sent, p.x), true};
    } else if (!one) {
      end.ended = false;
    }
  };
  const Parted p = part(look);
  run_clock(kit, total, kStep, [&] { look(p); });
  return end;
}

// The same split left to the nodes' own heartbeats. X is the preferred of the two (of one end's
// two handshakes, the older): it goes back at the responder at the initiator's first heartbeat on
// it once Y has been current for more than a heartbeat interval, so by the initiator's second
// heartbeat after the install; on this clock, where a heartbeat takes no time to arrive, two
// heartbeat intervals. The pair ends on X, and stays.
TEST(StandbySession, ALostReplySplitEndsWithinTwoHeartbeatIntervals) {
  MeshKit kit(2, paced());
  kit.start_all();
  KitLink& link = spoken_session(kit, 0, 1);
  auto watch = LinkWatch::on(link);
  const uint64_t before = watch->heartbeats(LinkDirection::AtoB, link.session_id);
  const SplitEnd end = watch_split(
      kit, *watch, 0, 1,
      [&](const std::function<void(const Parted&)>& each) {
        return part_on_a_lost_reply(kit, *watch, link.session_id, /*quiet_x=*/false, each);
      },
      4 * kHeartbeat);
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(session_at(kit, 0, 1), link.session_id);
  EXPECT_EQ(session_at(kit, 1, 0), link.session_id);
  EXPECT_LE(end.initiator_heartbeats - before, 2u) << "by the initiator's second heartbeat after the install";
  EXPECT_LE(end.after, 2 * kHeartbeat);
  std::printf("[ lost reply, the stand-by preferred ] one session %.2f s after the install that parted the pair, "
              "at the initiator's heartbeat %llu after it\n",
              seconds(end.after), static_cast<unsigned long long>(end.initiator_heartbeats - before));
}

// The same when X is not the preferred of the two: X is the higher id's dial, the higher heard
// nothing from the lower for more than a liveness interval (so it takes the lower's first message
// in X's place), and the lower redials: Y, the lower's handshake, is preferred. X then goes back
// at the responder only once Y has been current for more than three heartbeat intervals, so by
// the initiator's fourth heartbeat after the install: four intervals. The responder's way back (it
// dialled X as told) redials the lower once Y went unheard for two heartbeat intervals, which
// ends the split sooner, on the redial's session; with the redial lost on the way, the stand-by
// rule alone ends it. Either way, one session both hold within four intervals, and it stays.
TEST(StandbySession, ALostReplySplitWhoseStandByIsNotPreferredEndsWithinFourHeartbeatIntervals) {
  for (const bool redial_lost : {false, true}) {
    SCOPED_TRACE(redial_lost ? "the stand-by rule alone" : "the responder's way back redials");
    MeshKit kit(2, paced());
    kit.start_all();
    const size_t lo = kit.id(0) < kit.id(1) ? 0 : 1;
    const size_t hi = 1 - lo;
    KitLink& link = spoken_session(kit, hi, lo);  // X: the higher's dial; AtoB is higher to lower
    auto watch = LinkWatch::on(link);
    // The lower's packets stop reaching the higher for more than a liveness interval.
    watch->set_rule([](LinkDirection d, const Sealed& s, std::span<const uint8_t>) {
      return d == LinkDirection::BtoA && s.sealed ? LinkVerdict::drop() : LinkVerdict::pass();
    });
    run_clock(kit, kLiveness + 1s, 1s);
    const uint64_t before = watch->heartbeats(LinkDirection::BtoA, link.session_id);
    const SplitEnd end = watch_split(
        kit, *watch, lo, hi,
        [&](const std::function<void(const Parted&)>& each) {
          const Parted p = part_on_a_lost_reply(kit, *watch, link.session_id, /*quiet_x=*/false, each, lo, hi);
          const auto s = standby_of(kit, hi).of_peer(kit.id(lo));
          const auto current = kit.node(hi).tables()->sessions.table->get(kit.id(lo));
          if (!s || s->session_id() != p.x || !current || standby_preferred(kit.id(hi), kit.id(lo), *s, *current)) {
            bug("the higher does not hold X as a stand-by that is not preferred");
          }
          if (redial_lost) {
            // The higher's handshake datagrams (its redials) never reach the lower.
            watch->set_rule([](LinkDirection d, const Sealed& s, std::span<const uint8_t>) {
              return d == LinkDirection::AtoB && !s.sealed ? LinkVerdict::drop() : LinkVerdict::pass();
            });
          }
          return p;
        },
        6 * kHeartbeat);
    ASSERT_TRUE(end.ended);
    const uint64_t held = session_at(kit, lo, hi);
    EXPECT_NE(held, 0u);
    EXPECT_EQ(session_at(kit, hi, lo), held);
    if (redial_lost) {
      EXPECT_EQ(held, link.session_id) << "X went back";
    }
    EXPECT_LE(end.initiator_heartbeats - before, 4u) << "by the initiator's fourth heartbeat after the install";
    EXPECT_LE(end.after, 4 * kHeartbeat);
    std::printf("[ lost reply, the stand-by not preferred, %s ] one session %.2f s after the install that parted "
                "the pair, at the initiator's heartbeat %llu after it, on %s\n",
                redial_lost ? "the stand-by rule alone" : "the way back redials", seconds(end.after),
                static_cast<unsigned long long>(end.initiator_heartbeats - before),
                held == link.session_id ? "X" : "the redial's session");
  }
}

// ---- a packet the peer sent on the session it left --------------------------------------------

// The higher id redials the lower over their session X (the lower's dial); a heartbeat or data
// packet the higher sent on X just before is still on its way, and reaches the lower once the
// redial's session Y is in, before or after the first packet on Y. The higher is a node of this
// build (X stands by there too) or one that releases the replaced session (as every node does
// that keeps no stand-by). The lower never goes back: it sends nothing more on X, and the pair
// stays on Y.
TEST(StandbySession, APacketThePeerSentBeforeItMovedPutsNothingBack) {
  struct Case {
    const char* name;
    bool data;          // a data packet, else a heartbeat
    bool after_first;   // arrives after the first packet on Y
    bool peer_releases;  // the peer keeps no stand-by
  };
  const Case cases[] = {
      {"late heartbeat, before the first on Y, peer releases X", false, false, true},
      {"late heartbeat, after the first on Y, peer releases X", false, true, true},
      {"late data packet, before the first on Y, peer releases X", true, false, true},
      {"late data packet, after the first on Y, peer releases X", true, true, true},
      {"late heartbeat, before the first on Y, peer of this build", false, false, false},
      {"late heartbeat, after the first on Y, peer of this build", false, true, false},
      {"late data packet, before the first on Y, peer of this build", true, false, false},
      {"late data packet, after the first on Y, peer of this build", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshKit kit(2, paced());
    kit.start_all();
    const size_t lo = kit.id(0) < kit.id(1) ? 0 : 1;
    const size_t hi = 1 - lo;
    KitLink& link = spoken_session(kit, lo, hi);  // AtoB: lower to higher
    const uint64_t x = link.session_id;
    auto watch = LinkWatch::on(link);
    // X falls silent past the liveness interval, so the lower takes the higher's first message.
    watch->set_rule(drop_sealed);
    run_clock(kit, kLiveness + 1s, 1s);

    // The higher's last packet on X, held on the way.
    watch->set_rule([x](LinkDirection d, const Sealed& s, std::span<const uint8_t>) {
      return d == LinkDirection::BtoA && s.sealed && s.session_id == x ? LinkVerdict::hold() : LinkVerdict::pass();
    });
    const std::shared_ptr<wire::PeerSession> x_at_hi = current_of(kit, hi, lo);
    ASSERT_TRUE(send_from(kit, hi, c.data ? data_packet_of(*x_at_hi) : heartbeat_of(*x_at_hi), route_of(kit, hi, lo)));
    ASSERT_TRUE(wait_until([&] { return link.proxy->held_count() == 1; }));

    const MonoTime dialled = kit.clock().now();
    const DialOutcome again = kit.dial(hi, lo);
    ASSERT_TRUE(again && again->installed) << (again ? "kept" : again.error().text());
    const uint64_t y = *again->session_id;
    ASSERT_EQ(session_at(kit, lo, hi), y);
    ASSERT_EQ(session_at(kit, hi, lo), y);
    const std::shared_ptr<wire::PeerSession> x_at_lo = standby_session(kit, lo, hi);
    ASSERT_TRUE(x_at_lo && x_at_lo->session_id() == x);
    if (c.peer_releases) standby_of(kit, hi).forget(kit.id(lo));
    const std::shared_ptr<wire::PeerSession> y_at_lo = current_of(kit, lo, hi);
    if (c.after_first) {
      ASSERT_TRUE(kit.advance_until([&] { return y_at_lo->receipts() > 0; }, 250ms, 40));
    } else {
      ASSERT_EQ(y_at_lo->receipts(), 0u);
    }
    const uint64_t sent_on_x = watch->count(LinkDirection::AtoB, x);
    const uint64_t heard_on_x = x_at_lo->receipts();
    ASSERT_EQ(link.proxy->release_held(), 1u);
    ASSERT_TRUE(heard_past(x_at_lo, heard_on_x));
    watch->set_rule(pass_all);

    // Four heartbeat intervals of the nodes' own traffic.
    std::optional<Nanos> apart_until;
    run_clock(kit, 4 * kHeartbeat, 500ms, [&] {
      if (session_at(kit, lo, hi) != session_at(kit, hi, lo)) apart_until = kit.clock().now() - dialled;
    });
    const uint64_t old_sends = watch->count(LinkDirection::AtoB, x) - sent_on_x;
    const uint64_t end = session_at(kit, lo, hi);
    std::printf("[ %s ] the lower's sends on X: %llu; apart until %.1f s after the redial; ends on %s\n", c.name,
                static_cast<unsigned long long>(old_sends), apart_until ? seconds(*apart_until) : 0.0,
                end == y ? "Y" : end == x ? "X" : "another");
    EXPECT_EQ(old_sends, 0u);
    EXPECT_FALSE(apart_until);
    EXPECT_EQ(end, y);
    EXPECT_EQ(session_at(kit, hi, lo), y);
    // The lower's liveness entry of the higher names Y, the session it is heard on.
    const auto entry = kit.node(lo).tables()->liveness.peers->get(kit.id(hi));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->session_id, y);
  }
}

// ---- a peer that sends on both sessions --------------------------------------------------------

// The higher id holds both sessions of the pair (X stands by beside Y) and sends nothing but two
// heartbeats a second, on X and on Y by turns: a second each, or twenty seconds each (long enough for the
// session it leaves to fall quiet). The lower switches a few times at most, never twice within a
// liveness interval, and none once the hold the redial gave X is over: then it has one session.
TEST(StandbySession, APeerAlternatingBetweenTwoSessionsSwitchesTheNodeAFewTimesThenItHasOne) {
  for (const int turn : {1, 20}) {
    SCOPED_TRACE(fmt::format("{} s on each session by turns", turn));
    MeshKit kit(2, paced());
    kit.start_all();
    const size_t lo = kit.id(0) < kit.id(1) ? 0 : 1;
    const size_t hi = 1 - lo;
    KitLink& link = spoken_session(kit, hi, lo);  // X: the higher's dial, which the lower answered
    const uint64_t x = link.session_id;
    auto watch = LinkWatch::on(link);
    const std::shared_ptr<wire::PeerSession> x_at_hi = current_of(kit, hi, lo);
    const MonoTime dialled = kit.clock().now();
    const DialOutcome again = kit.dial(hi, lo);
    ASSERT_TRUE(again && again->installed) << (again ? "kept" : again.error().text());
    const uint64_t y = *again->session_id;
    const std::shared_ptr<wire::PeerSession> y_at_hi = current_of(kit, hi, lo);
    ASSERT_EQ(y_at_hi->session_id(), y);
    const std::shared_ptr<wire::PeerSession> x_at_lo = standby_session(kit, lo, hi);
    const std::shared_ptr<wire::PeerSession> y_at_lo = current_of(kit, lo, hi);
    ASSERT_TRUE(x_at_lo && x_at_lo->session_id() == x);
    const MonoTime hold_ends = standby_of(kit, lo).of_peer(kit.id(hi))->until;
    EXPECT_EQ(hold_ends, dialled + 3 * kLiveness);
    const wire::PeerAddr to = route_of(kit, hi, lo);
    // The higher's own packets stay away: only the test's pattern reaches the lower.
    watch->set_rule([](LinkDirection d, const Sealed& s, std::span<const uint8_t>) {
      return d == LinkDirection::AtoB && s.sealed ? LinkVerdict::drop() : LinkVerdict::pass();
    });

    // 200 s: the hold, then as long again. (The higher's own packets never reach the lower, so
    // by its own reckoning it lost the lower once the hold is over, and the way back takes over
    // some time after 180 s.)
    constexpr int kSeconds = 200;
    std::vector<Nanos> switched_at;
    uint64_t last = session_at(kit, lo, hi);
    bool held_past_hold = true;
    for (int i = 0; i < kSeconds; ++i) {
      kit.clock().advance(1s);
      (void)qel::test::wait_quiet();
      const bool on_x = (i / turn) % 2 == 0;
      const std::shared_ptr<wire::PeerSession>& at_lo = on_x ? x_at_lo : y_at_lo;
      watch->by_test = true;
      for (int n = 0; n < 2; ++n) {
        const uint64_t before = at_lo->receipts();
        ASSERT_TRUE(send_from(kit, hi, heartbeat_of(on_x ? *x_at_hi : *y_at_hi), to));
        (void)qel::test::wait_quiet(10s, [&] { return at_lo->receipts() > before; });
      }
      watch->by_test = false;
      const uint64_t now = session_at(kit, lo, hi);
      ASSERT_TRUE(now == x || now == y);
      if (now != last) {
        switched_at.push_back(kit.clock().now() - dialled);
        last = now;
      }
      // The first tick past the hold sweeps the stand-by out.
      if (kit.clock().now() >= hold_ends + kHeartbeat && standby_of(kit, lo).of_peer(kit.id(hi))) held_past_hold = false;
    }
    std::printf("[ alternating peer, %d s a turn ] %zu switches in %d s of clock", turn, switched_at.size(), kSeconds);
    for (size_t i = 0; i < switched_at.size() && i < 5; ++i) std::printf(" (%.0f s)", seconds(switched_at[i]));
    std::printf("%s\n", switched_at.size() > 5 ? " ..." : "");
    EXPECT_LE(switched_at.size(), 3u);
    for (size_t i = 1; i < switched_at.size(); ++i) EXPECT_GT(switched_at[i] - switched_at[i - 1], kLiveness);
    for (Nanos t : switched_at) EXPECT_LT(t, hold_ends - dialled) << "a switch never renews the hold";
    // Past the hold the stand-by is gone: the lower holds one session.
    EXPECT_TRUE(held_past_hold);
  }
}

// ---- a peer whose last heartbeat came on its stand-by --------------------------------------------

// The peer redials the node (Y replaces X, which stands by at both ends), the node hears it on Y,
// and the peer's last heartbeat comes on X before it dies. The heartbeat shows the peer alive but
// leaves the peer table naming Y, so the peer-down hook takes the death for the current run's and
// cleans up whole: roster, capability entries, key binding, and a place in the way back.
// A peer that redials the node (Y in place of X, X standing by) and then dies: its last heartbeat
// came on X, the stand-by, after the node heard Y; or on X before the redial, and nothing at all
// came on Y. Either way the peer table names Y, the session the node holds, and the peer-down hook
// runs the whole cleanup (roster, capability entries, key binding; a way back noted).
TEST(StandbySession, APeerThatDiesWhileAStandByIsHeldIsCleanedUpWhole) {
  for (const bool on_standby : {true, false}) {
    SCOPED_TRACE(on_standby ? "its last heartbeat on the stand-by" : "nothing heard on the new session");
    MeshKit kit(2, paced());
    kit.start_all();
    constexpr size_t node = 0;
    constexpr size_t peer = 1;
    KitLink& link = spoken_session(kit, peer, node);
    auto watch = LinkWatch::on(link);
    const std::shared_ptr<wire::PeerSession> x_at_peer = current_of(kit, peer, node);
    const std::shared_ptr<wire::PeerSession> x_at_node = current_of(kit, node, peer);
    NodeTables& t = *kit.node(node).tables();
    const uint64_t p = kit.id(peer);

    // What the node keeps of the peer.
    t.channels.roster->subscribe(p, wire::validate_channel_name("alpha").value(), 1);
    if (!t.identity.bindings->entity_of(p)) {
      ASSERT_EQ(t.identity.bindings->bind_first(p, kit.node(peer).identity()->entity_id()),
                identity::BindOutcome::Bound);
    }
    behavior::CapabilityEntry cap;
    cap.scope = 7;
    cap.node_id = p;
    cap.version = 1;
    cap.timestamp_us = unix_nanos(kit.clock().wall()) / 1000;
    cap.ttl_secs = 3600;  // outlives the silence
    cap.noise_pubkey = kit.node(peer).noise_static().public_key;
    ASSERT_TRUE(t.capabilities.index->apply(std::move(cap)));
    const auto heartbeat_on_x = [&] {
      watch->by_test = true;
      const uint64_t heard = x_at_node->receipts();
      ASSERT_TRUE(send_from(kit, peer, heartbeat_of(*x_at_peer), route_of(kit, peer, node)));
      ASSERT_TRUE(heard_past(x_at_node, heard));
      watch->by_test = false;
    };
    const auto from_peer_dropped = [](LinkDirection d, const Sealed&, std::span<const uint8_t>) {
      return d == LinkDirection::AtoB ? LinkVerdict::drop() : LinkVerdict::pass();  // AtoB: from the peer
    };

    if (!on_standby) {
      kit.clock().advance(1s);
      heartbeat_on_x();  // its last word: from here on only its handshake passes
      watch->set_rule([](LinkDirection d, const Sealed& s, std::span<const uint8_t>) {
        return d == LinkDirection::AtoB && s.sealed ? LinkVerdict::drop() : LinkVerdict::pass();
      });
    }
    const DialOutcome again = kit.dial(peer, node);
    ASSERT_TRUE(again && again->installed) << (again ? "kept" : again.error().text());
    const uint64_t y = *again->session_id;
    ASSERT_EQ(session_at(kit, node, peer), y);
    ASSERT_EQ(standby_session(kit, node, peer), x_at_node);
    if (on_standby) {
      // The node hears the peer on Y (its announcements, its heartbeats).
      const std::shared_ptr<wire::PeerSession> y_at_node = current_of(kit, node, peer);
      ASSERT_TRUE(kit.advance_until([&] { return y_at_node->receipts() > 0; }, 250ms, 40));
      watch->set_rule(from_peer_dropped);
      heartbeat_on_x();
      EXPECT_EQ(session_at(kit, node, peer), y) << "Y was heard: the heartbeat on X puts nothing back";
    } else {
      watch->set_rule(from_peer_dropped);
    }
    const auto entry = t.liveness.peers->get(p);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->session_id, y) << "the peer table names the current session only";

    // Dead at three liveness intervals of silence.
    ASSERT_TRUE(kit.advance_until([&] { return t.liveness.peers->get(p)->state == PeerState::Dead; }, kHeartbeat, 25));
    ASSERT_TRUE(qel::test::wait_quiet());
    EXPECT_FALSE(t.channels.roster->has_peer(p));
    EXPECT_FALSE(t.capabilities.index->stored({7, p}));
    EXPECT_FALSE(t.identity.bindings->entity_of(p));
    const std::optional<WayBackEntry> way = t.connect.way_back->get(p);
    ASSERT_TRUE(way);
    EXPECT_EQ(way->key, kit.node(peer).noise_static().public_key);
  }
}

// ---- two ends each holding the other's session as its stand-by ---------------------------------

// Both nodes hold Y with X standing by (node 0 dialled twice). With everything on the link
// dropped past a heartbeat interval, node `first` alone is put back on X (as a crossing can leave
// it): each end's current session is the other's stand-by. Then each end sends one heartbeat on
// its current session, `first` before the other, each handled before the next is sent; or, in the
// second pass, the nodes' own heartbeats run. Both end on X (the older of node 0's two), within
// two heartbeat intervals, and `first`, whose current session is the preferred one, never moves.
TEST(StandbySession, TwoEndsEachHoldingTheOthersSessionAsStandByConvergeOnOne) {
  for (const bool by_hand : {true, false}) {
    for (const size_t first : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(fmt::format("{}, node {} put back first", by_hand ? "one heartbeat each" : "the nodes' own heartbeats",
                               first));
      MeshKit kit(2, paced());
      kit.start_all();
      const auto [x, y, watch] = redial_in_silence(kit);
      for (size_t i : {size_t{0}, size_t{1}}) {
        ASSERT_EQ(session_at(kit, i, 1 - i), y);
        const auto s = standby_of(kit, i).of_peer(kit.id(1 - i));
        ASSERT_TRUE(s && s->session_id() == x);
      }
      const size_t second = 1 - first;
      const std::shared_ptr<wire::PeerSession> x_at_first = standby_session(kit, first, second);
      const std::shared_ptr<wire::PeerSession> x_at_second = standby_session(kit, second, first);
      run_clock(kit, kHeartbeat + 1s, 1s);
      const InstallTables at_first = InstallTables::of(*kit.node(first).tables(), kit.node(first).instance());
      ASSERT_TRUE(standby_heard(at_first, kit.id(first), kit.id(second), x, true));
      ASSERT_EQ(session_at(kit, first, second), x);
      ASSERT_EQ(session_at(kit, second, first), y);
      const MonoTime crossed = kit.clock().now();

      if (by_hand) {
        watch->by_test = true;
        uint64_t before = x_at_second->receipts();
        ASSERT_TRUE(send_from(kit, first, heartbeat_of(*x_at_first), route_of(kit, first, second)));
        ASSERT_TRUE(heard_past(x_at_second, before));
        ASSERT_TRUE(wait_until([&] { return session_at(kit, second, first) == x; }));
        before = x_at_first->receipts();
        ASSERT_TRUE(send_from(kit, second, heartbeat_of(*x_at_second), route_of(kit, second, first)));
        ASSERT_TRUE(heard_past(x_at_first, before));
        watch->by_test = false;
        ASSERT_TRUE(qel::test::wait_quiet());
      } else {
        watch->set_rule(pass_all);
        std::optional<Nanos> apart_until;
        run_clock(kit, 4 * kHeartbeat, 250ms, [&] {
          EXPECT_EQ(session_at(kit, first, second), x) << "the end holding the preferred session keeps it";
          if (session_at(kit, 0, 1) != session_at(kit, 1, 0)) apart_until = kit.clock().now() - crossed;
        });
        ASSERT_TRUE(apart_until);
        EXPECT_LE(*apart_until, 2 * kHeartbeat);
        std::printf("[ crossed stand-bys, node %zu put back ] one session %.2f s after the crossing\n", first,
                    seconds(*apart_until + 250ms));
      }
      EXPECT_EQ(session_at(kit, 0, 1), x);
      EXPECT_EQ(session_at(kit, 1, 0), x);
    }
  }
}

// ---- how often and how long ----------------------------------------------------------------------

// With nothing crossing the link, the rules alone on node 1, told of heartbeats by the test: a
// stand-by goes back only after the current session was quiet long enough, the pair switches at
// most once a liveness interval, and no switch lengthens the hold the install gave.
TEST(StandbySession, APairSwitchesAtMostOnceALivenessIntervalWithinTheHoldItsInstallGave) {
  MeshKit kit(2, paced());
  kit.start_all();
  const auto [x, y, watch] = redial_in_silence(kit);
  const MonoTime installed = kit.clock().now();
  const MonoTime hold_ends = standby_of(kit, 1).of_peer(kit.id(0))->until;
  EXPECT_EQ(hold_ends, installed + 3 * kLiveness);
  const InstallTables at_1 = InstallTables::of(*kit.node(1).tables(), kit.node(1).instance());
  const auto heard = [&](uint64_t sid, bool heartbeat = true) { return standby_heard(at_1, kit.id(1), kit.id(0), sid, heartbeat); };
  const auto to = [&](MonoTime t) { run_clock(kit, t - kit.clock().now(), 1s); };

  // X (the older of node 0's two) is preferred: it goes back once Y was quiet for an interval.
  to(installed + kHeartbeat);
  EXPECT_FALSE(heard(x)) << "Y has been current for no more than one heartbeat interval";
  to(installed + kHeartbeat + 1s);
  EXPECT_FALSE(heard(x, /*heartbeat=*/false)) << "a data packet is never evidence";
  ASSERT_TRUE(heard(x));
  ASSERT_EQ(session_at(kit, 1, 0), x);
  const MonoTime first_switch = kit.clock().now();
  // Y is not preferred: three quiet intervals, and then the liveness interval since the switch.
  to(first_switch + 3 * kHeartbeat + 1s);
  EXPECT_FALSE(heard(y)) << "one switch a liveness interval";
  to(first_switch + kLiveness + 1s);
  ASSERT_TRUE(heard(y));
  ASSERT_EQ(session_at(kit, 1, 0), y);
  EXPECT_EQ(standby_of(kit, 1).of_peer(kit.id(0))->until, hold_ends) << "a switch keeps the install's hold";
  // Past the hold nothing goes back, and the tick sweeps the stand-by out.
  to(hold_ends + kHeartbeat);
  EXPECT_FALSE(heard(x));
  EXPECT_FALSE(standby_of(kit, 1).of_peer(kit.id(0)));
  EXPECT_EQ(session_at(kit, 1, 0), y);
}

// A switch limits the switches of the stand-by it made, not those of one a later install keeps: a
// redial after a switch whose reply is lost parts the pair again, and the first heartbeat of the
// initiator on the session it kept brings the responder back, well within the liveness interval
// since the switch.
TEST(StandbySession, AStandByAnInstallKeepsGoesBackWhateverSwitchCameBefore) {
  MeshKit kit(2, paced());
  kit.start_all();
  KitLink& link = spoken_session(kit, 0, 1);
  auto watch = LinkWatch::on(link);
  const std::shared_ptr<wire::PeerSession> x_at_0 = current_of(kit, 0, 1);
  const auto heartbeat_on_x = [&] {
    const std::shared_ptr<wire::PeerSession> x_at_1 = standby_session(kit, 1, 0);
    ASSERT_TRUE(x_at_1 && x_at_1->session_id() == link.session_id);
    const uint64_t before = x_at_1->receipts();
    watch->by_test = true;
    ASSERT_TRUE(send_from(kit, 0, heartbeat_of(*x_at_0), route_of(kit, 0, 1)));
    ASSERT_TRUE(heard_past(x_at_1, before));
    ASSERT_TRUE(qel::test::wait_quiet());
    watch->by_test = false;
  };

  const Parted first = part_on_a_lost_reply(kit, *watch, link.session_id, /*quiet_x=*/true);
  run_clock(kit, first.installed + kHeartbeat + 1s - kit.clock().now(), 500ms);
  heartbeat_on_x();
  ASSERT_EQ(session_at(kit, 1, 0), link.session_id) << "the first split ends";
  const MonoTime switched = kit.clock().now();

  const Parted again = part_on_a_lost_reply(kit, *watch, link.session_id, /*quiet_x=*/true);
  ASSERT_NE(again.y, first.y);
  run_clock(kit, again.installed + kHeartbeat + 1s - kit.clock().now(), 500ms);
  ASSERT_LT(kit.clock().now(), switched + kLiveness);
  heartbeat_on_x();
  EXPECT_EQ(session_at(kit, 1, 0), link.session_id) << "the second split ends at once too";
  EXPECT_EQ(session_at(kit, 0, 1), link.session_id);
}

TEST(StandbySession, AStandByOutlivesNeitherItsHoldNorItsPeersEntry) {
  for (const bool torn_down : {false, true}) {
    SCOPED_TRACE(torn_down ? "the peer's session is evicted" : "the hold ends");
    MeshKit kit(2, paced());
    kit.start_all();
    KitLink& link = spoken_session(kit, 0, 1);
    auto watch = LinkWatch::on(link);
    const Parted p = part_on_a_lost_reply(kit, *watch, link.session_id, /*quiet_x=*/true);
    const std::shared_ptr<wire::PeerSession> x_at_1 = standby_session(kit, 1, 0);
    ASSERT_TRUE(x_at_1);
    const uint64_t heard = x_at_1->receipts();
    if (torn_down) {
      InstallTables::of(*kit.node(1).tables(), kit.node(1).instance()).evict(std::vector{SessionRef{kit.id(0), p.y}});
      EXPECT_FALSE(standby_of(kit, 1).of_peer(kit.id(0)));
    } else {
      kit.clock().advance(3 * kLiveness + 1s);  // past the hold
      EXPECT_FALSE(standby_of(kit, 1).find(p.x, kit.clock().now()));
      standby_of(kit, 1).sweep(kit.clock().now());
      EXPECT_EQ(standby_of(kit, 1).size(), 0u);
    }
    watch->by_test = true;
    ASSERT_TRUE(send_from(kit, 0, heartbeat_of(*current_of(kit, 0, 1)), route_of(kit, 0, 1)));
    ASSERT_TRUE(qel::test::wait_quiet());
    watch->by_test = false;
    EXPECT_EQ(x_at_1->receipts(), heard) << "the heartbeat on X was not even opened";
    EXPECT_EQ(session_at(kit, 1, 0), torn_down ? 0 : p.y);
  }
}

// ---- which of two sessions both ends prefer ------------------------------------------------------

TEST(StandbySession, BothEndsPreferTheSameOfTwoSessions) {
  // Node ids 5 (lower) and 9. A session is held as "answered" (no static key for the peer) by the
  // end that did not start its handshake.
  const auto entry = [](bool answered) {
    const wire::SessionKeys keys = qel::test::make_session_pair(1).a;
    SessionTableEntry e{SessionRoute::direct(wire::PeerAddr::direct(*wire::SocketAddr::parse("127.0.0.1:1"))),
                        std::make_shared<wire::PeerSession>(keys, wire::PeerAddr::direct(*wire::SocketAddr::parse("127.0.0.1:1")),
                                                            1, false, 0),
                        0,
                        keys.remote_static,
                        0,
                        std::nullopt};
    if (answered) e.remote_static = {};
    return e;
  };
  struct Case {
    const char* name;
    uint64_t standby_by;  // whose handshake made the stand-by
    uint64_t current_by;
    bool standby_newer;
    bool preferred;  // the stand-by, as both ends see it
  };
  const Case cases[] = {
      {"the lower id's handshake beats the higher's", 5, 9, false, true},
      {"the higher id's handshake loses to the lower's", 9, 5, true, false},
      {"of one end's two handshakes, the older", 9, 9, false, true},
      {"of one end's two handshakes, not the newer", 5, 5, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [own, peer] : {std::pair<uint64_t, uint64_t>{5, 9}, std::pair<uint64_t, uint64_t>{9, 5}}) {
      StandbySession s{.peer = peer, .entry = entry(c.standby_by != own), .newer = c.standby_newer};
      EXPECT_EQ(standby_preferred(own, peer, s, entry(c.current_by != own)), c.preferred) << "on node " << own;
    }
  }
}

// ---- the table ----------------------------------------------------------------------------------

// A stand-by of `peer` on a session with id `sid`, held until `until`.
StandbySession held_standby(uint64_t peer, uint64_t sid, MonoTime until) {
  const wire::SessionKeys keys = qel::test::make_session_pair(sid).a;
  const wire::PeerAddr addr = wire::PeerAddr::direct(*wire::SocketAddr::parse("127.0.0.1:1"));
  return StandbySession{.peer = peer,
                        .entry = SessionTableEntry{SessionRoute::direct(addr),
                                                   std::make_shared<wire::PeerSession>(keys, addr, 1, false, 0), peer,
                                                   keys.remote_static, 0, std::nullopt},
                        .until = until};
}


TEST(StandbySessions, OneStandByPerPeerFoundByItsSessionIdAndBoundedByCount) {
  const auto standby = [](uint64_t peer, uint64_t sid, MonoTime until) { return held_standby(peer, sid, until); };
  const MonoTime t0{};
  StandbySessions table(2);
  table.keep(standby(1, 0x11, t0 + 10s), t0);
  table.keep(standby(1, 0x12, t0 + 20s), t0);  // the peer's later stand-by takes the earlier's place
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.find(0x11, t0));
  ASSERT_TRUE(table.find(0x12, t0));
  EXPECT_FALSE(table.find(0x12, t0 + 20s)) << "its hold is over";

  // A switch's record keeps its time; a stand-by a later install keeps starts afresh.
  StandbySession switched = standby(1, 0x13, t0 + 20s);
  switched.switched_at = t0 + 3s;
  table.keep(std::move(switched), t0);
  EXPECT_EQ(table.of_peer(1)->switched_at, t0 + 3s);
  table.keep(standby(1, 0x14, t0 + 20s), t0);
  EXPECT_FALSE(table.of_peer(1)->switched_at);

  table.keep(standby(2, 0x21, t0 + 5s), t0);
  table.keep(standby(3, 0x31, t0 + 30s), t0);  // full: the hold that ends first (peer 2's) goes
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.of_peer(2));
  EXPECT_TRUE(table.of_peer(1) && table.of_peer(3));
  // Past the holds of some, those go first.
  table.keep(standby(4, 0x41, t0 + 60s), t0 + 25s);
  EXPECT_FALSE(table.of_peer(1));
  EXPECT_TRUE(table.of_peer(3) && table.of_peer(4));

  // A flood of peers never grows it past its bound.
  for (uint64_t p = 100; p < 200; ++p) table.keep(standby(p, p << 8, t0 + 100s), t0 + 26s);
  EXPECT_EQ(table.size(), 2u);

  // The newest always goes in; take and forget take out what they name.
  ASSERT_TRUE(table.of_peer(199));
  EXPECT_FALSE(table.take(199, 0x1234)) << "another session id";
  EXPECT_TRUE(table.take(199, uint64_t{199} << 8));
  EXPECT_EQ(table.size(), 1u);
  table.keep(standby(7, 0x71, t0 + 100s), t0 + 26s);
  table.forget(7);
  EXPECT_FALSE(table.of_peer(7));
  EXPECT_FALSE(table.find(0x71, t0 + 26s));
  table.sweep(t0 + 100s);
  EXPECT_EQ(table.size(), 0u) << "every hold is over";
  table.keep(standby(5, 0x51, t0 + 200s), t0 + 26s);
  table.sweep(t0 + 200s);
  EXPECT_EQ(table.size(), 0u);
}

// At its bound, a new stand-by makes room by looking at the stand-by whose hold ends first, not at
// every one; a sweep looks at the ones whose hold is over and at the first that stays.
TEST(StandbySessions, MakingRoomAndSweepingVisitOnlyTheStandBysThatLeave) {
  const auto standby = [](uint64_t peer, MonoTime until) { return held_standby(peer, peer << 8, until); };
  const MonoTime t0{};
  StandbySessions table;
  for (uint64_t p = 1; p <= StandbySessions::kCapacity; ++p) table.keep(standby(p, t0 + 100s + Nanos(p)), t0);
  ASSERT_EQ(table.size(), StandbySessions::kCapacity);
  for (uint64_t p = 10'000; p < 10'100; ++p) {
    const uint64_t before = table.visited();
    table.keep(standby(p, t0 + 200s), t0);
    EXPECT_LE(table.visited() - before, 2u) << "the first hold to end, found running, then taken";
    EXPECT_EQ(table.size(), StandbySessions::kCapacity);
  }
  EXPECT_FALSE(table.of_peer(100)) << "the holds that ended first went";
  EXPECT_TRUE(table.of_peer(101));
  // Half the holds are over: the sweep takes them and looks at one more.
  const uint64_t before = table.visited();
  table.sweep(t0 + 100s + Nanos(StandbySessions::kCapacity / 2));
  EXPECT_EQ(table.size(), StandbySessions::kCapacity / 2 + 100);
  EXPECT_EQ(table.visited() - before, StandbySessions::kCapacity / 2 - 100 + 1);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
