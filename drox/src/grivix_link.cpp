/*
 * Assembles the console's in-process Grivix runtime on the current asynchronous runtime and
 * returns what the console keeps. That is the published state, a client built from the runtime's
 * handles, a daemon registry whose observer forwards events to the runtime's source channel, and
 * the runtime itself.
 */
#include "drox/src/grivix_link.hpp"

#include "src/adapter/qel/drox_client/event_sink.hpp"
#include "src/adapter/qel/grivix/instance_id.hpp"
#include "src/adapter/qel/grivix/runtime.hpp"
#include "src/runtime/runtime.hpp"

namespace qel::drox {

GrivixLink assemble_grivix(GrivixRuntimeInputs inputs, const Clock& clock) {
  grivix::GrivixRuntimeOptions options;
  options.loop_config = std::move(inputs.loop_config);
  options.executor_config = std::move(inputs.executor_config);
  // A fresh instance id is drawn from the given clock each time the runtime is assembled.
  options.instance_id = grivix::draw_instance_id(clock);
  options.policy = std::move(inputs.policy);
  auto rt = std::make_shared<grivix::GrivixRuntime>(
      grivix::start_grivix_runtime(runtime::Runtime::current(), std::move(options)));

  GrivixLink link;
  link.state = rt->handles.published;
  link.client = std::make_shared<const DroxClient>(
      DroxClient::Parts::for_runtime(rt->handles, std::move(inputs.operator_key), std::move(inputs.node)), clock);
  link.daemons = std::make_shared<grivix::DaemonRegistry>(clock);
  link.daemons->set_observer(std::make_shared<DroxEventSink>(rt->handles.source));
  // Moved in last, after its handles have been read; held keeps the runtime alive as long as the
  // link.
  link.held = std::move(rt);
  return link;
}

}  // namespace qel::drox
