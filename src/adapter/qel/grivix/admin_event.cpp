/*
 * Builds the tag-first encoding of an AdminEvent, decodes it, and makes the signed form, which is
 * a fixed head followed by that same encoding.
 */
#include "src/adapter/qel/grivix/admin_event.hpp"

#include "src/adapter/qel/grivix/command_codec.hpp"
#include "wire/src/labels.hpp"

namespace qel::grivix {

// These asserts tie the signing layout to the label's length: a zero byte, then eight bytes of
// issued_at_ms, then the event.
static_assert(wire::labels::kGrivixAdmin.size() == kAdminSigningZeroOffset);
static_assert(kAdminSigningZeroOffset + 1 == kAdminSigningIssuedAtOffset);
static_assert(kAdminSigningIssuedAtOffset + 8 == kAdminSigningEventOffset);

std::vector<uint8_t> encode_admin_event(const AdminEvent& event) {
  std::vector<uint8_t> out;
  wire::RecordWriter w(out);
  w.put_u8(event.tag());
  put_admin_fields(w, event);
  return out;
}

Result<AdminEvent, CommandRecordError> decode_admin_event(std::span<const uint8_t> bytes) {
  CommandReader r(bytes);
  AdminEvent event;
  uint8_t tag = 0;
  // Each reader step returns false after the first failure, so the chain stops there and the first
  // error is returned.
  if (!r.tag(tag, AdminEvent::kTagCount, "admin event tag") || !r.admin_fields(tag, event) || !r.finish()) {
    return Err{r.error()};
  }
  return event;
}

std::vector<uint8_t> admin_event_signing_bytes(const AdminEvent& event, uint64_t issued_at_ms) {
  std::vector<uint8_t> out = signing_head(wire::labels::kGrivixAdmin, issued_at_ms, kAdminSigningEventOffset);
  wire::RecordWriter w(out);
  w.put_u8(event.tag());
  put_admin_fields(w, event);
  return out;
}

}  // namespace qel::grivix
