/*
 * Maps one-byte codes to names and back, using a single table of 35 names indexed by code. Reasons
 * use the first 24 entries and subnet errors use all of them, so the table's order has to match
 * both enums.
 */
#include "src/adapter/qel/subnet/subnet_error.hpp"

#include <array>

namespace qel::subnet {
namespace {

// Entry n is the name of code n, so a new code needs its name inserted at the same position.
constexpr std::array<std::string_view, kSubnetErrorCount> kNames = {
    "unknown_authority",
    "wrong_subject",
    "wrong_authority",
    "wrong_topology_epoch",
    "scope_not_ancestor",
    "invalid_rights",
    "expired",
    "not_yet_valid",
    "lifetime_too_wide",
    "revoked",
    "issuer_not_authorized",
    "issuer_attenuation_broadened",
    "right_not_granted",
    "wrong_session",
    "wrong_verifier",
    "wrong_challenge",
    "identity_pin_conflict",
    "too_many_gateway_contexts",
    "mixed_gateway_epochs",
    "invalid_signature",
    "invalid_format",
    "invalid_validity_window",
    "clock_skew_too_large",
    "state_not_persisted",
    "empty_export_name",
    "duplicate_export_name",
    "unknown_export_name",
    "empty_authority_roots",
    "duplicate_authority_root",
    "duplicate_authority",
    "zero_grant_lifetime",
    "invalid_id_hex",
    "path_too_deep",
    "invalid_path_level",
    "invalid_access",
};

}  // namespace

std::string_view reason_name(SubnetRejectReason reason) {
  const auto code = static_cast<uint8_t>(reason);
  // A byte of 24 or more, which only a cast can produce, gives "unknown_reason" rather than the
  // name of a configuration error.
  return code < kSubnetRejectReasonCount ? kNames[code] : std::string_view("unknown_reason");
}

std::optional<SubnetRejectReason> reason_from_code(uint8_t code) {
  // The range is checked before casting, so a wire byte never becomes a value outside the 24
  // reasons.
  if (code >= kSubnetRejectReasonCount) return std::nullopt;
  return static_cast<SubnetRejectReason>(code);
}

std::string_view SubnetError::name() const {
  const uint8_t c = code();
  return c < kSubnetErrorCount ? kNames[c] : std::string_view("unknown_error");
}

std::optional<SubnetRejectReason> SubnetError::reason() const { return reason_from_code(code()); }

std::string SubnetError::text() const { return "subnet:" + std::string(name()); }

}  // namespace qel::subnet
