#pragma once
// Shared body of the subnet record fuzz targets: the record's type byte is fixed per target, so
// each explores one record kind. The input's first byte is a mode, the rest the record without its
// type byte.
//
// A record must either be refused with a reason or decode to fields that encode back to exactly
// its bytes; floor records are then applied to a shared floor state under an authority whose root
// is the record's own signer (the signature check refuses nearly all of them, exercising every
// step before).
//
// Mode bit 0 re-signs a record that decodes with the test authority's root
// (fuzz/support/subnet_fixture.hpp), and bit 1 also names the test authority in it, so the checks
// behind the signature run on fuzz-chosen fields: a re-signed floor record of the test authority
// is accepted and stored as it is into a fresh floor table.

#include "fuzz/support/subnet_fixture.hpp"
#include "src/adapter/qel/subnet/auth_message.hpp"
#include "src/adapter/qel/subnet/floors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qel::subnet::fuzzing {

inline void check_resigned(SubnetAuthMessage message, bool test_authority_named) {
  using namespace qel::fuzzing;
  std::visit(
      [&](auto& r) {
        if (test_authority_named) r.authority_id = authority_id();
        r.signer = root_key().public_key();
      },
      message);
  std::visit([&](auto& r) { r.signature = root_key().sign(subnet_record_signed_message(message)); }, message);
  if (!subnet_record_signature_valid(message)) __builtin_trap();
  const std::vector<uint8_t> wire_form = encode_subnet_auth_message(message);
  const auto decoded = decode_subnet_auth_message(wire_form);
  if (!decoded || !(*decoded == message)) __builtin_trap();

  SubnetFloors floors;
  const std::vector<SubnetAuthority> authorities{test_authority()};
  const auto replayed = replay_floor_record(wire_form, authorities, floors);
  if (!test_authority_named) return;
  if (const auto* f = std::get_if<SubnetFloorRecord>(&message)) {
    if (!replayed) __builtin_trap();
    const auto stored = stored_subnet_floor(floors, f->authority_id, f->topology_epoch, f->subnet);
    if (!stored || stored->sequence != f->sequence || stored->floor != f->floor) __builtin_trap();
    if (subnet_floor_at(floors, f->authority_id, f->topology_epoch, f->subnet) != f->floor) __builtin_trap();
  } else if (const auto* s = std::get_if<SubjectFloorRecord>(&message)) {
    if (!replayed) __builtin_trap();
    const auto stored = stored_subject_floor(floors, s->authority_id, s->topology_epoch, s->subnet, s->subject);
    if (!stored || stored->sequence != s->sequence) __builtin_trap();
  } else if (replayed) {
    __builtin_trap();  // only floor records replay
  }
}

inline void fuzz_subnet_record(uint8_t type, const uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const uint8_t mode = data[0];
  std::vector<uint8_t> input;
  input.reserve(size);
  input.push_back(type);
  input.insert(input.end(), data + 1, data + size);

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
  if (mode & 1) {
    check_resigned(*decoded, (mode & 2) != 0);
    return;
  }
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
