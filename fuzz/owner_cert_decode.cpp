// Owner certificate decoder: only 156 bytes decode, they encode back to themselves, and checking
// any decoded certificate returns a verdict without a fault.
#include "src/adapter/qel/identity/org_cert.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::identity;
  const auto decoded = OrgCert::decode(std::span<const uint8_t>(data, size));
  if (decoded.ok() != (size == kOrgCertLen)) __builtin_trap();
  if (!decoded) return 0;
  const auto encoded = decoded->encode();
  if (std::memcmp(encoded.data(), data, size) != 0) __builtin_trap();
  (void)verify_org_cert(*decoded);
  (void)check_cert_window(*decoded, data[0], 1'800'000'000);
  return 0;
}
