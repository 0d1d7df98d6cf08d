#pragma once
// An admission a verifier holds for a requester, and the search for admissions that a risen
// subject floor revokes.
//
// The node keeps one `SubnetAdmission` per requester node id. After a subject floor rises, the
// caller removes, one by one, the admissions `find_revoked_admission` returns until it returns
// nothing. Thread-safety is the caller's: the search only reads the admissions it is given and
// takes the floors' read locks.

#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/credentials.hpp"
#include "src/adapter/qel/subnet/floors.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <utility>

namespace qel::subnet {

struct SubnetAdmission {
  AuthorityId authority_id{};
  SubjectKey subject{};
  Digest credential_set_digest{};
  uint64_t requester_node_id = 0;
  uint64_t session_id = 0;
  uint64_t floor_change_count = 0;  // of the authority when admitted
  uint64_t not_after = 0;           // of the grant
  SubnetId requested_subnet;
  SubnetId credential_subnet;
  uint32_t topology_epoch = 0;
  uint32_t generation = 0;
  uint8_t requested_rights = 0;

  friend bool operator==(const SubnetAdmission&, const SubnetAdmission&) = default;
};

// True when the admission belongs to `authority` and `subject` and a subject floor at its requested
// subnet or above names one of its requested rights (generation ignored: every such admission may
// be revoked).
bool admission_revoked_by_subject_floor(const SubnetAdmission& admission, const AuthorityId& authority,
                                        const SubjectKey& subject, const SubnetFloors& floors);

// The key of the first admission (in the range's order) of that authority and subject that a
// subject floor revokes, or nothing. `admissions` is any range of (key, SubnetAdmission) pairs, such
// as a map from requester node id to admission.
template <std::ranges::input_range Admissions>
  requires requires(std::ranges::range_reference_t<Admissions> entry) {
    { entry.second } -> std::convertible_to<const SubnetAdmission&>;
  }
auto find_revoked_admission(const Admissions& admissions, const AuthorityId& authority, const SubjectKey& subject,
                            const SubnetFloors& floors)
    -> std::optional<std::remove_cvref_t<decltype(std::ranges::begin(admissions)->first)>> {
  for (const auto& entry : admissions) {
    if (admission_revoked_by_subject_floor(entry.second, authority, subject, floors)) return entry.first;
  }
  return std::nullopt;
}

}  // namespace qel::subnet
