// The 0x0C03 branch of the dispatcher: sensing deliveries into a consuming node (sensing on, a
// local and a peer subscriber of one producer's stream, the producer's key bound), over the node's
// own tables on a manual clock, with the sensing tick run between packets. Events are arbitrary
// bytes or valid signed deliveries (readings and registrations) with bytes flipped.
//
// Input: up to 64 steps. A step's first byte picks what is sent (bits 0-1: raw bytes, a reading,
// a registration, a reading at a new epoch), the sender (bit 2: the producer or a stranger), the
// stream (bit 3: paced or unpaced; bit 4: another stream id), whether the tick runs after it
// (bit 5) and how far the clock moves first (bits 6-7, in 400 ms); then a piece: the raw event,
// or pairs of (offset, xor mask) applied to the valid delivery.
//
// Nothing may crash; the delivery state's per-stream maps stay within their 4096 streams; the
// subscription table's index counts match its entries. The node's tables live across inputs; each
// input starts from fresh sensing tables and rate limiter and no sends recorded.
#include "fuzz/support/at_input_end.hpp"
#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/sensing_tables_reset.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_tick.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using wire::Duration;

constexpr uint64_t kUnboundSender = 0x1002;
constexpr uint64_t kDownstream = 0x1003;

void check_receiver(test::SensingReceiver& node) {
  const sensing::SensingTables& tables = node.ctx.sensing;
  tables.delivery->with([](const sensing::SensingDeliveryState& s) {
    if (s.latest.size() > sensing::kMaxReceivedStreams || s.registrations.size() > sensing::kMaxReceivedStreams) {
      __builtin_trap();
    }
  });
  tables.table->with([](const sensing::SensingTable& t) {
    std::map<std::array<uint8_t, 9>, uint64_t> held;
    for (const auto& [key, entry] : t.entries()) {
      for (const auto& [who, sub] : entry.subscribers) ++held[who.key_bytes()];
    }
    if (held.size() != t.index().size()) __builtin_trap();
    for (const auto& [who, n] : t.index()) {
      if (held[who.key_bytes()] != n) __builtin_trap();
    }
  });
}

// Fresh sensing tables and rate limiter, no sends recorded, and the two subscriptions.
void ready_sensing_receiver(test::SensingReceiver& node) {
  node.ctx.sensing = fuzzing::fresh_sensing_tables(*node.tables);
  node.ctx.limiter = std::make_shared<mesh::MembershipRateLimiter>();
  node.sent.clear();
  const auto key = node.producer.key();
  for (const auto& [who, interval] : {std::pair{sensing::SensingSubscriber::local(), Duration::from_secs(1)},
                                      std::pair{sensing::SensingSubscriber::peer(kDownstream), Duration::from_secs(2)}}) {
    (void)node.ctx.sensing.table->upsert_subscription(key, who, interval, Duration::from_secs(20), test::kSensingRoot,
                                                      node.clock.now());
  }
}

// The producer's signed deliveries a step can send, all signed once at start-up (about 2,200), so
// an input allocates nothing that outlives it: a step's delivery depends only on its kind, sequence
// number and epoch, and at most 64 steps give sequence numbers below 64 and a new epoch 6 + step
// only with a sequence number at most the step.
class ProducerDeliveries {
 public:
  explicit ProducerDeliveries(const test::SensingProducer& producer) {
    for (uint64_t seq = 0; seq < 64; ++seq) {
      add(producer, 1, seq, 5);
      add(producer, 2, seq, 5);
      for (uint64_t step = seq; step < 64; ++step) add(producer, 1, seq, 6 + step);
    }
  }

  const std::vector<uint8_t>& get(uint8_t kind, uint64_t seq, uint64_t epoch) const {
    const auto it = made_.find({kind, seq, epoch});
    if (it == made_.end()) __builtin_trap();
    return it->second;
  }

 private:
  void add(const test::SensingProducer& producer, uint8_t kind, uint64_t seq, uint64_t epoch) {
    const auto unsigned_delivery = kind == 2 ? producer.registration("temp", seq, Duration::from_secs(2), epoch)
                                             : producer.reading("temp", seq, epoch);
    made_[{kind, seq, epoch}] = sensing::sensing_record_encode(producer.sign(unsigned_delivery)).value();
  }

  std::map<std::tuple<uint8_t, uint64_t, uint64_t>, std::vector<uint8_t>> made_;
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::fuzzing::FuzzInput in(data, size);
  static test::SensingReceiver* shared = [] {
    auto* n = new test::SensingReceiver();
    ready_sensing_receiver(*n);
    return n;
  }();
  test::SensingReceiver& node = *shared;
  static const ProducerDeliveries* deliveries = new ProducerDeliveries(node.producer);
  const fuzzing::AtInputEnd ready{[&] { ready_sensing_receiver(node); }};
  uint64_t seq = 0;
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const auto piece = in.piece();
    node.clock.advance(std::chrono::milliseconds(400) * (op >> 6));
    std::vector<uint8_t> event;
    switch (op & 3) {
      case 0: event.assign(piece.begin(), piece.end()); break;
      case 1: event = deliveries->get(1, seq++, 5); break;
      case 2: event = deliveries->get(2, seq++, 5); break;
      default: event = deliveries->get(1, seq++, 6 + step); break;
    }
    if ((op & 3) != 0) {
      for (size_t i = 0; i + 1 < piece.size(); i += 2) event[piece[i] % event.size()] ^= piece[i + 1];
    }
    const uint64_t stream = (op & 16) ? 0x0C04 : (op & 8) ? 0x10C03 : 0x0C03;
    node.deliver_events({event}, stream, (op & 4) ? kUnboundSender : node.producer.id());
    if (op & 32) mesh::sensing_maintenance_tick(node.ctx);
    check_receiver(node);
  }
  return 0;
}
