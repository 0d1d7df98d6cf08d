// Capability sets in their compact (or JSON object) form as an organisation capability message
// carries them: any bytes decode or are refused without a fault, and a decoded set encodes to
// bytes that decode to the same set.
#include "src/adapter/qel/behavior/tag_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::behavior;
  const auto set = CapabilitySet::decode(std::span<const uint8_t>(data, size));
  if (!set) return 0;
  const auto again = CapabilitySet::decode(encode_capability_set_compact(*set));
  if (!again || !(*again == *set)) __builtin_trap();
  return 0;
}
