// The route header parser: anything parsed encodes back to the same 18 bytes, except the route
// flags, of which only the low 4 bits are kept.

#include "wire/src/route.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel::wire;
  auto header = RouteHeader::parse({data, size});
  if (!header) return 0;
  if (size < kRouteHeaderLen) __builtin_trap();
  const auto bytes = header->encode();
  for (std::size_t i = 0; i < kRouteHeaderLen; ++i) {
    const uint8_t expected = i == 4 ? (data[i] & 0x0F) : data[i];
    if (bytes[i] != expected) __builtin_trap();
  }
  return 0;
}
