// A daemon hosted in the console's own process, seen the way the operator sees it: registered in
// the registry the console's runtime hands out, carried by the event sink into the runtime's loop,
// published, copied by the App's tick and drawn in DAEMONS, GROUPS and its page.

#include "drox/src/app.hpp"
#include "drox/src/runtime.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "src/adapter/qel/grivix/daemon_host.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/runtime_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using term::Key;
using term::KeyCode;

class NamedProcess final : public grivix::DaemonProcess {
 public:
  explicit NamedProcess(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  Result<std::optional<wire::SharedBytes>, grivix::DaemonError> snapshot() override {
    return std::optional<wire::SharedBytes>{};
  }
  Status<grivix::DaemonError> restore(wire::SharedBytes) override { return Unit{}; }

 private:
  std::string name_;
};

struct HostedDaemonFixture : test::ConsoleRun {
  // Moves the clock a loop tick at a time until the published state satisfies `done`.
  bool publish_until(const std::function<bool(const grivix::GrivixStateSnapshot&)>& done) {
    const auto tick = grivix_settings(console.local_node_id).tick_interval.to_nanos();
    return test::wait_until([&] {
      m.clock.advance(tick);
      return done(*console.grivix.state->load());
    });
  }
};

using test::frame_text;

TEST(HostedDaemon, ARegisteredDaemonShowsInDaemonsGroupsAndItsPageThenStopsWhenUnregistered) {
  HostedDaemonFixture f;
  ASSERT_NE(f.console.grivix.daemons, nullptr);
  const auto key = identity::EntityKeypair::generate();
  ASSERT_TRUE(f.console.grivix.daemons->register_host(std::make_shared<grivix::DaemonHost>(
      grivix::DaemonHost::Fields{key, std::make_unique<NamedProcess>("ledger")})));
  const uint64_t origin = key.origin_hash();
  // The daemon's health, raised through the same binding.
  grivix::DaemonLifecycleEvent health;
  health.kind = grivix::DaemonEventKind::Health;
  health.origin = origin;
  health.name = "ledger";
  health.health = "healthy";
  f.console.grivix.daemons->emit(health);

  ASSERT_TRUE(f.publish_until([&](const grivix::GrivixStateSnapshot& s) {
    auto it = s.daemons.find(grivix::DaemonKey{"ledger", origin});
    return it != s.daemons.end() && it->second.health.has_value();
  }));

  App app = f.app();
  app.tick(f.m.clock.now());
  const std::string id = fmt::format("0x{:x}", origin).substr(0, 10);  // the DAEMON column's width

  app.on_key(Key::character('3'));
  std::string daemons = frame_text(app);
  EXPECT_NE(daemons.find("DAEMONS    1 live · 1 groups"), std::string::npos) << daemons;
  for (const std::string& text : {id, std::string("ledger"), std::string("Running"), std::string("Healthy"),
                                  fmt::format("0x{:x}", f.console.local_node_id)}) {
    EXPECT_NE(daemons.find(text), std::string::npos) << text << "\n" << daemons;
  }

  app.on_key(Key::character('4'));
  const std::string groups = frame_text(app);
  EXPECT_EQ(groups.find("no daemon selected"), std::string::npos) << groups;
  // The tree's standalone group and its one member, and the host card naming the console's own node.
  for (const std::string& text : {std::string("STANDALONE · ledger"), tabs::short_hex_id(origin) + "   solo",
                                  fmt::format("0x{:x}.local", f.console.local_node_id)}) {
    EXPECT_NE(groups.find(text), std::string::npos) << text << "\n" << groups;
  }

  app.on_key(Key::character('3'));
  app.on_key(Key::named(KeyCode::Enter));
  const std::string page = frame_text(app);
  EXPECT_NE(page.find("DAEMON    " + tabs::short_hex_id(origin) + "    · ledger"), std::string::npos) << page;
  EXPECT_NE(page.find("kind       ledger"), std::string::npos) << page;
  EXPECT_NE(page.find("Running · age"), std::string::npos) << page;
  EXPECT_NE(page.find("health     Healthy"), std::string::npos) << page;

  // Unregistering reaches the runtime the same way: the row stays, stopped.
  ASSERT_TRUE(f.console.grivix.daemons->unregister(origin));
  ASSERT_TRUE(f.publish_until([&](const grivix::GrivixStateSnapshot& s) {
    auto it = s.daemons.find(grivix::DaemonKey{"ledger", origin});
    return it != s.daemons.end() && it->second.status == grivix::kDaemonDown;
  }));
  app.on_key(Key::named(KeyCode::Esc));
  app.tick(f.m.clock.now());
  app.on_key(Key::character('3'));
  daemons = frame_text(app);
  EXPECT_NE(daemons.find("Stopped"), std::string::npos) << daemons;
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
