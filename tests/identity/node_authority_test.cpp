/*
 * Tests for loading a node's authority directory, which holds an owner-membership JSON file, a
 * 97-byte owner audience key and a revocation state file. The `NodeAuthorityLoad` fixture fixes a
 * manual clock at `kNow`. Its `provision` writes all three files for node 2, owned by org 1, and
 * its `load` calls `NodeAuthority::load` on that directory. Each test then changes one file, mode
 * or config value and checks either the loaded values or the exact refusal text from `refusal`.
 * The last tests check that `owner_cert_for_emission` yields the owner certificate only while its
 * time window, skew, store health and revocation floor all allow it.
 */
#include "src/adapter/qel/identity/node_authority.hpp"

#include "src/adapter/qel/identity/path_registry.hpp"
#include "tests/support/fs_helpers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/hex.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qel::identity {
inline namespace QEL_TEST_LOCAL {

using test::TempDir;
using test::write_bytes;
using test::write_file;

// Expected refusal texts contain an em dash, so they are built by concatenating this constant.
const std::string kEmDash = "\u2014";
// The fixed wall-clock second that the fixture clock reports and that every certificate window is
// built around.
constexpr uint64_t kNow = 1'800'000'000;

using ::qel::testing::key_of;
// `fill` picks a test key. Node 2 is the node under test, and node 3 stands for some other node.
EntityId node_of(uint8_t fill) { return EntityId(key_of(fill).public_key()); }

// Signed by key 1, so the issuing org is key 1's public key. The window runs from `kNow - 3600` to
// `not_after`. The default generation 4 sits just below the floor of 5 written by the floor tests.
OrgCert owner_cert(uint8_t subject = 2, uint32_t generation = 4, uint64_t not_after = kNow + 3600) {
  OrgCert c;
  c.subject = node_of(subject);
  c.not_before = kNow - 3600;
  c.not_after = not_after;
  c.generation = generation;
  c.sign(key_of(1));
  return c;
}

// Byte i holds i, so the tests can check which file offsets land in which key field. Byte 0 is
// then overwritten with the format version, and 2 is the accepted version.
std::vector<uint8_t> audience_key_file(std::size_t len = 97, uint8_t version = 2) {
  std::vector<uint8_t> bytes(len);
  for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(i);
  if (len > 0) bytes[0] = version;
  return bytes;
}

class NodeAuthorityLoad : public ::testing::Test {
 protected:
  // Only wall time matters for certificate checks, so the monotonic part starts at its default.
  NodeAuthorityLoad() : clock_(MonoTime{}, WallTime{std::chrono::seconds(kNow)}) {}

  std::string dir() const { return tmp_ / "authority"; }
  std::string file(const char* name) const { return dir() + "/" + name; }

  // A complete directory for node 2, owned by org 1.
  void provision(const NodeAuthorityConfig& config) {
    // The directory is created only if absent, so calling `provision` again keeps whatever mode a
    // test has set on it.
    if (!test::exists(dir())) test::make_dir(dir(), 0700);
    write_file(file(kOwnerMembershipFile), serialize_node_authority_config(config));
    // Written with owner-only mode because a group- or other-readable key file is refused.
    write_bytes(file(kOwnerAudienceKeyFile), audience_key_file(), 0600);
    // An explicit empty floor list, because a missing revocation file is refused rather than
    // treated as empty.
    write_file(file(kRevocationStateFile), R"({"version":1,"floors":[]})");
  }
  // Config fields in order: version 1, owner org key 1, a certificate for node 2, and zero
  // verification skew.
  void provision() { provision(NodeAuthorityConfig{1, key_of(1).public_key(), owner_cert(), 0}); }

  Result<std::shared_ptr<const NodeAuthority>, NodeAuthorityError> load() {
    return NodeAuthority::load(dir(), node_of(2), clock_);
  }

  // Turns a result into comparable text, with "<loaded>" marking an unexpected success.
  std::string refusal() {
    auto r = load();
    if (r.ok()) return "<loaded>";
    return r.error().text();
  }

  TempDir tmp_;
  ManualClock clock_;
};

TEST_F(NodeAuthorityLoad, LoadsACompleteDirectory) {
  provision();
  // The doubled slash and trailing "./" must be normalised, since `directory()` is compared with
  // the plain `dir()` below.
  auto loaded = NodeAuthority::load(tmp_.path() + "//authority/./", node_of(2), clock_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const NodeAuthority& a = **loaded;
  EXPECT_EQ(a.directory(), dir());
  EXPECT_EQ(a.config().owner_org, key_of(1).public_key());
  EXPECT_EQ(a.config().owner_cert, owner_cert());
  EXPECT_EQ(a.config().verification_skew_secs, 0u);
  const auto key_bytes = audience_key_file();
  // Key material is read from offset 1, right after the version byte, and the secret from offset
  // 65. With the file's 97 bytes, that makes 1 + 64 + 32.
  EXPECT_TRUE(std::equal(a.audience_key().material.begin(), a.audience_key().material.end(), key_bytes.begin() + 1));
  EXPECT_TRUE(std::equal(a.audience_key().secret.span().begin(), a.audience_key().secret.span().end(),
                         key_bytes.begin() + 65));
  EXPECT_EQ(test::mode_of(dir()), 0700u);

  auto again = load();
  ASSERT_TRUE(again.ok());
  // Both loads of the same directory hand back the same revocation store pointer, so a floor
  // change seen by one is seen by both.
  EXPECT_EQ((*again)->revocation_store(), a.revocation_store()) << "loading twice opens the same store core";
}

TEST_F(NodeAuthorityLoad, AcceptsTheArrayFormWithoutTheOptionalSkew) {
  provision();
  const OrgCert cert = owner_cert();
  // The membership file also accepts a positional array of version, org and certificate, and the
  // omitted skew defaults to zero.
  write_file(file(kOwnerMembershipFile), fmt::format(R"([1, "{}", "{}"])", wire::hex_encode(cert.org),
                                                     wire::hex_encode(cert.encode())));
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ((*loaded)->config().verification_skew_secs, 0u);
}

TEST_F(NodeAuthorityLoad, RefusesMissingFilesNamingTheProvisioningCommand) {
  // The first call runs before `provision`, so the directory does not exist yet. `load` creates it
  // with mode 0700, and then the membership file is reported missing.
  EXPECT_EQ(refusal(), "authority file missing: " + file(kOwnerMembershipFile) + "; run `qel node adopt` to provision");
  EXPECT_EQ(test::mode_of(dir()), 0700u) << "a missing directory is created";

  provision();
  ASSERT_EQ(::unlink(file(kOwnerAudienceKeyFile).c_str()), 0);
  EXPECT_EQ(refusal(), "authority file missing: " + file(kOwnerAudienceKeyFile) + "; run `qel node adopt` to provision");

  provision();
  ASSERT_EQ(::unlink(file(kRevocationStateFile).c_str()), 0);
  auto r = load();
  ASSERT_FALSE(r.ok());
  // A missing revocation file fails with a separate error kind from the other missing files.
  EXPECT_EQ(r.error().kind, NodeAuthorityError::Kind::RevocationStore);
  EXPECT_EQ(r.error().text(), "revocation state file missing at " + file(kRevocationStateFile) +
                                  "; refusing to start with implicitly empty floors " + kEmDash +
                                  " run `qel node adopt` to provision");
}

TEST_F(NodeAuthorityLoad, RefusesBadMembershipFiles) {
  provision();
  const OrgCert cert = owner_cert();
  const std::string org = wire::hex_encode(cert.org), cert_hex = wire::hex_encode(cert.encode());
  const std::string path = file(kOwnerMembershipFile);
  struct Case {
    std::string content;
    std::string text;
  };
  // Expected texts are matched as substrings, so some cases give only a fragment. The line and
  // column positions come from the JSON parser.
  const Case cases[] = {
      {fmt::format(R"({{"version":2,"owner_org":"{}","owner_cert":"{}"}})", org, cert_hex),
       "authority file " + path + " has unsupported version 2"},
      {fmt::format("{{\"version\":1,\n\"owner_org\":\"{}\",\n\"owner_cert\":\"{}\",\n\"extra\":true}}", org, cert_hex),
       "authority file corrupt: " + path +
           " (unknown field `extra`, expected one of `version`, `owner_org`, `owner_cert`, `verification_skew_secs` "
           "at line 4 column 7)"},
      {fmt::format(R"({{"version":1,"owner_org":"{}","owner_cert":"{}"}})", org.substr(0, 62), cert_hex),
       "authority file corrupt: " + path + " (org_id must be 32 bytes at line 1 column 89)"},
      {fmt::format(R"({{"version":1,"owner_org":"{}","owner_cert":"{}00"}})", org, cert_hex),
       "authority file corrupt: " + path + " (invalid wire format at line 1 column 421)"},
      {fmt::format(R"({{"version":1,"owner_org":"{}"}})", org),
       "authority file corrupt: " + path + " (missing field `owner_cert` at line 1 column 92)"},
      {fmt::format(R"({{"version":1,"owner_org":"{}","owner_cert":"{}","version":1}})", org, cert_hex),
       "authority file corrupt: " + path + " (duplicate field `version` at line 1 column 429)"},
      {fmt::format(R"({{"version":1,"owner_org":"{}","owner_cert":"{}"}}{{}})", org, cert_hex),
       "syntax error"},
      {fmt::format(R"({{"version":true,"owner_org":"{}","owner_cert":"{}"}})", org, cert_hex),
       "(invalid type: boolean `true`, expected u32 at line 1 column 15)"},
      {R"(7)", "invalid type: integer `7`, expected struct NodeAuthorityConfig"},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    const std::string text = refusal();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }

  // Even a symlink to a readable regular file is refused.
  const std::string target = tmp_ / "elsewhere.json";
  write_file(target, "{}");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(refusal(), "authority I/O at " + path + ": refusing symlink: authority files must be regular files");
}

TEST_F(NodeAuthorityLoad, RefusesBadAudienceKeyFiles) {
  provision();
  const std::string path = file(kOwnerAudienceKeyFile);
  // The key length must be exactly 97 bytes, so both 96 and 98 are refused with the count that was
  // found.
  write_bytes(path, audience_key_file(96));
  EXPECT_EQ(refusal(), "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 96)");
  write_bytes(path, audience_key_file(98));
  EXPECT_EQ(refusal(), "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 98)");
  // The version byte is checked only once the length is right.
  write_bytes(path, audience_key_file(97, 1));
  EXPECT_EQ(refusal(), "authority file owner-audience.key has unsupported version 1");

  // Mode 0640 is refused even though the contents are valid.
  write_bytes(path, audience_key_file(), 0640);
  auto r = load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), NodeAuthorityError::permissive_mode(path, 0640));
  EXPECT_EQ(r.error().text(), "owner audience key " + path + " has permissive mode 0o640 (group/other readable); "
                              "tighten to 0600 " + kEmDash +
                              " refusing to treat a possibly-disclosed audience key as installed");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // After chmod to 0600 the same file loads, which shows the loader never changed the mode itself.
  EXPECT_TRUE(load().ok()) << "the file's mode is reported, never changed";

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A FIFO is refused as a non-regular file.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(refusal(), "authority I/O at " + path + ": refusing non-regular file: authority files must be regular files");
}

// A file larger than its format allows is refused unread, naming the file and the limit.
TEST_F(NodeAuthorityLoad, RefusesOversizedFilesWithTheSizeError) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::string text;
  };
  const Case cases[] = {
      {kOwnerMembershipFile, kOwnerMembershipMaxBytes,
       "authority I/O at " + file(kOwnerMembershipFile) + ": file larger than 65536 bytes, the most its format allows"},
      {kRevocationStateFile, kRevocationStateMaxBytes,
       "revocation state I/O at " + file(kRevocationStateFile) +
           ": file larger than 16777216 bytes, the most its format allows"},
  };
  for (const Case& c : cases) {
    provision();
    // The limits behind the messages are 65536 bytes for membership and 16777216 for revocation
    // state. The file is grown one byte past its limit.
    ASSERT_EQ(::truncate(file(c.name).c_str(), static_cast<off_t>(c.limit) + 1), 0);  // sparse: nothing is written
    EXPECT_EQ(refusal(), c.text) << c.name;
    // The file is emptied before the next iteration, whose `provision` rewrites all three files.
    ASSERT_EQ(::truncate(file(c.name).c_str(), 0), 0);
  }
}

TEST_F(NodeAuthorityLoad, RefusesAnUntrustedDirectory) {
  provision();
  ASSERT_EQ(::chmod(dir().c_str(), 0775), 0);
  EXPECT_EQ(refusal(), "authority directory " + dir() + " is not a trusted local boundary: group/other-writable "
                       "(mode 0775); it must be a directory owned by the current user and not group/other-writable "
                       "(owner-only 0700) " + kEmDash + " refusing to provision or open authority state inside it");
  EXPECT_EQ(test::mode_of(dir()), 0775u);

  write_file(tmp_ / "plain", "x");
  // A path component that is a regular file gives the OS "Not a directory" error, wrapped as
  // authority I/O.
  auto r = NodeAuthority::load(tmp_ / "plain/authority", node_of(2), clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "authority I/O at " + (tmp_ / "plain/authority") + ": authority directory: Not a directory (os error 20)");
}

TEST_F(NodeAuthorityLoad, RefusesACertificateThatDoesNotHoldForThisNodeNow) {
  // The certificate's subject must be this node, and the message shows both short hex ids.
  provision(NodeAuthorityConfig{1, key_of(1).public_key(), owner_cert(3), 0});
  EXPECT_EQ(refusal(), "owner certificate names " + node_of(3).short_hex() + ", but this node is " +
                           node_of(2).short_hex());

  // When `not_after` equals the current second, the certificate counts as expired with zero skew.
  // One second of skew makes it valid again.
  provision(NodeAuthorityConfig{1, key_of(1).public_key(), owner_cert(2, 4, kNow), 0});
  EXPECT_EQ(refusal(), "owner certificate invalid: certificate expired");
  provision(NodeAuthorityConfig{1, key_of(1).public_key(), owner_cert(2, 4, kNow), 1});
  EXPECT_TRUE(load().ok()) << "one second of skew keeps it valid";
  // A skew of 301 seconds is refused even though the certificate itself is within its window.
  provision(NodeAuthorityConfig{1, key_of(1).public_key(), owner_cert(), 301});
  EXPECT_EQ(refusal(), "owner certificate invalid: clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS");

  // The declared owner org is all sevens, which does not match the certificate's issuer, key 1.
  OrgId other{};
  other.fill(7);
  provision(NodeAuthorityConfig{1, other, owner_cert(), 0});
  EXPECT_EQ(refusal(), "owner-membership.json declares org " + wire::hex_encode(other) +
                           " but its certificate was issued by " + wire::hex_encode(key_of(1).public_key()));

  provision();
  // A floor of 5 for org 1 and node 2 is above the certificate's generation 4.
  write_file(file(kRevocationStateFile),
             fmt::format(R"({{"version":1,"floors":[{{"org":"{}","member":"{}","floor":5}}]}})",
                         wire::hex_encode(key_of(1).public_key()), wire::hex_encode(node_of(2).bytes())));
  EXPECT_EQ(refusal(), "owner certificate generation 4 is below the persisted revocation floor 5");
}

TEST(OwnerCertEmission, ErrorsBecomeTheNodesStartError) {
  // Success passes through as-is. An error becomes a Fatal adapter error whose message is prefixed
  // with "owner-cert emission: ".
  EXPECT_TRUE(owner_cert_emission_error(Unit{}).ok());
  const auto e = owner_cert_emission_error(NodeAuthorityError::emission_without_authority());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, adapter::AdapterError::Kind::Fatal);
  EXPECT_EQ(e.error().message,
            "owner-cert emission: owner-cert emission requires an installed node authority; run `qel node adopt` and "
            "configure the authority directory first");
}

TEST_F(NodeAuthorityLoad, EmitsTheOwnerCertificateOnlyWhileItHolds) {
  provision();
  auto loaded = load();
  ASSERT_TRUE(loaded.ok());
  const NodeAuthority& a = **loaded;
  const auto& store = a.revocation_store();
  // A null store is accepted in place of the loaded one.
  EXPECT_EQ(owner_cert_for_emission(true, a, store, kNow), owner_cert());
  EXPECT_EQ(owner_cert_for_emission(true, a, nullptr, kNow), owner_cert());
  EXPECT_FALSE(owner_cert_for_emission(false, a, store, kNow));
  // `kNow + 3600` is the certificate's `not_after` and `kNow - 3601` is one second before
  // `not_before`, so both fall outside the window.
  EXPECT_FALSE(owner_cert_for_emission(true, a, store, kNow + 3600));
  EXPECT_FALSE(owner_cert_for_emission(true, a, store, kNow - 3601));

  NodeAuthorityConfig loose = a.config();
  loose.verification_skew_secs = 301;
  // This authority is built directly, skipping `load`'s checks, to show that emission rechecks the
  // skew limit on its own.
  const NodeAuthority too_loose(a.directory(), loose, a.audience_key(), store);
  EXPECT_FALSE(owner_cert_for_emission(true, too_loose, store, kNow));

  // Poisoning the path registry entry for the store's path stops emission, and clearing it
  // restores emission.
  path_registry_poison(StoreKey::identity(0, 99), store->path());
  EXPECT_FALSE(owner_cert_for_emission(true, a, store, kNow)) << "a poisoned store stops emission";
  path_registry_clear(StoreKey::identity(0, 99), store->path(), store->state_mutex());
  EXPECT_TRUE(owner_cert_for_emission(true, a, store, kNow));

  // The store is reopened on the same file, and the authority loaded earlier then refuses
  // emission. This shows the new floor reaches it through the shared store.
  write_file(file(kRevocationStateFile),
             fmt::format(R"({{"version":1,"floors":[{{"org":"{}","member":"{}","floor":5}}]}})",
                         wire::hex_encode(key_of(1).public_key()), wire::hex_encode(node_of(2).bytes())));
  ASSERT_TRUE(RevocationStore::open(file(kRevocationStateFile)).ok());
  EXPECT_FALSE(owner_cert_for_emission(true, a, store, kNow)) << "a raised floor stops emission";
}

}  // namespace
}  // namespace qel::identity
