/*
 * Decides whether a subject floor revokes an admission, returning false without consulting the
 * floors unless the authority and subject both match.
 */
#include "src/adapter/qel/subnet/admission.hpp"

namespace qel::subnet {

bool admission_revoked_by_subject_floor(const SubnetAdmission& admission, const AuthorityId& authority,
                                        const SubjectKey& subject, const SubnetFloors& floors) {
  if (admission.authority_id != authority || admission.subject != subject) return false;
  return subject_floor_revokes(floors, authority, admission.topology_epoch, subject, admission.requested_subnet,
                               admission.requested_rights, /*generation=*/0, /*force=*/true);
}

}  // namespace qel::subnet
