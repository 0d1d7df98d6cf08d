/*
 * Starts the console runtime on a runtime under a manual clock, builds Apps over it, and renders
 * an App into text.
 */
#include "tests/support/console_run.hpp"

#include "drox/src/process.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

namespace qel::test {

ConsoleRun::ConsoleRun() {
  auto psk = drox::draw_mesh_psk();
  // EXPECT records the failure and lets construction continue.
  EXPECT_TRUE(psk);
  auto started = m.rt.block_on(drox::start_console_runtime(*psk, *drox::parse_bind_address(drox::kBindAddress)));
  EXPECT_TRUE(started) << started.error().message;
  console = std::move(*started);
}

ConsoleRun::~ConsoleRun() {
  // Guarded because a start that failed may leave no node.
  if (console.node) console.node->shutdown();
}

drox::App ConsoleRun::app() const {
  drox::AppParts parts = drox::console_app_parts(console);
  parts.proc_root = "/nonexistent-proc";
  // The App starts at the manual clock's time, so it sees only the time the test advances.
  return drox::App(std::move(parts), m.clock.now());
}

std::string frame_text(const drox::App& app, uint16_t width, uint16_t height) {
  drox::widgets::Buffer buf(drox::widgets::Rect{0, 0, width, height});
  app.render(buf);
  return buffer_text(buf);
}

}  // namespace qel::test
