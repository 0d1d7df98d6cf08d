/*
 * Checks that reject reasons and subnet errors match one to one between numeric code, bare name
 * and formatted text, and that authority lists are validated and searched as expected. Reasons
 * take a leading run of the error codes, so one name table serves both: errors print a name after
 * a "subnet:" prefix, reasons print it bare. The authority tests fix the order in which the
 * validation rules fire, so moving a check in validate_subnet_authorities will show up here.
 */
#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/subnet_error.hpp"

#include "wire/src/error_text.hpp"

#include <gtest/gtest.h>

namespace qel::subnet {
inline namespace QEL_TEST_LOCAL {

// Every byte holds the same value, so distinct fill values give distinct ids and keys without
// spelling out 32 bytes.
std::array<uint8_t, 32> bytes32(uint8_t fill) {
  std::array<uint8_t, 32> a{};
  a.fill(fill);
  return a;
}

// The fields are filled by position as roots, id, lifetime, so this follows the member order of
// the aggregate; the default lifetime is nonzero, so an authority passes the zero-lifetime rule
// unless a test passes 0.
SubnetAuthority authority_of(const AuthorityId& id, std::vector<RootKey> roots, uint64_t max_lifetime = 2'592'000) {
  return SubnetAuthority{std::move(roots), id, max_lifetime};
}

// Indexed by code: entry n must be the name of error code n, so a new kind needs its name appended
// in code order.
constexpr const char* kAllNames[] = {
    "unknown_authority",     "wrong_subject",          "wrong_authority",
    "wrong_topology_epoch",  "scope_not_ancestor",     "invalid_rights",
    "expired",               "not_yet_valid",          "lifetime_too_wide",
    "revoked",               "issuer_not_authorized",  "issuer_attenuation_broadened",
    "right_not_granted",     "wrong_session",          "wrong_verifier",
    "wrong_challenge",       "identity_pin_conflict",  "too_many_gateway_contexts",
    "mixed_gateway_epochs",  "invalid_signature",      "invalid_format",
    "invalid_validity_window", "clock_skew_too_large", "state_not_persisted",
    "empty_export_name",     "duplicate_export_name",  "unknown_export_name",
    "empty_authority_roots", "duplicate_authority_root", "duplicate_authority",
    "zero_grant_lifetime",   "invalid_id_hex",         "path_too_deep",
    "invalid_path_level",    "invalid_access",
};
// Breaks the build when the table and the error enumeration differ in length.
static_assert(std::size(kAllNames) == kSubnetErrorCount);

TEST(SubnetReasons, EveryReasonShowsItsBareNameUnderItsCode) {
  // Turns each reason code into a reason and back to its integer, then checks its name both
  // directly and through the fmt formatter.
  for (uint8_t code = 0; code < kSubnetRejectReasonCount; ++code) {
    const auto reason = reason_from_code(code);
    ASSERT_TRUE(reason.has_value()) << int(code);
    EXPECT_EQ(static_cast<uint8_t>(*reason), code);
    EXPECT_EQ(reason_name(*reason), kAllNames[code]);
    EXPECT_EQ(fmt::format("{}", *reason), kAllNames[code]);
  }
  // Codes past the last reason, here 24 and the top byte value, must give no reason at all rather
  // than a wrapped or default one.
  EXPECT_FALSE(reason_from_code(24).has_value());
  EXPECT_FALSE(reason_from_code(0xFF).has_value());
  EXPECT_EQ(fmt::format("{}", SubnetRejectReason::revoked), "revoked");
}

TEST(SubnetReasons, EveryErrorShowsSubnetPrefixAndName) {
  for (uint8_t code = 0; code < kSubnetErrorCount; ++code) {
    const SubnetError e(static_cast<SubnetError::Kind>(code));
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.text(), std::string("subnet:") + kAllNames[code]);
    EXPECT_EQ(fmt::format("{}", e), e.text());
    // The reasons and the first 24 errors share codes and names.
    EXPECT_EQ(e.reason().has_value(), code < kSubnetRejectReasonCount);
    // Building an error from the reason must give an equal error, so both enumerations must keep
    // the same numbering for the codes they share.
    if (code < kSubnetRejectReasonCount) {
      EXPECT_EQ(SubnetError(*e.reason()), e);
    }
  }
  EXPECT_EQ(SubnetError(SubnetRejectReason::revoked).text(), "subnet:revoked");
  EXPECT_EQ(SubnetError(SubnetError::Kind::invalid_access).text(), "subnet:invalid_access");
  // invalid_access is the last name in the table, so its code is the error count minus one.
  EXPECT_EQ(SubnetError(SubnetError::Kind::invalid_access).code(), 34);
}

TEST(SubnetAuthorities, ValidListPasses) {
  const std::vector<SubnetAuthority> list{authority_of(bytes32(1), {bytes32(0x10), bytes32(0x11)}, 86'400),
                                          authority_of(bytes32(2), {bytes32(0x10)}, 1)};
  // An empty list is accepted, and a lifetime of 1 is enough to pass.
  EXPECT_TRUE(validate_subnet_authorities(list).ok());
  EXPECT_TRUE(validate_subnet_authorities({}).ok());
}

TEST(SubnetAuthorities, FirstFailureInListAndRuleOrder) {
  using K = SubnetError::Kind;
  const SubnetAuthority good = authority_of(bytes32(1), {bytes32(0x10)});
  struct Case {
    const char* name;
    std::vector<SubnetAuthority> list;
    K want;
  };
  // Each case has exactly one first failure; together they fix which rule is checked before which,
  // both inside one authority and across the list.
  const Case cases[] = {
      // The duplicate id is reported before any root check of the second authority.
      {"duplicate id before roots", {good, authority_of(bytes32(1), {}, 0)}, K::duplicate_authority},
      {"no roots", {authority_of(bytes32(2), {}, 0)}, K::empty_authority_roots},
      {"repeated root before lifetime", {authority_of(bytes32(2), {bytes32(5), bytes32(6), bytes32(5)}, 0)},
       K::duplicate_authority_root},
      {"zero lifetime", {good, authority_of(bytes32(2), {bytes32(5)}, 0)}, K::zero_grant_lifetime},
      {"first failing authority decides",
       {authority_of(bytes32(2), {bytes32(5)}, 0), authority_of(bytes32(3), {}, 1)},
       K::zero_grant_lifetime},
  };
  for (const Case& c : cases) {
    const auto r = validate_subnet_authorities(c.list);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name;
  }
  // The error text uses the same subnet: prefix as the name table checks above.
  EXPECT_EQ(validate_subnet_authorities(cases[0].list).error().text(), "subnet:duplicate_authority");
}

TEST(SubnetAuthorities, FindAuthorityTakesTheFirstWithTheId) {
  const std::vector<SubnetAuthority> list{authority_of(bytes32(1), {bytes32(0x10)}),
                                          authority_of(bytes32(2), {bytes32(0x20)})};
  // find_authority returns the address of the matching element in the list that was passed in, and
  // nullptr when no authority has the id.
  EXPECT_EQ(find_authority(list, bytes32(2)), &list[1]);
  EXPECT_EQ(find_authority(list, bytes32(3)), nullptr);
  // has_root looks only at this authority's own root list.
  EXPECT_TRUE(list[0].has_root(bytes32(0x10)));
  EXPECT_FALSE(list[0].has_root(bytes32(0x20)));
}

}  // namespace
}  // namespace qel::subnet
