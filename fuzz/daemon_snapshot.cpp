// Daemon snapshots: any input parses or is refused without a fault; whatever parses encodes back to
// exactly the input, and its bindings decode or are refused as a ledger of their own.
#include "src/adapter/qel/grivix/daemon_snapshot.hpp"
#include "src/adapter/qel/grivix/subscription_ledger.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::grivix;
  const auto parsed = DaemonSnapshot::parse(std::span<const uint8_t>(data, size));
  if (!parsed) return 0;
  const auto encoded = parsed->encode();
  if (!encoded) __builtin_trap();
  if (encoded->size() != size || !std::equal(encoded->begin(), encoded->end(), data)) __builtin_trap();
  (void)decode_subscription_ledger(parsed->bindings);
  return 0;
}
