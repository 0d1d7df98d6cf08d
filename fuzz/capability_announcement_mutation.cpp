// Mutations of one valid signed announcement (with an owner certificate, addresses, lists and
// escaped texts). The input is a script of edits applied to its JSON text, three bytes each: an
// operation (overwrite, insert, delete, flip letter case), a position and a byte
// (fuzz/support/capability_fixture.hpp). Whatever comes out is read or refused without a fault,
// and whatever still verifies carries exactly the signed content of the original: no edit of a
// signed member gets through.
#include "fuzz/support/capability_fixture.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::behavior;
using fuzzing::kCapabilityNow;

struct Original {
  CapabilityAnnouncement record;
  std::string json;
  std::string transcript;
};

const Original& original() {
  static const Original o = [] {
    const CapabilityAnnouncement a = fuzzing::full_announcement();
    if (a.verify_signature() != SignatureCheck::Verified) __builtin_trap();
    if (!a.verified_owner(true, nullptr, kCapabilityNow)) __builtin_trap();
    return Original{a, a.to_json(), a.signed_payload()};
  }();
  return o;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Original& o = original();
  std::string text = o.json;
  fuzzing::apply_text_edits(text, std::span<const uint8_t>(data, size));
  const auto a = CapabilityAnnouncement::from_json(text);
  if (!a) return 0;
  if (CapabilityAnnouncement::from_json(a->to_json()) != a) __builtin_trap();
  if (a->verify_signature() == SignatureCheck::Verified) {
    if (a->signed_payload() != o.transcript) __builtin_trap();
    if (a->verified_owner(true, nullptr, kCapabilityNow) != o.record.verified_owner(true, nullptr, kCapabilityNow)) {
      __builtin_trap();
    }
  }
  return 0;
}
