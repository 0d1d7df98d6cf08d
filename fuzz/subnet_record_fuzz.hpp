#pragma once
// Shared body of the subnet record fuzz targets: the input follows a fixed type byte, so each
// target explores one record kind. A record must either be refused with a reason or decode to
// fields that encode back to exactly the input; floor records are then applied to a shared floor
// state under a fixed authority (the signature check refuses them, exercising every step before).

#include "src/adapter/qel/subnet/auth_message.hpp"
#include "src/adapter/qel/subnet/floors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qel::subnet::fuzzing {

inline void fuzz_subnet_record(uint8_t type, const uint8_t* data, std::size_t size) {
  std::vector<uint8_t> input;
  input.reserve(size + 1);
  input.push_back(type);
  input.insert(input.end(), data, data + size);

  const auto decoded = decode_subnet_auth_message(input);
  if (!decoded) {
    const auto reason = decoded.error();
    if (reason != SubnetRejectReason::invalid_format && reason != SubnetRejectReason::invalid_validity_window &&
        reason != SubnetRejectReason::invalid_rights) {
      __builtin_trap();
    }
    return;
  }
  if (encode_subnet_auth_message(*decoded) != input) __builtin_trap();
  (void)subnet_record_signature_valid(*decoded);

  static SubnetFloors floors;
  SubnetAuthority authority;
  authority.authority_id = subnet_record_header(*decoded).authority_id;
  authority.roots.push_back(subnet_record_header(*decoded).signer);
  authority.max_grant_lifetime_secs = 1;
  const std::vector<SubnetAuthority> authorities{authority};
  (void)replay_floor_record(input, authorities, floors);
}

}  // namespace qel::subnet::fuzzing
