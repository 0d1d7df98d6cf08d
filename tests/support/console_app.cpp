/*
 * Builds the fixed Grivix snapshot that the console tests read, and an AppParts that serves it
 * under the console's own node id.
 */
#include "tests/support/console_app.hpp"

#include <utility>

namespace qel::test {

grivix::DaemonView console_daemon(std::string name, uint64_t host) {
  grivix::DaemonView d;
  d.name = std::move(name);
  d.host = host;
  return d;
}

grivix::GrivixStateSnapshot console_state() {
  grivix::GrivixStateSnapshot s;
  grivix::NodeView alpha;
  alpha.report = grivix::NodeReport{};
  // Only node 0x20 gets a report with caps. Node 0x10 stays a bare NodeView.
  alpha.report->caps = {"host:alpha", std::string(drox::kStorageTag)};
  s.nodes[0x20] = alpha;
  s.nodes[0x10] = grivix::NodeView{};
  s.daemons.emplace(grivix::DaemonKey{"web#replica", 7}, console_daemon("web#replica", 0x20));
  s.daemons.emplace(grivix::DaemonKey{"web#replica", 3}, console_daemon("web#replica", 0x10));
  s.daemons.emplace(grivix::DaemonKey{"solo", 9}, console_daemon("solo", 0x20));
  // Chain 5 is held by 0x10 and 0x20. Chain 6 has no holders and a target of 2.
  s.chains[5] = grivix::ChainView{std::nullopt, {0x10, 0x20}, std::nullopt};
  s.chains[6] = grivix::ChainView{std::nullopt, {}, uint32_t{2}};
  grivix::MigrationRow m;
  m.daemon_origin = 7;
  s.migrations = grivix::SharedRows<grivix::MigrationRow>({m});
  return s;
}

ConsoleApp::ConsoleApp() {
  state->publish(console_state());
  parts.state = state;
  parts.local_node_id = kConsoleNode;
  // A proc root that does not exist leaves this host's figures unreadable.
  parts.proc_root = "/nonexistent-proc";
}

}  // namespace qel::test
