// Acknowledgement-ranges records arrive from peers: decode anything, and feed what decodes to a
// reliable mode with packets in flight, as the receive path does.
#include "wire/src/reliability/ack_ranges.hpp"
#include "wire/src/reliability/reliability_mode.hpp"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::wire;
  const auto decoded = decode_ack_ranges({data, size});
  if (!decoded.ok()) {
    const std::string text = decoded.error().text();
    if (text.empty()) __builtin_trap();
    return 0;
  }
  // A record that decodes re-encodes to the same bytes.
  const auto again = encode_ack_ranges(decoded->stream_id, decoded->base, decoded->ranges());
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();

  static qel::ManualClock clock;
  ReliableMode mode(128, clock);
  const uint64_t first = decoded->base > 64 ? decoded->base - 64 : 0;
  for (uint64_t s = first; s < first + 128; ++s) mode.on_send(SentPacket{s, decoded->stream_id, {}, 0, 0x01});
  mode.on_selective_ack(decoded->base, decoded->ranges());
  (void)mode.apply_ack(decoded->base, decoded->stream_id);
  if (mode.in_flight_count() > 128) __builtin_trap();
  return 0;
}
