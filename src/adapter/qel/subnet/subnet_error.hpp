#pragma once
// The vocabulary of every subnet check: the one-byte rejection reasons and the subnet error.
//
// `SubnetRejectReason` (codes 0 to 23) is what a check of a record, credential or request returns;
// it shows as its bare name ("revoked"). `SubnetError` (codes 0 to 34) extends it: any reason
// under its own code, then the configuration errors of a node's subnet settings (24 to 34); it
// shows as "subnet:" followed by the name ("subnet:revoked"). The codes are part of the wire
// format (admission results carry a reason byte) and never change.

#include "wire/src/error_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qel::subnet {

enum class SubnetRejectReason : uint8_t {
  unknown_authority = 0,
  wrong_subject = 1,
  wrong_authority = 2,
  wrong_topology_epoch = 3,
  scope_not_ancestor = 4,
  invalid_rights = 5,
  expired = 6,
  not_yet_valid = 7,
  lifetime_too_wide = 8,
  revoked = 9,
  issuer_not_authorized = 10,
  issuer_attenuation_broadened = 11,
  right_not_granted = 12,
  wrong_session = 13,
  wrong_verifier = 14,
  wrong_challenge = 15,
  identity_pin_conflict = 16,
  too_many_gateway_contexts = 17,
  mixed_gateway_epochs = 18,
  invalid_signature = 19,
  invalid_format = 20,
  invalid_validity_window = 21,
  clock_skew_too_large = 22,
  state_not_persisted = 23,
};

inline constexpr uint8_t kSubnetRejectReasonCount = 24;

// The bare name ("revoked").
std::string_view reason_name(SubnetRejectReason reason);
// The reason of a wire byte; nothing for 24 and above.
std::optional<SubnetRejectReason> reason_from_code(uint8_t code);

struct SubnetError {
  // Codes 0 to 23 are the rejection reasons, under their own codes (`SubnetRejectReason`; build
  // the error from the reason). The configuration errors of a node's subnet settings follow.
  enum class Kind : uint8_t {
    empty_export_name = 24,
    duplicate_export_name = 25,
    unknown_export_name = 26,
    empty_authority_roots = 27,
    duplicate_authority_root = 28,
    duplicate_authority = 29,
    zero_grant_lifetime = 30,
    invalid_id_hex = 31,
    path_too_deep = 32,
    invalid_path_level = 33,
    invalid_access = 34,
  };
  static_assert(static_cast<uint8_t>(Kind::empty_export_name) == kSubnetRejectReasonCount,
                "the configuration errors follow the rejection reasons");

  Kind kind;

  SubnetError(Kind k) : kind(k) {}  // NOLINT(implicit): errors are built from their kind
  SubnetError(SubnetRejectReason r) : kind(static_cast<Kind>(r)) {}  // NOLINT(implicit): same codes

  uint8_t code() const { return static_cast<uint8_t>(kind); }
  std::string_view name() const;
  // The reason this error stands for; nothing for a configuration error (codes 24 to 34).
  std::optional<SubnetRejectReason> reason() const;
  // "subnet:<name>".
  std::string text() const;

  friend bool operator==(const SubnetError&, const SubnetError&) = default;
};

inline constexpr uint8_t kSubnetErrorCount = static_cast<uint8_t>(SubnetError::Kind::invalid_access) + 1;

}  // namespace qel::subnet

template <>
struct fmt::formatter<qel::subnet::SubnetRejectReason, char> : fmt::formatter<std::string_view, char> {
  template <typename FormatContext>
  auto format(qel::subnet::SubnetRejectReason r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view, char>::format(qel::subnet::reason_name(r), ctx);
  }
};
