// Blast radii: any input decodes or is refused without a fault; whatever decodes encodes back to
// the same bytes, so its hash is the hash of the input.
#include "src/adapter/qel/grivix/blast_radius.hpp"

#include "wire/src/crypto/blake3.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::grivix;
  const std::span<const uint8_t> input(data, size);
  const auto decoded = decode_blast_radius(input);
  if (!decoded) {
    if (decoded.error().text().empty()) __builtin_trap();
    return 0;
  }
  const auto encoded = blast_radius_record(*decoded);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) __builtin_trap();
  if (encode_blast_radius(*decoded) != qel::wire::blake3(input)) __builtin_trap();
  return 0;
}
