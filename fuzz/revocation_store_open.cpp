// The revocation store's open over a fuzz-chosen "revocation-state.json" (absent when the input is
// "#ABSENT#", fuzz/support/fuzz_files.hpp): refused with a text, or opened with exactly the
// file's non-zero floors, the larger one where a pair repeats; opening again joins the same core
// and changes nothing.
#include "fuzz/support/fuzz_files.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel::identity;
  using namespace qel::fuzzing;
  static const ScratchDir dir;
  static const std::array<std::string_view, 1> names = {kRevocationStateFile};

  dir.clear();
  const FileContents files = split_files({data, size}, names.size());
  dir.write_all(files, names);

  const std::string path = dir / kRevocationStateFile;
  const auto opened = RevocationStore::open(path);
  if (!opened) {
    if (opened.error().text().empty()) __builtin_trap();
    return 0;
  }
  if (!files[0]) __builtin_trap();
  const auto parsed =
      parse_persisted_state_file(std::string_view(reinterpret_cast<const char*>(files[0]->data()), files[0]->size()));
  if (!parsed) __builtin_trap();
  FloorMap expected;
  for (const auto& f : parsed->floors) {
    if (f.floor == 0) continue;
    auto& floor = expected[FloorKey{f.org, f.member}];
    floor = std::max(floor, f.floor);
  }
  if (*(*opened)->current_floors() != expected) __builtin_trap();

  const auto again = RevocationStore::open(path);
  if (!again || *again != *opened || *(*again)->current_floors() != expected) __builtin_trap();
  return 0;
}
