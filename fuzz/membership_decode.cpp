// Membership event decoder: any input decodes or is refused without a fault; whatever decodes
// encodes again, and that encoding decodes to the same message and re-encodes to the same bytes.
#include "wire/src/channel/membership.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qel::wire::MembershipMessage;
  const auto decoded = MembershipMessage::decode(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const auto encoded = decoded->encode();
  if (!encoded.ok()) __builtin_trap();
  const auto again = MembershipMessage::decode(encoded.value());
  if (!again || !(*again == *decoded)) __builtin_trap();
  const auto reencoded = again->encode();
  if (!reencoded.ok() || reencoded.value() != encoded.value()) __builtin_trap();
  return 0;
}
