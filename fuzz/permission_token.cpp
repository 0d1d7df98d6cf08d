// Permission tokens and chains: a 169-byte token always decodes and encodes back to the same
// bytes; chain parsing refuses anything but a count of 1 to 8 followed by exactly that many
// tokens; verification of whatever parses never faults.
#include "src/adapter/qel/channel/permission_token.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::channel;
  const std::span<const uint8_t> input(data, size);
  if (const auto token = PermissionToken::decode(input)) {
    const auto encoded = token->encode();
    if (!std::equal(encoded.begin(), encoded.end(), data)) __builtin_trap();
  } else if (size == kPermissionTokenLen) {
    __builtin_trap();
  }
  const auto chain = parse_token_chain(input);
  if (!chain.ok()) return 0;
  if (encode_token_chain(*chain) != std::vector<uint8_t>(data, data + size)) __builtin_trap();
  static qel::ManualClock clock;
  clock.set_wall(qel::WallTime{} + std::chrono::seconds(1'700'000'000));
  const PublicKey trusted[] = {chain->front().issuer};
  TokenChainCheck check;
  check.scope = chain->front().scope;
  check.expected_subject = chain->back().subject;
  check.trusted_issuers = trusted;
  check.skew_secs = 60;
  (void)verify_token_chain(*chain, check, clock);
  return 0;
}
