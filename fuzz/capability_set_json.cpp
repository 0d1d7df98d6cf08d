// Capability sets from JSON text (object or positional form): any bytes are read or refused without
// a fault, text holding a raw NUL is never read, and a set that is read writes back to a text that
// reads to the same set.
#include "src/adapter/qel/behavior/tag_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parse_strict_json(text, json::DuplicateKeys::Keep);
  if (!tree) return 0;
  if (text.find('\0') != std::string_view::npos) __builtin_trap();
  auto set = behavior::CapabilitySet::deserialize(*tree);
  if (!set) return 0;
  const std::string written = behavior::capability_set_json(*set);
  const auto again = behavior::CapabilitySet::decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(written.data()), written.size()));
  if (!again || !(*again == *set)) __builtin_trap();
  return 0;
}
