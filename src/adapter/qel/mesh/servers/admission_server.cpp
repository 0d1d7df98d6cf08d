#include "src/adapter/qel/mesh/servers/admission_server.hpp"


#include <variant>

namespace qel::mesh {
namespace {

bool is_request(std::span<const uint8_t> event) {
  return !event.empty() && (event[0] == 1 || event[0] == 3 || event[0] == 5);
}

}  // namespace

}  // namespace qel::mesh
