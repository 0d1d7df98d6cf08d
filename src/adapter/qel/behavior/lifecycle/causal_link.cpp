/*
 * Reads and writes a link's four u64 fields through the causal_link_field descriptors, so the byte
 * offsets are defined only there.
 */
#include "src/adapter/qel/behavior/lifecycle/causal_link.hpp"

namespace qel::lifecycle {

CausalLink CausalLink::load(const uint8_t* at) {
  namespace f = causal_link_field;
  return CausalLink{f::origin_hash.load(at), f::horizon.load(at), f::sequence.load(at), f::parent.load(at)};
}

void CausalLink::store(uint8_t* at) const {
  namespace f = causal_link_field;
  f::origin_hash.store(at, origin_hash);
  f::horizon.store(at, horizon);
  f::sequence.store(at, sequence);
  f::parent.store(at, parent);
}

}  // namespace qel::lifecycle
