// The node-authority directory loader over fuzz-chosen files: "owner-membership.json",
// "owner-audience.key" and "revocation-state.json" (fuzz/support/fuzz_files.hpp), each possibly
// absent, for the fixed node at the fixed time (fuzz/support/authority_fixture.hpp).
//
// A load refuses with a text or yields exactly what the files say: the membership the JSON
// parses to, the audience key's bytes, and a store whose floors do not revoke the certificate.
#include "fuzz/support/authority_fixture.hpp"
#include "fuzz/support/fuzz_files.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel::identity;
  using namespace qel::fuzzing;
  static const ScratchDir dir;
  static const std::array<std::string_view, 3> names = {kOwnerMembershipFile, kOwnerAudienceKeyFile,
                                                        kRevocationStateFile};
  static qel::ManualClock clock(qel::MonoTime{}, qel::WallTime{std::chrono::seconds(kAuthorityNow)});

  dir.clear();
  const FileContents files = split_files({data, size}, names.size());
  dir.write_all(files, names);

  const auto loaded = NodeAuthority::load(dir.path(), authority_node(), clock);
  if (!loaded) {
    if (loaded.error().text().empty()) __builtin_trap();
    return 0;
  }
  const NodeAuthority& authority = **loaded;
  if (!files[0] || !files[1] || !files[2]) __builtin_trap();
  const auto config = parse_node_authority_config(
      std::string_view(reinterpret_cast<const char*>(files[0]->data()), files[0]->size()));
  if (!config || !(*config == authority.config())) __builtin_trap();
  const auto& key = authority.audience_key();
  if (files[1]->size() != kAudienceKeyFileLen || !std::equal(key.material.begin(), key.material.end(), files[1]->begin() + 1) ||
      !std::equal(key.secret.span().begin(), key.secret.span().end(), files[1]->begin() + 65)) {
    __builtin_trap();
  }
  const auto floors = authority.revocation_store()->current_floors();
  const OrgCert& cert = authority.config().owner_cert;
  if (auto it = floors->find(FloorKey{cert.org, cert.subject}); it != floors->end() && it->second > cert.generation) {
    __builtin_trap();
  }
  return 0;
}
