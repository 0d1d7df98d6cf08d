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
// subscription table's index counts match its entries.
#include "fuzz/support/fuzz_input.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_tick.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using wire::Duration;

constexpr uint64_t kUnboundSender = 0x1002;
constexpr uint64_t kDownstream = 0x1003;

void check_receiver(test::SensingReceiver& node) {
  {
    std::lock_guard lock(node.tables->sensing.delivery->mu);
    const sensing::SensingDeliveryState& s = node.tables->sensing.delivery->state;
    if (s.latest.size() > sensing::kMaxReceivedStreams || s.registrations.size() > sensing::kMaxReceivedStreams) {
      __builtin_trap();
    }
  }
  std::lock_guard lock(node.tables->sensing.table->mu);
  const sensing::SensingTable& t = node.tables->sensing.table->table;
  std::map<std::array<uint8_t, 9>, uint64_t> held;
  for (const auto& [key, entry] : t.entries()) {
    for (const auto& [who, sub] : entry.subscribers) ++held[who.key_bytes()];
  }
  if (held.size() != t.index().size()) __builtin_trap();
  for (const auto& [who, n] : t.index()) {
    if (held[who.key_bytes()] != n) __builtin_trap();
  }
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::fuzzing::FuzzInput in(data, size);
  test::SensingReceiver node;
  const auto key = node.producer.key();
  node.subscribe(key, sensing::SensingSubscriber::local(), Duration::from_secs(1), Duration::from_secs(20));
  node.subscribe(key, sensing::SensingSubscriber::peer(kDownstream), Duration::from_secs(2), Duration::from_secs(20));
  uint64_t seq = 0;
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const auto piece = in.piece();
    node.clock.advance(std::chrono::milliseconds(400) * (op >> 6));
    std::vector<uint8_t> event;
    switch (op & 3) {
      case 0: event.assign(piece.begin(), piece.end()); break;
      case 1: event = sensing::sensing_record_encode(node.producer.sign(node.producer.reading("temp", seq++))).value(); break;
      case 2:
        event = sensing::sensing_record_encode(
                    node.producer.sign(node.producer.registration("temp", seq++, Duration::from_secs(2))))
                    .value();
        break;
      default:
        event = sensing::sensing_record_encode(node.producer.sign(node.producer.reading("temp", seq++, 6 + step)))
                    .value();
        break;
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
