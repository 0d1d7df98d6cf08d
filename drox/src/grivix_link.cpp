#include "drox/src/grivix_link.hpp"

#include "src/adapter/qel/behavior/grivix/instance_id.hpp"

namespace qel::drox {

GrivixLink assemble_grivix(GrivixRuntimeInputs inputs, const Clock& clock) {
  (void)inputs;
  GrivixLink link;
  link.state = std::make_shared<grivix::PublishedSnapshot>();
  grivix::GrivixStateSnapshot empty;
  empty.instance_id = grivix::draw_instance_id(clock);
  link.state->publish(std::move(empty));
  return link;
}

}  // namespace qel::drox
