// Two sends sharing one reliable stream, one of which fails after the other took the next sequence
// number: the number of the failed one cannot be given back (only the latest number can), so no
// packet of the stream would ever carry it, and a reliable receiver's point would stop below it
// for good while both ends live (its gap reports name a number the sender holds no record of).
// The sender sends that number as an empty packet instead: kept in flight as if sent, resent like
// any other, the start flag on it when it is the stream's start.
//
// On the manual clock, the sender is this build's stream table, reliability mode and credit (the
// fixture peer's side of the session), driven as the send paths drive them: reservations, the
// failed one given back (`release_stream_credit`, as a failed hand-off or an unsent batch does),
// packets sealed and recorded, the flush task's timeout pass (`StreamEntry::collect_due`) and the
// receive handlers of the grants, gap reports and ranges that come back. What it sends reaches,
// in the order each case names:
//   - this build's receiver, through its whole receive path (acceptance opens each datagram);
//   - a plain receiver (plain_stream_receiver.hpp), which knows only the plain forms.
// Each case asserts that every packet sent with events is delivered once and in order, none
// missing, and that packets sent afterwards are delivered too. A give-up (the peer dead) starts the
// stream again past the packets given up: this build's receiver hears where, and goes on; the
// plain one gets the plain reset, after which it waits on sequence 0 for good (as behind any
// sender), so there it is asserted that it delivered nothing twice or out of order.
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_handlers.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_receive.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_sender.hpp"

#include "tests/mesh/dispatch_fixture.hpp"
#include "tests/mesh/plain_stream_receiver.hpp"
#include "wire/src/codec/fixed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::DispatchFixture;

constexpr uint64_t kStream = 9;
constexpr uint64_t kNoStream = std::numeric_limits<uint64_t>::max();

// What a receiver tells the sender: its grant (consumed, point), its gap report and its ranges.
struct Answer {
  uint64_t consumed = 0;
  uint64_t point = 0;
  std::optional<wire::AckBitmap> gap;
  std::vector<wire::AckRange> ranges;
};

// A receiver of the stream, fed datagrams a sender of this build seals.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void take(const wire::SharedBytes& datagram) = 0;
  // The give-up's notice in the form this receiver is sent: the restart record (with the point
  // the stream starts again from) or the plain reset.
  virtual void given_up(uint64_t restart_point) = 0;
  // The packets whose events reached the application, by the sequence their event carries.
  virtual std::vector<uint64_t> delivered() = 0;
  // Absent while it has accepted nothing of the stream.
  virtual std::optional<Answer> answer() = 0;
  // Whether it announces that it takes a start again (the sender then flags the restart point).
  virtual bool takes_restart() const = 0;
};

// This build's receive path.
class ThisBuild final : public Receiver {
 public:
  explicit ThisBuild(DispatchFixture& f) : f_(f) {
    const StreamControlRefs refs{f_.ctx.streams, f_.sessions, SendTables::create(),
                                 std::make_shared<HandlerSlot<BlobTransfer>>()};
    for (const BranchHandler& b : stream_control_handlers(refs)) {
      if (b.branch == InboundBranch::StreamReset) f_.ctx.handlers.inbound[b.branch] = b.handler;
    }
  }
  void take(const wire::SharedBytes& datagram) override { f_.accept(datagram); }
  void given_up(uint64_t restart_point) override {
    std::vector<uint8_t> record(StreamRestart::kLen);
    StreamRestart{kStream, restart_point}.encode(std::span<uint8_t, StreamRestart::kLen>(record));
    f_.accept(f_.sealed(kStreamResetSubprotocol, kNoStream, control_++, {record}));
  }
  std::vector<uint64_t> delivered() override {
    for (const test::Dispatched& d : f_.log->take()) {
      if (d.branch != InboundBranch::EventData || d.header.stream_id != kStream) continue;
      for (const auto& e : d.events) delivered_.push_back(wire::load_le<uint64_t>(e.data()));
    }
    return delivered_;
  }
  std::optional<Answer> answer() override {
    const auto e = f_.session->streams().find_stream(kStream);
    if (!e) return std::nullopt;
    Answer a;
    a.consumed = e->bytes_consumed();
    e->with_mode([&](wire::ReliabilityMode& m) {
      a.point = m.receive_cumulative();
      a.gap = m.ack_bitmap();
      a.ranges = m.ack_ranges(kMaxAckRangesSent);
    });
    return a;
  }
  bool takes_restart() const override { return true; }

 private:
  DispatchFixture& f_;
  uint64_t control_ = 0;
  std::vector<uint64_t> delivered_;
};

// A plain receiver, sent the plain reset on a give-up and no start flag again.
class Plain final : public Receiver {
 public:
  void take(const wire::SharedBytes& datagram) override {
    auto parsed = wire::PacketHeader::parse(wire::SharedBytes::copy_of(datagram.span()), test::v4(2));
    ASSERT_TRUE(parsed.has_value());
    const wire::PacketHeader h = parsed->header();
    model_.data(h.sequence, h.flags, h.event_count > 0, datagram.size());
  }
  void given_up(uint64_t) override { model_.reset(); }
  std::vector<uint64_t> delivered() override { return model_.delivered(); }
  std::optional<Answer> answer() override {
    if (!model_.heard()) return std::nullopt;
    return Answer{model_.consumed(), model_.point(), model_.gap(), model_.ranges(kMaxAckRangesSent)};
  }
  bool takes_restart() const override { return false; }

 private:
  test::PlainStreamReceiver model_;
};

// This build's sending side of the stream, on the fixture peer's side of the session.
class Sender {
 public:
  explicit Sender(wire::PeerSession& session) : session_(session) {
    generation_ = session_.streams().open_stream_entry(kStream, true, 1, 65536);
    entry_ = session_.streams().find_stream(kStream);
  }

  wire::StreamReservation reserve() {
    auto r = wire::reserve_stream_credit(session_.streams_ptr(), kStream, session_.session_id(), generation_, kCharge,
                                         1, true);
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
  // The reservation's packet handed on: one event holding its sequence, sealed and recorded.
  wire::SharedBytes send(wire::StreamReservation& r) {
    const uint64_t s = r.first_sequence;
    uint8_t flags = wire::FLAG_RELIABLE;
    if (entry_->reliable_start() == s) flags |= wire::FLAG_RELIABLE_START;
    wire::SharedBytes payload = wire::SharedBytes::allocate(12);
    wire::store_le<uint32_t>(payload.mutable_span().data(), 8);
    wire::store_le<uint64_t>(payload.mutable_span().data() + 4, s);
    wire::PooledBuilder b = session_.pool().acquire();
    const wire::SharedBytes built = wire::PacketBuilder::build_encoded(b, kStream, s, payload.span(), 1, flags);
    r.guard.disarm();
    const wire::SentPacket record{s, kStream, payload, 1, flags};
    entry_->with_mode([&](wire::ReliabilityMode& m) { m.on_send(record); });
    sent_.push_back(s);
    last_ = record;
    return wire::SharedBytes::copy_of(built.span());
  }
  // The last packet sent, sealed again as a resend.
  wire::SharedBytes resend_last() { return rebuilt(last_); }
  // The hand-off failed: the reservation is given back.
  void fail(wire::StreamReservation& r) { wire::release_stream_credit(r.guard); }

  // The flush task's timeout pass.
  std::vector<wire::SharedBytes> due(bool peer_dead, bool flag_start) {
    std::vector<wire::SharedBytes> out;
    for (const wire::SentPacket& p : entry_->collect_due(peer_dead, flag_start)) out.push_back(rebuilt(p));
    return out;
  }
  // A receiver's answer arriving: the grant, then the gap report (whose resends come back), then
  // the ranges, each through the handler of its message.
  std::vector<wire::SharedBytes> hear(const Answer& a) {
    std::vector<uint8_t> grant(CreditGrant::kLen);
    CreditGrant{kStream, a.consumed, a.point}.encode(std::span<uint8_t, CreditGrant::kLen>(grant));
    apply_credit_grants(events_of(grant), session_, credit_);
    std::vector<wire::SharedBytes> resent;
    if (a.gap) {
      std::vector<uint8_t> request(RetransmitRequest::kLen);
      RetransmitRequest{kStream, a.gap->point, a.gap->mask}.encode(std::span<uint8_t, RetransmitRequest::kLen>(request));
      for (const wire::SharedBytes& d : rebuild_requested(events_of(request), session_, credit_)) {
        resent.push_back(wire::SharedBytes::copy_of(d.span()));
      }
    }
    if (!a.ranges.empty()) apply_ack_ranges(events_of(wire::encode_ack_ranges(kStream, a.point, a.ranges)), session_, credit_);
    return resent;
  }

  wire::StreamEntry& entry() { return *entry_; }
  // Sequences sent with an event.
  const std::vector<uint64_t>& sent() const { return sent_; }
  bool in_flight() const { return entry_->with_mode([](wire::ReliabilityMode& m) { return m.has_in_flight(); }); }
  std::vector<wire::AckRange> given_up() const {
    return entry_->with_mode([](wire::ReliabilityMode& m) { return dynamic_cast<wire::ReliableMode&>(m).given_up(); });
  }

  static constexpr uint32_t kCharge = 12 + 84;

 private:
  static std::vector<wire::SharedBytes> events_of(std::span<const uint8_t> record) {
    return {wire::SharedBytes::copy_of(record)};
  }
  wire::SharedBytes rebuilt(const wire::SentPacket& p) {
    wire::PooledBuilder b = session_.pool().acquire();
    return wire::SharedBytes::copy_of(wire::PacketBuilder::rebuild(b, p).span());
  }

  wire::PeerSession& session_;
  uint64_t generation_ = 0;
  std::shared_ptr<wire::StreamEntry> entry_;
  runtime::Notify credit_;
  std::vector<uint64_t> sent_;
  wire::SentPacket last_;
};

// The steps of a case, in order. A is the send that fails, B the one that took the next number.
enum class Step {
  ReserveA,
  ReserveB,
  SendB,         // B's datagram leaves (and waits on the path)
  ArriveB,       // B's datagram arrives
  FailA,         // A's hand-off fails: its reservation is given back
  Answer,        // the receiver's answer arrives (its gap report's resends come back at once)
  Pass,          // the flush task's pass 30 ms on: what it sends arrives
  LoseEmpty,     // the next empty packet on the path is lost
  HoldEmpty,     // the next empty packet on the path is held back, to arrive at `ArriveHeld`
  ArriveHeld,
  OlderResend,   // a resend of packet 0, made at the start and held on the path, arrives
  Lost,          // a packet sent and lost
  GiveUp,        // the peer falls silent and dead: what is in flight is given up, the stream starts again
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool fresh = false;  // no packet before A: A holds the stream's start
};

const std::vector<Case>& cases() {
  using S = Step;
  static const std::vector<Case> all = {
      {"A given back before B is sent", {S::ReserveA, S::ReserveB, S::FailA, S::SendB, S::ArriveB}},
      {"A given back after B is sent", {S::ReserveA, S::ReserveB, S::SendB, S::FailA, S::ArriveB}},
      {"A given back after B arrived", {S::ReserveA, S::ReserveB, S::SendB, S::ArriveB, S::FailA}},
      {"B acknowledged before the empty packet goes out",
       {S::ReserveA, S::ReserveB, S::SendB, S::ArriveB, S::Answer, S::FailA}},
      {"B arrives after the empty packet", {S::ReserveA, S::ReserveB, S::SendB, S::FailA, S::Pass, S::ArriveB}},
      {"the empty packet lost once", {S::ReserveA, S::ReserveB, S::SendB, S::ArriveB, S::FailA, S::LoseEmpty}},
      {"the empty packet lost before B arrives",
       {S::ReserveA, S::ReserveB, S::SendB, S::FailA, S::LoseEmpty, S::Pass, S::ArriveB}},
      {"the empty packet twice, the first late",
       {S::ReserveA, S::ReserveB, S::SendB, S::ArriveB, S::FailA, S::HoldEmpty, S::Pass, S::Answer, S::ArriveHeld}},
      {"the empty packet behind an older resend",
       {S::ReserveA, S::ReserveB, S::SendB, S::ArriveB, S::FailA, S::OlderResend, S::Pass}},
      {"an older resend after the empty packet",
       {S::ReserveA, S::ReserveB, S::SendB, S::ArriveB, S::FailA, S::Pass, S::OlderResend}},
      {"the hole is the stream's start", {S::ReserveA, S::ReserveB, S::FailA, S::SendB, S::ArriveB}, true},
      {"the hole is the start, B first", {S::ReserveA, S::ReserveB, S::SendB, S::ArriveB, S::FailA}, true},
      {"a give-up while the empty packet is in flight",
       {S::ReserveA, S::ReserveB, S::SendB, S::FailA, S::LoseEmpty, S::Pass, S::GiveUp}},
      {"a give-up while the empty packet is in flight, B held",
       {S::ReserveA, S::ReserveB, S::SendB, S::ArriveB, S::FailA, S::LoseEmpty, S::Pass, S::GiveUp}},
      {"A taken before a give-up, given back after it", {S::ReserveA, S::Lost, S::GiveUp, S::FailA}},
      {"A taken before a give-up, B after it, A given back",
       {S::ReserveA, S::Lost, S::GiveUp, S::ReserveB, S::SendB, S::ArriveB, S::FailA}},
      {"the hole is the restart point",
       {S::Lost, S::GiveUp, S::ReserveA, S::ReserveB, S::FailA, S::SendB, S::ArriveB}},
      {"the hole is the restart point, B first",
       {S::Lost, S::GiveUp, S::ReserveA, S::ReserveB, S::SendB, S::ArriveB, S::FailA}},
  };
  return all;
}

// A case run against a receiver.
struct CaseRun {
  DispatchFixture& f;
  Receiver& r;
  Sender s{f.theirs};
  std::optional<wire::StreamReservation> a;
  std::optional<wire::StreamReservation> b;
  std::optional<wire::SharedBytes> b_datagram;
  std::optional<wire::SharedBytes> older;
  std::optional<wire::SharedBytes> held;
  enum class Filter { None, Lose, Hold } filter = Filter::None;
  bool gave_up = false;

  // A datagram on the path: arrives, unless a filter takes the next empty one.
  void path(const wire::SharedBytes& d) {
    auto parsed = wire::PacketHeader::parse(wire::SharedBytes::copy_of(d.span()), test::v4(2));
    if (filter != Filter::None && parsed && parsed->header().event_count == 0) {
      if (filter == Filter::Hold) held = d;
      filter = Filter::None;
      return;
    }
    r.take(d);
  }
  void pass() {
    f.clock.advance(30ms);
    for (const auto& d : s.due(false, r.takes_restart())) path(d);
  }
  void answer() {
    if (auto a = r.answer()) {
      for (const auto& d : s.hear(*a)) path(d);
    }
  }
  // Answers and passes until the sender has nothing in flight (or a bound is reached).
  void settle() {
    for (int i = 0; i < 200; ++i) {
      answer();
      if (!s.in_flight()) return;
      pass();
    }
  }
  void send_one() {
    auto n = s.reserve();
    path(s.send(n));
  }

  void step(Step st) {
    switch (st) {
      case Step::ReserveA: a = s.reserve(); break;
      case Step::ReserveB: b = s.reserve(); break;
      case Step::SendB: b_datagram = s.send(*b); break;
      case Step::ArriveB: path(*b_datagram); break;
      case Step::FailA: s.fail(*a); break;
      case Step::Answer: answer(); break;
      case Step::Pass: pass(); break;
      case Step::LoseEmpty: filter = Filter::Lose; break;
      case Step::HoldEmpty: filter = Filter::Hold; break;
      case Step::ArriveHeld:
        ASSERT_TRUE(held.has_value());
        r.take(*held);
        break;
      case Step::OlderResend: r.take(*older); break;
      case Step::Lost: {
        auto lost = s.reserve();
        (void)s.send(lost);
        break;
      }
      case Step::GiveUp: give_up(); break;
    }
  }
  // Nothing the sender sends arrives, and nothing comes back, until the peer is dead.
  void give_up() {
    for (int i = 0; i < 8; ++i) {
      f.clock.advance(2100ms);
      (void)s.due(false, r.takes_restart());
    }
    f.clock.advance(2100ms);
    for (const auto& d : s.due(true, r.takes_restart())) path(d);
    ASSERT_NE(s.entry().restart_point(), 0u);
    r.given_up(s.entry().restart_point());
    gave_up = true;
  }

  void run(const Case& c) {
    if (!c.fresh) {
      // Packet 0, delivered and acknowledged; a resend of it made now arrives late in some cases.
      auto zero = s.reserve();
      const wire::SharedBytes d = s.send(zero);
      older = s.resend_last();
      path(d);
      answer();
    }
    for (Step st : c.steps) step(st);
    settle();
    // Delivery goes on.
    send_one();
    send_one();
    settle();
  }
};

std::string text(const std::vector<uint64_t>& v) {
  std::string out;
  for (uint64_t s : v) out += (out.empty() ? "" : " ") + std::to_string(s);
  return out;
}

bool covered(const std::vector<wire::AckRange>& ranges, uint64_t s) {
  return std::ranges::any_of(ranges, [&](const wire::AckRange& r) { return r.contains(s); });
}

// The empty packet itself, at either receiver: B (number 1) arrives ahead and is held, then the
// empty packet for A (number 0, the stream's start) arrives. It is taken and counted (its 84 bytes),
// its number passed (the point moves past both), and no event comes of it.
TEST(AReliableSendGivenBackBehindALaterOne, TheEmptyPacketIsTakenAndCountedAndDeliversNothing) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain receiver" : "this build's receiver");
    DispatchFixture f;
    ThisBuild this_build(f);
    Plain plain_receiver;
    Receiver& r = plain ? static_cast<Receiver&>(plain_receiver) : this_build;
    CaseRun run{f, r};
    run.step(Step::ReserveA);
    run.step(Step::ReserveB);
    run.step(Step::SendB);
    run.step(Step::ArriveB);
    const uint64_t b_size = run.b_datagram->size();
    ASSERT_TRUE(r.answer().has_value());
    EXPECT_EQ(r.answer()->point, 0u) << "B waits on A's number";
    EXPECT_TRUE(r.delivered().empty());
    run.step(Step::FailA);
    run.step(Step::Pass);
    const auto a = r.answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->point, 2u);
    EXPECT_EQ(a->consumed, b_size + wire::StreamEntry::kFillCharge);
    EXPECT_EQ(r.delivered(), (std::vector<uint64_t>{1}));
    run.step(Step::Answer);
    EXPECT_FALSE(run.s.in_flight()) << "the empty packet is acknowledged like any other";
    EXPECT_EQ(run.s.entry().credit_available(), 65536u);
  }
}

TEST(AReliableSendGivenBackBehindALaterOne, ReachesThisBuildsReceiverAndTheStreamGoesOnWhateverTheOrder) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    DispatchFixture f;
    ThisBuild r(f);
    CaseRun run{f, r};
    run.run(c);
    const std::vector<uint64_t> got = r.delivered();
    // Every packet sent with events, once and in order, but those given up (never arrived).
    const auto given_up = run.s.given_up();
    std::vector<uint64_t> expected;
    for (uint64_t s : run.s.sent()) {
      if (!covered(given_up, s) || std::ranges::count(got, s) != 0) expected.push_back(s);
    }
    EXPECT_EQ(got, expected) << "delivered " << text(got) << ", expected " << text(expected);
    EXPECT_FALSE(run.s.in_flight()) << "the stream stalled";
    EXPECT_EQ(run.s.entry().credit_available(), 65536u) << "every byte sent was acknowledged or given up";
  }
}

TEST(AReliableSendGivenBackBehindALaterOne, ReachesAPlainReceiverAndTheStreamGoesOnWhateverTheOrder) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    DispatchFixture f;
    Plain r;
    CaseRun run{f, r};
    run.run(c);
    const std::vector<uint64_t> got = r.delivered();
    if (run.gave_up) {
      // The plain reset: it waits on sequence 0 for good, as behind any sender.
      EXPECT_TRUE(std::ranges::is_sorted(got) && std::ranges::adjacent_find(got) == got.end()) << text(got);
      EXPECT_TRUE(std::ranges::none_of(got, [&](uint64_t s) { return s >= run.s.entry().restart_point(); })) << text(got);
      continue;
    }
    EXPECT_EQ(got, run.s.sent()) << "delivered " << text(got) << ", sent " << text(run.s.sent());
    EXPECT_FALSE(run.s.in_flight()) << "the stream stalled";
    EXPECT_EQ(run.s.entry().credit_available(), 65536u) << "every byte sent was acknowledged";
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
