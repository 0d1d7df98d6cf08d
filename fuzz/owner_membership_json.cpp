// Owner membership reader: any bytes parse or are refused without a fault; what parses serialises
// to a text that parses to the same record.
#include "src/adapter/qel/identity/node_authority_config.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::identity;
  const auto parsed = parse_node_authority_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const auto again = parse_node_authority_config(serialize_node_authority_config(*parsed));
  if (!again || !(*again == *parsed)) __builtin_trap();
  return 0;
}
