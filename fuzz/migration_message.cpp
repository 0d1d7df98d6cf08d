// Migration messages: any input decodes or is refused without a fault; whatever decodes encodes
// back to the bytes it was read from (the bytes after a complete message are ignored).
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qel::lifecycle::MigrationMessage;
  const auto decoded = MigrationMessage::decode(std::span<const uint8_t>(data, size));
  if (!decoded) {
    if (decoded.error().text().empty()) __builtin_trap();
    return 0;
  }
  const auto encoded = decoded->encode();
  if (!encoded) __builtin_trap();
  if (encoded->size() > size || !std::equal(encoded->begin(), encoded->end(), data)) __builtin_trap();
  const auto again = MigrationMessage::decode(*encoded);
  if (!again || !(*again == *decoded)) __builtin_trap();
  return 0;
}
