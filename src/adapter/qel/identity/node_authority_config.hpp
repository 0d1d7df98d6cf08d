#pragma once
// The owner membership of a node ("owner-membership.json"): which organisation owns the node, with
// that organisation's certificate for it, and the clock-skew allowance for checking it.

#include "src/adapter/qel/identity/org_cert.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::identity {

inline constexpr uint32_t kNodeAuthorityConfigVersion = 1;

struct NodeAuthorityConfig {
  uint32_t version = 0;
  OrgId owner_org{};
  OrgCert owner_cert;
  uint64_t verification_skew_secs = 0;  // absent in the file means 0

  friend bool operator==(const NodeAuthorityConfig&, const NodeAuthorityConfig&) = default;
};

// Reads the JSON strictly (object or array form, no unknown or repeated keys, only whitespace after
// the value). The error is the reader's detail with " at line {} column {}" when it has a position:
// "org_id must be 32 bytes" for an owner_org of another length, "invalid wire format" for an
// owner_cert that is not 156 bytes. The version is not checked here.
Result<NodeAuthorityConfig, std::string> parse_node_authority_config(std::string_view text);

// The JSON text of a config, keys in field order (for tests and provisioning).
std::string serialize_node_authority_config(const NodeAuthorityConfig& config);

}  // namespace qel::identity
