// Credential sets, in two modes chosen by the first byte.
//
// Even: the rest is a wire form. It is refused with a decoder reason or decodes to a set that
// encodes back to exactly those bytes; a decoded set then goes through the whole verification
// against an authority whose root is its own issuer key, with floors present.
//
// Odd: the rest chooses floor records and the fields of a credential set, which the test
// authority's keys sign (fuzz/support/subnet_fixture.hpp), so the signature checks pass and the
// window, delegation, lifetime and floor checks behind them see fuzz-chosen values. The signed set
// goes through its wire form, as a verifier receives it, and must survive it unchanged; an
// accepted set must admit what it carries and lie on or above every subnet floor that applies.

#include "fuzz/support/subnet_fixture.hpp"
#include "src/adapter/qel/subnet/credentials.hpp"
#include "src/adapter/qel/subnet/floors.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel::subnet;

void check_wire_form(std::span<const uint8_t> input) {
  const auto decoded = decode_subnet_admission_message(input);
  if (!decoded) {
    const auto reason = decoded.error();
    if (reason != SubnetRejectReason::invalid_format && reason != SubnetRejectReason::invalid_validity_window &&
        reason != SubnetRejectReason::invalid_rights) {
      __builtin_trap();
    }
    return;
  }
  const std::vector<uint8_t> encoded = encode_subnet_admission_message(*decoded);
  if (encoded.size() != input.size() || !std::equal(encoded.begin(), encoded.end(), input.begin())) __builtin_trap();
  (void)credential_set_digest(*decoded);

  static SubnetFloors floors;
  const SubnetGrant& grant = decoded->grant;
  SubnetAuthority authority;
  authority.authority_id = grant.authority_id;
  authority.roots.push_back(decoded->issuer_grant ? grant.authority_id : grant.issuer);
  authority.max_grant_lifetime_secs = 86'400;
  (void)verify_credential_set(*decoded, grant.subject, authority, grant.topology_epoch, floors, grant.not_before);
}

void check_signed(std::span<const uint8_t> input) {
  using namespace qel::fuzzing;
  FuzzInput in(input);
  SubnetFloors floors;
  (void)apply_floors(in, floors);
  const CredentialSet set = signed_credential_set(in);
  const uint64_t ahead = in.le<uint32_t>();
  const uint64_t now = kT0 + ahead - in.le<uint16_t>();

  // What a verifier sees is what decodes from the wire: a set the decoder refuses (a rights mask or
  // window it cannot carry) goes no further.
  const auto encoded = encode_subnet_admission_message(set);
  const auto decoded = decode_subnet_admission_message(encoded);
  if (!decoded) return;
  if (!(*decoded == set)) __builtin_trap();

  const auto verified = verify_credential_set(*decoded, requester_subject(), test_authority(), kEpoch, floors, now);
  if (!verified) return;
  const AdmittedCredential& c = *verified;
  if (c.subject != requester_subject() || c.authority_id != authority_id() || c.subnet != set.grant.subnet ||
      c.generation != set.grant.generation || c.credential_set_digest != credential_set_digest(set)) {
    __builtin_trap();
  }
  if (subnet_floor_at(floors, authority_id(), kEpoch, set.grant.subnet) > set.grant.generation) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_wire_form(rest);
  } else {
    check_signed(rest);
  }
  return 0;
}
