// ICE actions: any input decodes or is refused without a fault; whatever decodes encodes back to
// the same bytes, and its committed admin command carries the same fields under tag + 9.
#include "src/adapter/qel/grivix/ice.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::grivix;
  const std::span<const uint8_t> input(data, size);
  const auto decoded = decode_ice_action(input);
  if (!decoded) {
    if (decoded.error().text().empty()) __builtin_trap();
    return 0;
  }
  const auto encoded = encode_ice_action(*decoded);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) __builtin_trap();
  const auto admin = encode_admin_event(decoded->to_admin_event());
  if (admin.size() != size || admin[0] != data[0] + AdminEvent::kFirstIceTag) __builtin_trap();
  if (!std::equal(admin.begin() + 1, admin.end(), data + 1)) __builtin_trap();
  const auto signing = ice_proposal_signing_bytes(*decoded, size, BlastRadiusHash{});
  if (signing.size() != kIceSigningActionOffset + size) __builtin_trap();
  return 0;
}
