// Capability announcements as they arrive on the mesh: any bytes are read or refused without a
// fault, and text holding a raw NUL is never read; an announcement that is read writes back to a
// text that reads to the same record, and writing is stable (the writer is canonical). Owner
// certificates are checked at the fixture's time, at which the seeds' certificates are valid.
#include "fuzz/support/capability_fixture.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::behavior;
  const auto a = CapabilityAnnouncement::from_json(std::span<const uint8_t>(data, size));
  if (!a) return 0;
  if (std::memchr(data, 0, size) != nullptr) __builtin_trap();
  const std::string written = a->to_json();
  const auto again = CapabilityAnnouncement::from_json(written);
  if (!again || !(*again == *a) || again->to_json() != written) __builtin_trap();
  (void)a->verify_signature();
  (void)a->verified_owner(true, nullptr, qel::fuzzing::kCapabilityNow);
  return 0;
}
