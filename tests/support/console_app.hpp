#pragma once
// A console App over a small fixed state, for the key-layer and staging tests.

#include "drox/src/app.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qel::test {

inline constexpr uint64_t kConsoleNode = 0x40951007a62c43a5;  // the console's own node

grivix::DaemonView console_daemon(std::string name, uint64_t host);

// Nodes 0x10 and 0x20 ("alpha", a storage node); daemons "solo" 9 on 0x20, "web#replica" 3 on
// 0x10 and 7 on 0x20; chain 5 held by 0x10 and 0x20, chain 6 by nobody (target 2); one migration
// of daemon 7.
grivix::GrivixStateSnapshot console_state();

// The parts of an App over `console_state`, without a runtime and with no readable /proc.
struct ConsoleApp {
  std::shared_ptr<grivix::PublishedSnapshot> state = std::make_shared<grivix::PublishedSnapshot>();
  drox::AppParts parts;
  ConsoleApp();
  drox::App app() const { return drox::App(parts, MonoTime{}); }
};

}  // namespace qel::test
