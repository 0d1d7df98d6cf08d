// Two dials that cross, in every order their handshake messages can take: a node restarted with a
// new Noise key (R) and the peer that held its old run's session (O) dial each other, as an
// operator tells each one to (`MeshNode::connect`, with the key and address the other has now);
// and two nodes that never met, told to dial each other at once (dial_at_once_process_test.cpp).
// Of the two, X dials first and Y second; the four handshake messages are X's first message (to
// Y), Y's answer to it, Y's first message (to X) and X's answer to that. The link between the two
// captures every handshake datagram, and the test hands each to its node when the order says
// (everything else, heartbeats and the questions of a probe, crosses at once), on the manual
// clock; what an order does not place is delivered as soon as it is sent, unless the order loses
// it.
//
// The order the loaded machine produced (traces of the process test in restart_process_test.cpp):
// Y's node answers X's first message before Y's own dial begins (its command came late), X
// installs the session of Y's answer, and Y's first message then reaches X, which holds a session
// it dialled itself that looks live: X asks Y on it (takeover_probe.hpp), Y answers, and X keeps
// it, leaving Y's first message unanswered. Y's dial waited out its time-out ("handshake timeout")
// although the two held one session from the start. Now a dial gives way to a session its node
// answered (the peer's own dial made it) as soon as the peer's packets come on it. Three more
// orders parted the pair until a stand-by was put back (one to three heartbeat intervals): the
// survivor, still holding the old run's announcement, took its old key for newer than the session
// its own dial had just made with the new one, and answered the restarted node's first message in
// that session's place (as it came, or when a probe's window ended on it); and the higher id,
// whose node had answered the lower's first message just before its own dial began, installed its
// own dial's session over the one the lower's dial made. Both dials now end "ok" on one session,
// whichever of R and O dials first, in every order below that loses no answer.
//
// The order a loaded machine produced for two nodes that never met (traces of the process test in
// dial_at_once_process_test.cpp, 1 round of 30 with busy loops beside the nodes): the lower id
// answers the higher's first message before its own dial begins, the higher's dial reads that
// answer, and its connect finds no entry for the lower; the lower's first message then reaches the
// higher node, which answers it (the higher id breaks no tie) and installs that session; the
// connect, installing its own dial's session as a new entry, met that one and the keep rules
// refused it: "not installed", although the lower went on to install the higher's answer and the
// two held one session. The connect's read and its install each hold the peer's stripe, not the
// two together, and the receive path ran between them on another thread. Now an install that finds
// the entry changed since its read decides again on what it finds (here: the crossing, the higher
// gives way). The order is placed here with `Do::InWindow`: the message is handed over inside the
// connect, between its read and its install (`MeshNode::set_own_dial_seam`).
//
// The order a loaded machine produced behind a crossing (traces of the process test, restarts a
// second apart): the lower id's own dial of the restarted node made their session with its new key
// while the lower still held the announcement of the run before; its connect scheduler took the
// key that announcement named for the newer one (the peer "restarted"), and dialled it, three
// attempts of a dial's time-out each, which no run could answer. When the node was restarted again
// and the two told to dial each other, the lower's connect found that dial in flight ("handshake
// already in flight") and, the dial outranking the peer's first message, left that one unanswered
// ("handshake timeout"): one session only once the stale dial gave up, 15 s on. Now a connect
// task's dial of a key other than the one the node's own dial proved outranks nothing, and an
// operator's connect of another key takes the place of a dial that outranks nothing. `Meeting::BehindStaleDial`
// places such a dial on O before the crossing.
//
// Peers: both nodes of this build, or one of them a plain node: one that speaks the same handshake
// without this build's additions to its rules (no tie-break, no probe of a session that looks live,
// no giving way). A plain node takes a handshake datagram from a node it dials for its dial's reply
// (the dial fails when it does not read as one), keeps a session that looks live without asking,
// and its own dial installs in place of the session it began with (one attempt, as the scheduler's
// connect task dials). No capability tag is involved: what changed is the dialling node's own
// decision, and nothing changes on the wire. A plain node asks nothing on the session it keeps,
// so a node of this build hears it there only at its first heartbeat after the install (every
// second here, within the dial's time-out).
//
// With both nodes of this build, each dial whose own handshake lost nothing ends "ok", and the two
// hold one session within a second of the dials in every order but those that lose an answer (the
// dial that gave way to it then names a session its peer never installs, until a stand-by or the
// way back mends it). With a plain peer, a pair that ends on one session saw no dial of this build
// fail; a plain node's own dial fails on a crossing by its rules (it takes the other's first
// message for its reply), and then no session may result. The table is printed, a line a case.
#include "src/adapter/qel/mesh/node/connect_scheduler.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/adapter/qel/mesh/sessions/session_install.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/runtime_support.hpp"
#include "wire/src/crypto/noise_handshake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {
// Named apart: the tests of this folder share a unity batch, and the helpers of handshake_test.cpp
// go by the same names.
namespace crossing {

using namespace std::chrono_literals;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;
using qel::test::wait_until;

using ConnectResult = Result<SessionInstallResult, adapter::AdapterError>;

constexpr size_t kO = 0;  // the survivor, which dialled the old run
constexpr size_t kR = 1;  // the restarted node (a new Noise key and port)

enum class Msg : uint8_t { FirstX, ReplyY, FirstY, ReplyX };
enum class Do : uint8_t {
  StartX,   // X's connect begins (and its first message is sent)
  StartY,   // Y's connect begins
  Deliver,  // the message reaches its node now
  Lose,     // the message never arrives
  Stale,    // a first message of an older dial of X (one that gave up) reaches Y now
  // The message reaches its node while that node's connect is between reading the dialler's
  // entry and installing its dial's session (`MeshNode::set_own_dial_seam`), which a later step
  // brings about (the next Deliver of the answer its dial reads); as usual when it never does.
  InWindow,
};
struct Step {
  Do what;
  Msg msg = Msg::FirstX;
};
struct Order {
  const char* name;
  std::vector<Step> steps;
};

Step start_x() { return {Do::StartX}; }
Step start_y() { return {Do::StartY}; }
Step deliver(Msg m) { return {Do::Deliver, m}; }
Step lose(Msg m) { return {Do::Lose, m}; }
Step stale() { return {Do::Stale}; }
Step in_window(Msg m) { return {Do::InWindow, m}; }

bool sent_by_x(Msg m) { return m == Msg::FirstX || m == Msg::ReplyX; }
bool first_message(Msg m) { return m == Msg::FirstX || m == Msg::FirstY; }
// A message of X's own dial's handshake (its first message and Y's answer), or of Y's.
bool of_x_dial(Msg m) { return m == Msg::FirstX || m == Msg::ReplyY; }

std::vector<Order> orders() {
  using M = Msg;
  return {
      {"crossed: both first messages before either answer",
       {start_x(), start_y(), deliver(M::FirstX), deliver(M::FirstY), deliver(M::ReplyY), deliver(M::ReplyX)}},
      {"crossed, the answers the other way round",
       {start_x(), start_y(), deliver(M::FirstY), deliver(M::FirstX), deliver(M::ReplyX), deliver(M::ReplyY)}},
      {"loaded: Y answers before its dial; X installs, then Y's first message",
       {start_x(), deliver(M::FirstX), deliver(M::ReplyY), start_y(), deliver(M::FirstY)}},
      {"Y answers before its dial; Y's first message before X has the answer",
       {start_x(), deliver(M::FirstX), start_y(), deliver(M::FirstY), deliver(M::ReplyY)}},
      {"Y's dial begins, then X's first message; X has the answer before Y's first message",
       {start_x(), start_y(), deliver(M::FirstX), deliver(M::ReplyY), deliver(M::FirstY)}},
      {"Y's first message before X's, X's first message before Y's answer",
       {start_x(), start_y(), deliver(M::FirstY), deliver(M::ReplyX), deliver(M::FirstX), deliver(M::ReplyY)}},
      {"loaded, Y's first message twice",
       {start_x(), deliver(M::FirstX), deliver(M::ReplyY), start_y(), deliver(M::FirstY), deliver(M::FirstY)}},
      {"loaded, X's first message twice (again after the install)",
       {start_x(), deliver(M::FirstX), deliver(M::ReplyY), deliver(M::FirstX), start_y(), deliver(M::FirstY)}},
      {"loaded, behind an older first message of X",
       {start_x(), stale(), deliver(M::FirstX), deliver(M::ReplyY), start_y(), deliver(M::FirstY)}},
      {"loaded, Y's first message lost", {start_x(), deliver(M::FirstX), deliver(M::ReplyY), start_y(), lose(M::FirstY)}},
      {"crossed, X's answer lost",
       {start_x(), start_y(), deliver(M::FirstX), deliver(M::FirstY), deliver(M::ReplyY), lose(M::ReplyX)}},
      {"crossed, Y's answer lost",
       {start_x(), start_y(), deliver(M::FirstX), deliver(M::FirstY), lose(M::ReplyY), deliver(M::ReplyX)}},
      {"loaded at once: Y answers before its dial; Y's first message as X installs the answer",
       {start_x(), deliver(M::FirstX), start_y(), in_window(M::FirstY), deliver(M::ReplyY)}},
      {"crossed; Y's first message as X installs Y's answer",
       {start_x(), start_y(), deliver(M::FirstX), in_window(M::FirstY), deliver(M::ReplyY)}},
  };
}

// The dialled node's old run's key, as its announcement carried it (the survivor dials the new run
// with the key the test gives it, so its dial outranks nothing, as in the process test).
struct KnownKey final : PeerAnnouncementHooks {
  explicit KnownKey(std::array<uint8_t, 32> k) : key(k) {}
  std::array<uint8_t, 32> key;
  std::optional<std::array<uint8_t, 32>> peer_noise_key(uint64_t) const override { return key; }
};

bool is_handshake(std::span<const uint8_t> d) {
  return d.size() > kHandshakeDatagramOverhead && d[18] == 0x45 && d[19] == 0x4E && (d[21] & 0x10) != 0;
}

asio::awaitable<ConnectResult> connect(std::shared_ptr<MeshNode> node, std::array<uint8_t, 32> key, uint64_t peer,
                                       wire::PeerAddr to) {
  co_return co_await node->connect(key, peer, to);
}

// A plain node's dial: one attempt that outranks nothing and never gives way, then the outbound
// install in place of the session the peer's entry held when it began (a new entry when it held
// none).
asio::awaitable<ConnectResult> plain_connect(std::shared_ptr<MeshNode> node, std::array<uint8_t, 32> key,
                                             uint64_t peer, wire::PeerAddr to) {
  using R = ConnectResult;
  const std::optional<SessionTableEntry> before = node->tables()->sessions.table->get(peer);
  DialContext dial = node->dial_context();
  dial.traits.outranks = false;
  DialResult dialled = co_await mesh::connect_via(dial, key, peer, to);
  if (!dialled) co_return R(Err{std::move(dialled.error())});
  const HandshakeOutcome* outcome = std::get_if<HandshakeOutcome>(&*dialled);
  if (!outcome) co_return R(Err{adapter::AdapterError::connection("gave way")});
  if (before) {
    co_return R(node->install_outbound_session(peer, SessionRoute::direct(to), outcome->keys,
                                               outcome->keys.handshake_hash, before->session->session_id()));
  }
  std::optional<InstallGuard> guard = install_session(InstallTables::of(*node->tables(), node->instance()), peer,
                                                      to, 0, outcome->keys, std::nullopt);
  if (!guard) co_return R(SessionInstallResult{});
  guard->disarm();
  co_return R(SessionInstallResult{guard->session_id(), guard->generation(), true});
}

// The handshake datagram `d` handled by `node`, of this build or as a plain node handles it.
void hand_to(MeshNode& node, std::span<const uint8_t> d, const wire::PeerAddr& from, bool plain) {
  const HandshakeTables tables = HandshakeTables::of(*node.tables(), node.instance(), node.noise_static_ptr());
  const auto route = wire::RouteHeader::parse(d);
  if (!route) bug("not a handshake datagram");
  const std::span<const uint8_t> message = d.subspan(kHandshakeDatagramOverhead);
  if (!plain) {
    complete_handshake(message, *route, from, tables, node.transport());
    return;
  }
  // The dial under the source hint is taken out and the datagram read as its reply.
  if (const auto dial = tables.in_flight->peek(route->source)) {
    std::optional<PendingHandshake> taken = tables.in_flight->take(route->source, dial->attempt);
    if (!taken) return;
    const auto read = taken->state.read_message(message);
    if (!read) {
      (void)std::move(taken->reply).send(HandshakeReply(Err{read.error()}));
      return;
    }
    auto keys = std::move(taken->state).into_session_keys();
    (void)std::move(taken->reply)
        .send(keys ? HandshakeReply(HandshakeOutcome{std::move(*keys), route->hop_count})
                   : HandshakeReply(Err{std::move(keys.error())}));
    return;
  }
  // The responder: no probe (a session that looks live is kept), no tie-break, no giving way.
  HandshakeTables as_plain = tables;
  as_plain.probes = nullptr;
  as_plain.in_flight = std::make_shared<InFlightHandshakes>();
  std::optional<HandshakeAnswer> answer = answer_handshake(message, *route, from, as_plain);
  if (!answer) return;
  runtime::spawn_detached(post_handshake_task(std::move(*answer), node.transport(), {}, as_plain.announcements->get()));
}

struct Outcome {
  std::optional<ConnectResult> x, y;
  double x_s = -1, y_s = -1;         // when each dial ended (manual clock, from X's start)
  std::optional<double> together_s;  // when both first held one session
  std::optional<double> final_s;     // since when they hold the one they end on
  bool one_session_at_end = false;
};

std::string answer_text(const std::optional<ConnectResult>& r) {
  if (!r) return "never ended";
  if (!*r) return r->error().text();
  if (r->value().installed) return "ok";
  return r->value().session_id ? "ok shared" : "not installed";
}

// How the two met before they dial: R restarted after O's dial of its old run, or never (two nodes
// told to dial each other at once, as in dial_at_once_process_test.cpp; X is then kR); or R
// restarted twice, O's own dial having made a session with the run between while O's announcement
// of R still named the run before, and O's dial of that key (as its connect scheduler begins one)
// in flight when the two dial each other (the run between's announcement came meanwhile).
enum class Meeting : uint8_t { Restart, First, BehindStaleDial };

// A dial of `key` as a connect task of `node` makes it: its outranking as the scheduler decides,
// and the connect's mark held while it runs. One attempt.
asio::awaitable<DialResult> scheduler_dial(std::shared_ptr<MeshNode> node, std::array<uint8_t, 32> key,
                                           uint64_t peer, wire::PeerAddr to) {
  DialContext dial = node->dial_context();
  dial.traits.outranks = dial_outranks(*node->tables(), peer, key, false);
  const ConnectMark mark(node->tables()->connect.in_flight, peer, dial.traits.outranks);
  co_return co_await mesh::connect_via(dial, key, peer, to);
}

// Runs `order` with X the node `x` (kR or kO), whose id is the lower one or not; `plain`: which
// node is a plain one (none: both are of this build).
Outcome run(const Order& order, Meeting meeting, size_t x, bool x_lower, std::optional<size_t> plain) {
  // The kit draws its nodes' identities: drawn again until X's id is the lower or the higher one.
  std::unique_ptr<MeshKit> made;
  while (!made || (made->id(x) < made->id(1 - x)) != x_lower) {
    made.reset();
    made = std::make_unique<MeshKit>(2, qel::test::MeshKitOptions{.configure = [](size_t, MeshNodeConfig& c) {
                                       c.connect_scheduler_enabled = 0;
                                       c.heartbeat_interval = wire::Duration::from_secs(1);
                                       c.handshake_timeout = wire::Duration::from_secs(2);
                                     }});
  }
  MeshKit& kit = *made;
  kit.start_all();
  std::optional<runtime::JoinHandle<DialResult>> stale_dial;
  if (meeting == Meeting::Restart || meeting == Meeting::BehindStaleDial) {
    kit.handshake(kO, kR);  // the survivor dialled the old run: its session names the old key
    const std::optional<SessionTableEntry> old = kit.node(kO).tables()->sessions.table->get(kit.id(kR));
    if (!old) bug("no session to restart from");
    kit.restart(kR);
    kit.start(kR);
    kit.node(kO).set_announcement_hooks(std::make_shared<KnownKey>(old->remote_static));
    if (meeting == Meeting::BehindStaleDial) {
      // O's dial of the run between makes their session (its key proven); the announcement O holds
      // still names the old run's, which O's scheduler dials. Its first message reaches the run
      // between, which cannot read it, and then nothing: R restarts again.
      kit.handshake(kO, kR);
      const wire::PeerAddr between = kit.addr_of(kR, kO);
      stale_dial = kit.rt().spawn(scheduler_dial(kit.node_ptr(kO), old->remote_static, kit.id(kR), between));
      if (!wait_until([&] { return kit.node(kO).tables()->connect.in_flight->dialling(kit.id(kR)); })) {
        bug("the stale dial did not begin");
      }
      // The announcement of the run between comes while that dial waits.
      kit.node(kO).set_announcement_hooks(std::make_shared<KnownKey>(kit.node(kR).noise_static().public_key));
      kit.restart(kR);
      kit.start(kR);
    }
  }
  auto proxy = qel::test::LinkProxy::open(kit.rt(), kit.node(kR).local_addr(), kit.node(kO).local_addr());
  proxy->set_hook([](LinkDirection, std::span<const uint8_t> d) {
    return is_handshake(d) ? LinkVerdict::drop() : LinkVerdict::pass();
  });
  const size_t y = 1 - x;
  Outcome out;
  // Where node i sends to reach the other, and where what reaches node i comes from.
  const auto to_other = [&](size_t i) {
    return wire::PeerAddr::direct(i == kR ? proxy->facing_a() : proxy->facing_b());
  };
  const auto direction_from = [&](size_t i) { return i == kR ? LinkDirection::AtoB : LinkDirection::BtoA; };
  const auto node_of = [&](Msg m) { return sent_by_x(m) ? x : y; };

  // The handshake datagrams each node sent, in order, and which message each one is.
  std::map<Msg, std::vector<uint8_t>> messages;
  std::vector<bool> placed;  // per captured handshake datagram: a message of the order, or handled
  std::vector<std::pair<LinkDirection, std::vector<uint8_t>>> sent;
  std::map<Msg, bool> lost;
  std::map<Msg, bool> delivered;  // once at least
  const auto refresh = [&] {
    sent.clear();
    for (auto& c : proxy->captured()) {
      if (is_handshake(c.bytes)) sent.emplace_back(c.direction, std::move(c.bytes));
    }
    placed.resize(sent.size(), false);
  };
  // The next datagram not yet placed that node `from` sent of the given size, named `m`.
  const auto claim = [&](size_t from, size_t size, Msg m) -> bool {
    refresh();
    for (size_t i = 0; i < sent.size(); ++i) {
      if (!placed[i] && sent[i].first == direction_from(from) && sent[i].second.size() == size) {
        placed[i] = true;
        messages[m] = sent[i].second;
        return true;
      }
    }
    return false;
  };
  // Where what reaches node `at` comes from.
  const auto from_other = [&](size_t at) {
    return wire::PeerAddr::direct(at == kR ? proxy->facing_a() : proxy->facing_b());
  };
  const auto handle = [&](size_t at, const std::vector<uint8_t>& d) {
    kit.rt().block_on([&]() -> asio::awaitable<void> {
      hand_to(kit.node(at), d, from_other(at), plain == at);
      co_return;
    }());
    (void)qel::test::wait_quiet();
  };
  // A message handed to its node inside that node's connect, between the read of the dialled
  // peer's entry and the install (`Do::InWindow`); the seam runs on a worker of the runtime.
  struct Window {
    std::mutex mu;
    std::optional<std::pair<size_t, std::vector<uint8_t>>> armed;  // the node, the datagram
    bool handed = false;
  };
  Window window;
  for (const size_t i : {kO, kR}) {
    kit.node(i).set_own_dial_seam([&, i](uint64_t) {
      std::optional<std::vector<uint8_t>> d;
      {
        std::lock_guard lock(window.mu);
        if (!window.armed || window.armed->first != i) return;
        d = std::move(window.armed->second);
        window.armed.reset();
        window.handed = true;
      }
      hand_to(kit.node(i), *d, from_other(i), plain == i);
    });
  }
  // Names the answers sent since (first messages are named when their dial starts).
  const auto name_answers = [&] {
    if (!messages.contains(Msg::ReplyY)) (void)claim(y, 134, Msg::ReplyY);
    if (!messages.contains(Msg::ReplyX)) (void)claim(x, 134, Msg::ReplyX);
  };

  std::optional<runtime::JoinHandle<ConnectResult>> x_dial, y_dial;
  const MonoTime began = kit.clock().now();
  const auto start = [&](size_t i) {
    const size_t other = 1 - i;
    auto dial = plain == i ? plain_connect(kit.node_ptr(i), kit.node(other).noise_static().public_key, kit.id(other),
                                           to_other(i))
                           : connect(kit.node_ptr(i), kit.node(other).noise_static().public_key, kit.id(other),
                                     to_other(i));
    auto handle_of = kit.rt().spawn(std::move(dial));
    // A dial refused at once sends none: its answer is the dial's result.
    if (!wait_until([&] { return claim(i, 142, i == x ? Msg::FirstX : Msg::FirstY) || handle_of.is_finished(); })) {
      bug("no first message");
    }
    return handle_of;
  };

  for (const Step& s : order.steps) {
    switch (s.what) {
      case Do::StartX: x_dial = start(x); break;
      case Do::StartY: y_dial = start(y); break;
      case Do::Lose: lost[s.msg] = true; break;
      case Do::Stale: {
        // An older dial of X's that gave up: its first message, its state gone.
        MeshNode& at_x = kit.node(x);
        auto older = wire::NoiseHandshake::initiator(kit.psk(), kit.node(y).noise_static().public_key,
                                                     wire::handshake_prologue(at_x.node_id(), kit.id(y)));
        if (!older) bug("initiator");
        const auto m = older->write_message(handshake_payload(at_x.node_id()));
        if (!m) bug("write");
        const wire::SharedBytes d = handshake_datagram(at_x.node_id(), kit.id(y), *m);
        handle(y, std::vector<uint8_t>(d.span().begin(), d.span().end()));
        (void)claim(y, 134, Msg::ReplyY);  // its answer, which no dial reads: delivered, dropped there
        const std::vector<uint8_t> answer = messages[Msg::ReplyY];
        messages.erase(Msg::ReplyY);
        if (!answer.empty()) handle(x, answer);
        break;
      }
      case Do::InWindow: {
        const auto it = messages.find(s.msg);
        if (it == messages.end()) break;  // not sent yet: it crosses once it is
        std::lock_guard lock(window.mu);
        window.armed.emplace(1 - node_of(s.msg), it->second);
        window.handed = false;
        break;
      }
      case Do::Deliver: {
        name_answers();
        const auto it = messages.find(s.msg);
        if (it == messages.end()) break;  // not sent yet: it crosses once it is
        handle(1 - node_of(s.msg), it->second);
        delivered[s.msg] = true;
        break;
      }
    }
  }

  // A message for the window that no install of the order's steps took crosses as the others.
  for (const Step& s : order.steps) {
    if (s.what != Do::InWindow) continue;
    std::lock_guard lock(window.mu);
    window.armed.reset();
    if (window.handed) delivered[s.msg] = true;
  }
  // From here everything not lost crosses as soon as it is sent.
  const auto both_hold_one = [&] {
    const auto a = kit.node(kO).tables()->sessions.table->get(kit.id(kR));
    const auto b = kit.node(kR).tables()->sessions.table->get(kit.id(kO));
    return a && b && a->session->session_id() == b->session->session_id();
  };
  const auto seconds = [&] { return std::chrono::duration<double>(kit.clock().now() - began).count(); };
  const auto step = [&] {
    name_answers();
    for (const Msg m : {Msg::FirstX, Msg::ReplyY, Msg::FirstY, Msg::ReplyX}) {
      if (delivered[m] || lost[m] || !messages.contains(m)) continue;
      delivered[m] = true;
      handle(1 - node_of(m), messages[m]);
    }
    // Answers sent again (after a probe's window, say) to a message delivered before: on at once.
    refresh();
    for (size_t i = 0; i < sent.size(); ++i) {
      if (placed[i]) continue;
      placed[i] = true;
      const size_t to = sent[i].first == direction_from(kR) ? kO : kR;
      handle(to, sent[i].second);
    }
    if (x_dial && x_dial->is_finished() && !out.x) {
      auto joined = kit.rt().block_on(qel::test::join_of(*x_dial));
      if (!joined) bug("X's dial did not end normally");
      out.x = std::move(*joined);
      out.x_s = seconds();
    }
    if (y_dial && y_dial->is_finished() && !out.y) {
      auto joined = kit.rt().block_on(qel::test::join_of(*y_dial));
      if (!joined) bug("Y's dial did not end normally");
      out.y = std::move(*joined);
      out.y_s = seconds();
    }
    const bool one = both_hold_one();
    if (!out.together_s && one) out.together_s = seconds();
    if (!one) out.final_s.reset();
    if (one && !out.final_s) out.final_s = seconds();
  };
  step();
  for (int i = 0; i < 400 && !(out.x && out.y); ++i) {
    kit.clock().advance(25ms);
    (void)qel::test::wait_quiet();
    step();
  }
  for (int i = 0; i < 30; ++i) {  // three more seconds: a stand-by put back, say
    kit.clock().advance(100ms);
    (void)qel::test::wait_quiet();
    step();
  }
  out.one_session_at_end = both_hold_one();
  if (stale_dial && !kit.rt().block_on(qel::test::join_of(*stale_dial))) bug("the stale dial did not end normally");
  for (const size_t i : {kO, kR}) kit.node(i).set_own_dial_seam({});
  proxy->close();
  return out;
}

// Every order of the table, X each node (a restart) or either id (a first meeting), against a node
// of this build and a plain node, each case printed as a line.
void run_table(Meeting meeting) {
  const std::vector<std::pair<size_t, bool>> xs =
      meeting != Meeting::First
          ? std::vector<std::pair<size_t, bool>>{{kR, true}, {kR, false}, {kO, true}, {kO, false}}
          : std::vector<std::pair<size_t, bool>>{{kR, true}, {kR, false}};
  for (const Order& order : orders()) {
    for (const auto& [x, x_lower] : xs) {
      for (const std::optional<size_t> plain : {std::optional<size_t>{}, std::optional<size_t>{x},
                                                std::optional<size_t>{1 - x}}) {
        // The stale dial is this build's scheduler's: against a plain R only.
        if (meeting == Meeting::BehindStaleDial && plain == kO) continue;
        const std::string peers = !plain ? "both of this build" : *plain == x ? "X a plain node" : "Y a plain node";
        const Outcome o = run(order, meeting, x, x_lower, plain);
        const std::string who = meeting == Meeting::First ? "X" : x == kR ? "X=R" : "X=O";
        SCOPED_TRACE(fmt::format("{}; {} ({} id); {}", order.name, who, x_lower ? "lower" : "higher", peers));
        std::printf("[ order ] %-82s %s (%s) %-22s | X: %s (%.2f s) | Y: %s (%.2f s) | one session %s\n", order.name,
                    who.c_str(), x_lower ? "lower" : "higher", peers.c_str(), answer_text(o.x).c_str(), o.x_s,
                    answer_text(o.y).c_str(), o.y_s,
                    !o.one_session_at_end ? "NOT at the end"
                    : o.together_s == o.final_s
                        ? fmt::format("from {:.2f} s", o.final_s.value_or(-1)).c_str()
                        : fmt::format("from {:.2f} s, apart, again from {:.2f} s", o.together_s.value_or(-1),
                                      o.final_s.value_or(-1))
                              .c_str());
        bool x_lost = false, y_lost = false, answer_lost = false;
        for (const Step& s : order.steps) {
          if (s.what != Do::Lose) continue;
          (of_x_dial(s.msg) ? x_lost : y_lost) = true;
          answer_lost = answer_lost || !first_message(s.msg);
        }
        const bool x_ok = answer_text(o.x).starts_with("ok");  // "not installed" is no success
        const bool y_ok = answer_text(o.y).starts_with("ok");
        if (!plain) {
          // Each dial whose own handshake lost nothing ends "ok" (installed, or on the session the
          // two share), and the two hold one session within a second unless an answer was lost.
          EXPECT_TRUE(x_ok || x_lost) << "X's dial: " << answer_text(o.x);
          EXPECT_TRUE(y_ok || y_lost) << "Y's dial: " << answer_text(o.y);
          if (!answer_lost) {
            EXPECT_TRUE(o.one_session_at_end);
            EXPECT_TRUE(o.final_s && *o.final_s <= 1.0) << "one session from " << o.final_s.value_or(-1) << " s";
          }
        } else if (o.one_session_at_end) {
          // With a plain peer: a pair that ends on one session saw no dial of this build fail.
          EXPECT_TRUE(*plain == x || x_ok) << "X's dial: " << answer_text(o.x);
          EXPECT_TRUE(*plain != x || y_ok) << "Y's dial: " << answer_text(o.y);
        }
      }
    }
  }
}

}  // namespace crossing

// A node restarted with a new Noise key and the peer that held its old run's session.
TEST(CrossingOrders, BothDialsEndOkOnOneSessionInEveryOrderAfterARestart) { crossing::run_table(crossing::Meeting::Restart); }

// A node restarted twice, its peer's dial of a key no run holds in flight when the two dial each
// other (the peer's own dial proved a newer key than its announcement names).
TEST(CrossingOrders, BothDialsEndOkOnOneSessionInEveryOrderBehindAStaleDial) {
  crossing::run_table(crossing::Meeting::BehindStaleDial);
}

// Two nodes that never met, told to dial each other at once.
TEST(CrossingOrders, BothDialsEndOkOnOneSessionInEveryOrderAtAFirstMeeting) { crossing::run_table(crossing::Meeting::First); }

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
