// Subscription ledgers: any input decodes or is refused without a fault; a ledger that decodes
// from bytes encodes back to exactly those bytes, and every name in it is a valid channel name.
#include "src/adapter/qel/grivix/subscription_ledger.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::grivix;
  const auto decoded = decode_subscription_ledger(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  if (size == 0) {
    if (!decoded->empty()) __builtin_trap();
    return 0;
  }
  for (const SubscriptionEntry& e : *decoded) {
    if (!qel::wire::is_valid_channel_name(e.channel.view())) __builtin_trap();
  }
  const auto encoded = encode_subscription_ledger(*decoded);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) __builtin_trap();
  return 0;
}
