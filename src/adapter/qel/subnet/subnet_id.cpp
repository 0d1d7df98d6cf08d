/*
 * Renders an id as text: bytes 10, 0, 30, 0 give depth 3 and "10.0.30".
 */
#include "src/adapter/qel/subnet/subnet_id.hpp"

namespace qel::subnet {

std::string SubnetId::text() const {
  const unsigned d = depth();
  if (d == 0) return "global";
  std::string out;
  for (unsigned n = 1; n <= d; ++n) {
    if (n > 1) out.push_back('.');
    out += std::to_string(level(n));
  }
  return out;
}

}  // namespace qel::subnet
