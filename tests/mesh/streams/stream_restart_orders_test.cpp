// A reliable stream whose sender gave packets up and started it again, at the receiver, on the
// manual clock: every order in which the reset, the start again, new packets, older originals and
// retransmissions and a packet numbered while the reset was under way can arrive, each at two
// receivers:
//   - this build's, through its own receive path (acceptance's dispatch and release of held
//     packets, the stream receive check, the stream reset branch), sent what a node of this build
//     sends a peer that announces "qel.reliable.stream_restart@1": the restart record (0x0B02, 16
//     bytes, the restart point) and the start flag on the packet at that point. Each case: every
//     packet delivered at most once and in order, none missing but those given up, and delivery
//     going on afterwards;
//   - a plain receiver, one of another build that knows only the plain forms (a model below),
//     sent what a node of this build sends a peer without the tag: the plain reset (8 bytes)
//     alone, no start flag again. It delivers nothing twice and nothing out of order; after the
//     reset it waits on sequence 0 for good, as it would behind a plain sender.
//
// The sender's side of every case (what it numbered, acknowledged and gave up):
//   0, 1        delivered and acknowledged before the receiver froze;
//   2, 3        delivered, their acknowledgement never back: still in flight, given up;
//   4           lost: given up;
//   5           arrived behind the gap and held, acknowledged in ranges: done, not given up;
//   6 .. 9      in flight, given up; the originals of 7 and 8 arrive late (older originals);
//   10          numbered before the give-up, sent after it: given up as it was recorded;
//   11          the number the give-up took and never used;
//   12          the restart point, the start again;
//   13, 14      new;  then, delivery going on: the start and 13, 14 again (resent), 15, 16.
// An older retransmission: a copy of 3, resent before the give-up and delayed on the way.
#include "src/adapter/qel/mesh/packet/packet_acceptance.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_handlers.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"

#include "tests/mesh/dispatch_fixture.hpp"
#include "wire/src/codec/fixed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using test::DispatchFixture;

constexpr uint64_t kStream = 9;
constexpr uint64_t kNoStream = std::numeric_limits<uint64_t>::max();
constexpr uint8_t kReliable = wire::FLAG_RELIABLE;
constexpr uint8_t kStart = wire::FLAG_RELIABLE | wire::FLAG_RELIABLE_START;
constexpr uint64_t kRestartPoint = 12;
const std::set<uint64_t> kGivenUp = {2, 3, 4, 6, 7, 8, 9, 10};
const std::set<uint64_t> kMustArrive = {0, 1, 5, 12, 13, 14, 15, 16};

// What reaches the receiver, in the order a case names.
enum class Arrival {
  Reset,        // the give-up's reset (restart record or the plain reset)
  Start,        // packet 12, the start again
  New,          // packets 13 and 14
  Originals,    // the late originals of 7 and 8
  Resent,       // the older retransmission of 3
  NumberedLate  // packet 10, numbered before the give-up and sent after it
};

// A receiver of one stream, sent by a sender of this build.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void data(uint64_t sequence, uint8_t flags) = 0;
  virtual void reset() = 0;  // the give-up's reset, in the form this receiver is sent
  virtual std::vector<uint64_t> delivered() = 0;
  // Whether the sender starts again with the start flag (a peer with the tag).
  virtual bool flagged() const = 0;
};

// This build's receive path, sent the restart record and the start flag again.
class ThisBuild final : public Receiver {
 public:
  ThisBuild() {
    const StreamControlRefs refs{f_.ctx.streams, f_.sessions, SendTables::create(),
                                 std::make_shared<HandlerSlot<BlobTransfer>>()};
    for (const BranchHandler& b : stream_control_handlers(refs)) {
      if (b.branch == InboundBranch::StreamReset) f_.ctx.handlers.inbound[b.branch] = b.handler;
    }
  }
  void data(uint64_t sequence, uint8_t flags) override {
    std::vector<uint8_t> event(8);
    for (int i = 0; i < 8; ++i) event[static_cast<size_t>(i)] = static_cast<uint8_t>(sequence >> (8 * i));
    accept(DispatchFixture::opened(kEventDataSubprotocol, kStream, sequence, {event}, flags));
  }
  void reset() override {
    // The restart record (stream_control.hpp), byte for byte.
    std::vector<uint8_t> record(16);
    wire::store_le<uint64_t>(record.data(), kStream);
    wire::store_le<uint64_t>(record.data() + 8, kRestartPoint);
    accept(DispatchFixture::opened(kStreamResetSubprotocol, kNoStream, control_++, {record}));
  }
  std::vector<uint64_t> delivered() override {
    for (const test::Dispatched& d : f_.log->take()) {
      if (d.branch == InboundBranch::EventData && d.header.stream_id == kStream) delivered_.push_back(d.header.sequence);
    }
    return delivered_;
  }
  bool flagged() const override { return true; }

 private:
  void accept(wire::DecryptedPacket p) {
    dispatch_accepted(p.header, p.source, std::move(p.payload), DispatchFixture::kPeer, f_.session, f_.ctx);
  }
  DispatchFixture f_;
  uint64_t control_ = 0;
  std::vector<uint64_t> delivered_;
};

// A plain receiver of one reliable stream, sent the plain reset alone: its receive point, what it
// received ahead of it, whether its start is known, its reorder buffer, and what it delivered, by
// the plain rules (on_receive, the start request honoured once until a reset, the
// hold of a packet ahead of the point or behind held ones, the release of held packets below the
// point, the reset that starts the tracker over at 0 and drops what is held).
class PlainReceiver final : public Receiver {
 public:
  explicit PlainReceiver(bool start_flag_again = false) : flag_again_(start_flag_again) {}
  void data(uint64_t s, uint8_t flags) override {
    if ((flags & wire::FLAG_RELIABLE_START) != 0 && !start_known_) {
      start_known_ = true;
      if (point_ < s) {
        point_ = s;
        received_.erase(received_.begin(), received_.lower_bound(s));
        catch_up();
      }
    }
    bool accepted = false;
    if (s == point_) {
      ++point_;
      catch_up();
      accepted = true;
    } else if (s > point_ && s - point_ <= kReach) {
      accepted = received_.insert(s).second;
    }
    if (!accepted) return;
    if (s >= point_ || !held_.empty()) {
      held_.insert(s);
    } else {
      delivered_.push_back(s);
    }
    while (!held_.empty() && *held_.begin() < point_) {
      delivered_.push_back(*held_.begin());
      held_.erase(held_.begin());
    }
  }
  void reset() override {
    point_ = 0;
    received_.clear();
    start_known_ = false;
    held_.clear();
  }
  std::vector<uint64_t> delivered() override { return delivered_; }
  bool flagged() const override { return flag_again_; }

 private:
  static constexpr uint64_t kReach = 128;  // clamp(in-flight window 128, 64, 16384)
  void catch_up() {
    while (received_.erase(point_) != 0) ++point_;
  }
  const bool flag_again_;
  uint64_t point_ = 0;
  std::set<uint64_t> received_;  // ahead of the point
  bool start_known_ = false;
  std::set<uint64_t> held_;
  std::vector<uint64_t> delivered_;
};

// The stream before the freeze, then the case's arrivals, then the sender going on (the start and
// the new packets resent until acknowledged, 15 and 16; to a peer with the tag the restart record
// again too, as it is told until the peer's point is there).
void run(Receiver& r, const std::vector<Arrival>& order) {
  r.data(0, kStart);
  for (uint64_t s : {1, 2, 3, 5}) r.data(s, kReliable);
  const uint8_t start = r.flagged() ? kStart : kReliable;
  for (Arrival a : order) {
    switch (a) {
      case Arrival::Reset: r.reset(); break;
      case Arrival::Start: r.data(kRestartPoint, start); break;
      case Arrival::New: for (uint64_t s : {13, 14}) r.data(s, kReliable); break;
      case Arrival::Originals: for (uint64_t s : {7, 8}) r.data(s, kReliable); break;
      case Arrival::Resent: r.data(3, kReliable); break;
      case Arrival::NumberedLate: r.data(10, kReliable); break;
    }
  }
  if (r.flagged()) r.reset();
  r.data(kRestartPoint, start);
  for (uint64_t s : {13, 14, 15, 16}) r.data(s, kReliable);
}

struct OrderCase {
  const char* name;
  std::vector<Arrival> order;
};

const std::vector<OrderCase>& order_cases() {
  using A = Arrival;
  static const std::vector<OrderCase> cases = {
      {"the reset, the start, new packets", {A::Reset, A::Start, A::New}},
      {"the start and new packets before the reset", {A::Start, A::New, A::Reset}},
      {"the start, the reset, new packets", {A::Start, A::Reset, A::New}},
      {"new packets before the start and the reset", {A::New, A::Reset, A::Start}},
      {"new packets, the start, then the reset", {A::New, A::Start, A::Reset}},
      {"an older retransmission before the reset", {A::Resent, A::Reset, A::Start, A::New}},
      {"an older retransmission between the reset and the start", {A::Reset, A::Resent, A::Start, A::New}},
      {"an older retransmission between the start and the reset", {A::Start, A::Resent, A::Reset, A::New}},
      {"an older retransmission after the reset and the start", {A::Reset, A::Start, A::Resent, A::New}},
      {"older originals and the retransmission before everything", {A::Originals, A::Resent, A::Reset, A::Start, A::New}},
      {"older originals between the reset and the start", {A::Reset, A::Originals, A::Start, A::New}},
      {"older originals after everything", {A::Reset, A::Start, A::New, A::Originals, A::Resent}},
      {"the packet numbered during the reset before the reset", {A::NumberedLate, A::Reset, A::Start, A::New}},
      {"the packet numbered during the reset between the reset and the start", {A::Reset, A::NumberedLate, A::Start}},
      {"the packet numbered during the reset after the start", {A::Start, A::NumberedLate, A::Reset, A::New}},
      {"the reset lost on its first saying", {A::Start, A::Resent, A::New}},
      {"the start lost on its first sending", {A::Reset, A::Resent, A::New}},
      {"everything older first", {A::Originals, A::Resent, A::NumberedLate, A::Reset, A::Start, A::New}},
  };
  return cases;
}

std::string text(const std::vector<uint64_t>& v) {
  std::string out;
  for (uint64_t s : v) out += (out.empty() ? "" : " ") + std::to_string(s);
  return out;
}

// At most once and in order.
bool strictly_ascending(const std::vector<uint64_t>& v) { return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end(); }

TEST(AStreamStartedAgain, ReachesThisBuildsReceiverOnceInOrderLosingOnlyWhatWasGivenUpAndGoesOnWhateverTheOrder) {
  for (const OrderCase& c : order_cases()) {
    SCOPED_TRACE(c.name);
    ThisBuild r;
    run(r, c.order);
    const std::vector<uint64_t> got = r.delivered();
    EXPECT_TRUE(strictly_ascending(got)) << "delivered " << text(got);
    for (uint64_t s : kMustArrive) EXPECT_TRUE(std::ranges::count(got, s) == 1) << s << " not delivered: " << text(got);
    for (uint64_t s : got) {
      EXPECT_TRUE(kMustArrive.contains(s) || kGivenUp.contains(s)) << s << " was never sent: " << text(got);
    }
  }
}

TEST(AStreamStartedAgain, ReachesAPlainReceiverOnlyInThePlainFormsAndNeverTwiceOrOutOfOrder) {
  for (const OrderCase& c : order_cases()) {
    SCOPED_TRACE(c.name);
    PlainReceiver r;
    run(r, c.order);
    const std::vector<uint64_t> got = r.delivered();
    EXPECT_TRUE(strictly_ascending(got)) << "delivered " << text(got);
    // The plain reset leaves it waiting on 0 for good, as behind a plain sender:
    // nothing from the restart point on.
    EXPECT_TRUE(std::ranges::none_of(got, [](uint64_t s) { return s >= kRestartPoint; })) << text(got);
  }
}

// Why the start flag again goes only to a peer with the tag: the last round sent it to any peer,
// and a plain receiver then delivers an older retransmission that lands between the
// reset and the start a second time (it takes the first start after a reset as its start, and
// releases what it holds below it).
TEST(AStreamStartedAgain, TheStartFlagAgainWouldMakeAPlainReceiverDeliverAPacketTwice) {
  PlainReceiver r(true);
  run(r, {Arrival::Reset, Arrival::Resent, Arrival::Start, Arrival::New});
  const std::vector<uint64_t> got = r.delivered();
  EXPECT_EQ(std::ranges::count(got, 3), 2) << text(got);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
