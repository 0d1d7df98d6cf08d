#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"

#include <limits>

namespace qel::mesh {

void SensingContext::bump_generation() const {
  if (!generation) return;
  generation->send_if_modified([](uint64_t& value) {
    if (value != std::numeric_limits<uint64_t>::max()) ++value;
    return true;
  });
}

}  // namespace qel::mesh
