// The subnet floor store's open over an enrollment directory holding fuzz-chosen
// "enrollment.lock" and "enrollment.snapshot" files (fuzz/support/fuzz_files.hpp; the directory
// is left for open to create when both are absent).
//
// An open refuses with a text or yields exactly the entries the snapshot decodes to, which replay
// into floors without a fault. An opened store then takes one more signed floor record, and
// opening the directory again yields the old entries followed by it.
#include "fuzz/support/fuzz_files.hpp"
#include "fuzz/support/quiet_file_env.hpp"
#include "fuzz/support/subnet_fixture.hpp"
#include "src/adapter/qel/subnet/floor_store.hpp"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel::subnet;
  using namespace qel::fuzzing;
  static const ScratchDir scratch;
  static QuietFileEnv env;
  static const std::array<std::string_view, 2> names = {kEnrollmentLockName, kEnrollmentSnapshotName};
  static const std::vector<uint8_t> extra = encode_subnet_auth_message(
      qel::subnet::testing::subnet_floor(authority_id(), kEpoch, SubnetId::from_levels(10), 9, 5, root_key()));

  scratch.clear();
  const std::string dir = scratch / "enrollment";
  const FileContents files = split_files({data, size}, names.size());
  if (files[0] || files[1]) {
    if (::mkdir(dir.c_str(), 0700) != 0) __builtin_trap();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (files[i]) scratch.write("enrollment/" + std::string(names[i]), *files[i]);
    }
  }

  auto opened = SubnetFloorStore::open(dir, env);
  if (!opened) {
    if (opened.error().text().empty()) __builtin_trap();
    return 0;
  }
  if (files[1]) {
    const auto decoded = SubnetFloorStore::decode(*files[1]);
    if (!decoded || *decoded != opened->entries) __builtin_trap();
  } else if (!opened->entries.empty()) {
    __builtin_trap();
  }
  SubnetFloors floors;
  const std::array<SubnetAuthority, 1> authorities = {test_authority()};
  (void)replay_floor_store(opened->entries, authorities, floors);

  FloorStoreEntries expected = opened->entries;
  if (!opened->store->append(extra)) return 0;  // a full store refuses
  expected.push_back(extra);
  opened->store.reset();
  const auto reopened = SubnetFloorStore::open(dir, env);
  if (!reopened || reopened->entries != expected) __builtin_trap();
  return 0;
}
