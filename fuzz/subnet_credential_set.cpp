// Credential-set decoder: every input is refused with a decoder reason or decodes to a set that
// encodes back to exactly the input; a decoded set then goes through the whole verification
// against an authority whose root is its own issuer key, with floors present.

#include "src/adapter/qel/subnet/credentials.hpp"
#include "src/adapter/qel/subnet/floors.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel::subnet;
  const std::span<const uint8_t> input(data, size);
  const auto decoded = decode_subnet_admission_message(input);
  if (!decoded) {
    const auto reason = decoded.error();
    if (reason != SubnetRejectReason::invalid_format && reason != SubnetRejectReason::invalid_validity_window &&
        reason != SubnetRejectReason::invalid_rights) {
      __builtin_trap();
    }
    return 0;
  }
  const std::vector<uint8_t> encoded = encode_subnet_admission_message(*decoded);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) __builtin_trap();
  (void)credential_set_digest(*decoded);

  static SubnetFloors floors;
  const SubnetGrant& grant = decoded->grant;
  SubnetAuthority authority;
  authority.authority_id = grant.authority_id;
  authority.roots.push_back(decoded->issuer_grant ? grant.authority_id : grant.issuer);
  authority.max_grant_lifetime_secs = 86'400;
  (void)verify_credential_set(*decoded, grant.subject, authority, grant.topology_epoch, floors, grant.not_before);
  return 0;
}
