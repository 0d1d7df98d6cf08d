// The route-hop frame verifier. The first input byte steers: bit 0 re-tags the frame with the
// session's key (so inputs reach the replay window), bit 1 verifies against a window that lives
// across inputs. An accepted frame's payload lies inside the frame and is never accepted twice by
// the same window.

#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/route.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel::wire;
  if (size == 0) return 0;
  static const Secret<32> key = [] {
    Secret<32> k;
    for (int i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(i);
    return k;
  }();
  static RouteHopWindow lasting;
  const uint8_t steer = data[0];
  std::vector<uint8_t> frame(data + 1, data + size);
  if ((steer & 1) && frame.size() >= kRouteHopOverhead) {
    uint64_t session_id = 0, sequence = 0;
    std::memcpy(&session_id, frame.data() + 2, 8);
    std::memcpy(&sequence, frame.data() + 10, 8);
    const auto tag = route_hop_tag(key.span(), session_id, sequence,
                                   std::span<const uint8_t, kRouteHeaderLen>(frame.data() + 18, kRouteHeaderLen),
                                   std::span<const uint8_t>(frame).subspan(36, frame.size() - kRouteHopOverhead));
    std::memcpy(frame.data() + frame.size() - kRouteHopTagLen, tag.data(), kRouteHopTagLen);
  }
  RouteHopWindow fresh;
  RouteHopWindow& window = (steer & 2) ? lasting : fresh;
  const auto check = verify_route_hop_frame(key.span(), window, frame);
  if (check.code() > 5) __builtin_trap();
  if (check.accepted()) {
    if (check.payload.data() != frame.data() + 36 || check.payload.size() + kRouteHopOverhead != frame.size()) {
      __builtin_trap();
    }
    if (check.header.flags > 0x0F) __builtin_trap();
    if (verify_route_hop_frame(key.span(), window, frame).accepted()) __builtin_trap();  // replay
  }
  return 0;
}
