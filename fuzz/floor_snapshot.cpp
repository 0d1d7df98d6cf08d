// Floor-store snapshot reader: every input is refused as corrupt or decodes to entries that encode
// back to exactly the input. The input is also read as a snapshot body under a valid trailer, so
// the checks behind the checksum are reached.

#include "src/adapter/qel/subnet/floor_store.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

inline namespace QEL_TEST_LOCAL {

void check(std::span<const uint8_t> bytes) {
  using qel::subnet::SubnetFloorStore;
  const auto decoded = SubnetFloorStore::decode(bytes);
  if (!decoded) {
    if (decoded.error() != qel::subnet::SubnetFloorStoreError::corrupt()) __builtin_trap();
    return;
  }
  if (decoded->size() > qel::subnet::kFloorStoreMaxEntries) __builtin_trap();
  for (const auto& entry : *decoded) {
    if (entry.empty() || entry.size() > qel::subnet::kFloorStoreMaxEntryLen) __builtin_trap();
  }
  const std::vector<uint8_t> encoded = SubnetFloorStore::encode(*decoded);
  if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end())) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  check(input);
  std::vector<uint8_t> sealed(input.begin(), input.end());
  const auto trailer = qel::wire::blake3_derive_key(qel::wire::labels::kFloorStoreSnapshot, input);
  sealed.insert(sealed.end(), trailer.begin(), trailer.end());
  check(sealed);
  return 0;
}
