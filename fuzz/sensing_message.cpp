// Sensing interest messages (0x0C02) as the inbound dispatcher hands them over: any bytes decode
// or are refused without a fault; a decoded message encodes to bytes that decode to the same
// message, and opening its interest (plain and organisation-scoped) returns a value.
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/behavior/sensing/message.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::sensing;
  const auto m = SensingMessage::decode(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  const auto bytes = m->encode();
  if (!bytes) __builtin_trap();  // a decoded message never grows when written again
  const auto again = SensingMessage::decode(*bytes);
  if (!again || !(*again == *m)) __builtin_trap();
  SensingStats stats;
  const auto opened = open_interest_message(*m, stats);
  if (opened && sensing_interest_key(*opened) != m->interest_key) __builtin_trap();
  (void)check_sensing_scope(*m, stats);
  return 0;
}
