// Admin commands: any input decodes or is refused without a fault; whatever decodes encodes back
// to the same bytes, which are also what its signing bytes end with.
#include "src/adapter/qel/grivix/admin_event.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::grivix;
  const std::span<const uint8_t> input(data, size);
  const auto decoded = decode_admin_event(input);
  if (!decoded) {
    if (decoded.error().text().empty()) __builtin_trap();
    return 0;
  }
  const auto encoded = encode_admin_event(*decoded);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) __builtin_trap();
  const auto signing = admin_event_signing_bytes(*decoded, size);
  if (signing.size() != kAdminSigningEventOffset + size) __builtin_trap();
  if (!std::equal(signing.begin() + kAdminSigningEventOffset, signing.end(), data)) __builtin_trap();
  return 0;
}
