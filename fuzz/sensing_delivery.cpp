// Sensing deliveries (0x0C03) as the inbound dispatcher hands them over: any bytes decode or are
// refused without a fault; a decoded delivery encodes to bytes that decode to the same delivery
// with the same attestation digest, and its summary and signature check return values.
#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/behavior/sensing/message.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::sensing;
  const auto d = SensingDelivery::decode(std::span<const uint8_t>(data, size));
  if (!d) return 0;
  const auto bytes = sensing_record_encode(*d);
  if (!bytes) __builtin_trap();  // a decoded delivery never grows when written again
  const auto again = SensingDelivery::decode(*bytes);
  if (!again || !(*again == *d)) __builtin_trap();
  if (sensing_attestation_message(*again) != sensing_attestation_message(*d)) __builtin_trap();
  if (!summarize_delivery(SensingKey{.name = d->name, .interest_key = d->interest_key, .node = d->node}, *d)) {
    __builtin_trap();
  }
  qel::identity::IdentityBindingTable bindings;
  if (verify_sensing_attestation(bindings, *d)) __builtin_trap();  // nothing is bound
  return 0;
}
