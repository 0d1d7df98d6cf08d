#pragma once
// The application state and its UI loop, in their first form: one frame showing the console's
// own node and the runtime's published state, refreshed on every 120 ms tick, and q (or Ctrl+C)
// to quit.
//
// `run` draws a frame, waits for input for what is left of the tick, takes the state copy on
// each tick, redraws after a key, a resize or a tick, and returns when the operator quits (no
// frame is drawn after the quit key) or with the error that ended the input or the drawing. It
// runs on the main thread and owns the terminal objects it is given while it runs.

#include "drox/src/error_report.hpp"
#include "drox/src/in_flight.hpp"
#include "drox/src/rings.hpp"
#include "drox/src/streams.hpp"
#include "drox/src/term/input.hpp"
#include "drox/src/term/key.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/screen.hpp"
#include "src/adapter/qel/behavior/grivix/state_snapshot.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qel::drox {

inline constexpr Nanos kTick = std::chrono::milliseconds(120);

struct AppParts {
  std::shared_ptr<grivix::PublishedSnapshot> state;
  uint64_t local_node_id = 0;
  std::string cluster = "local";
  std::shared_ptr<InFlightCommands> in_flight;
  Rings rings;
  std::shared_ptr<StreamCounters> log_counters = std::make_shared<StreamCounters>();
};

class App {
 public:
  App(AppParts parts, MonoTime now);

  // The whole frame into `buf` (its area is the terminal).
  void render(widgets::Buffer& buf) const;
  // One key; true when it quits.
  bool on_key(const term::Key& key);
  // The tick: a fresh copy of the published state.
  void tick(MonoTime now);

  Status<ErrorReport> run(widgets::Screen& screen, term::Input& input, const Clock& clock);

  const grivix::GrivixStateSnapshot& state() const { return state_; }
  MonoTime last_tick() const { return last_tick_; }

 private:
  AppParts parts_;
  grivix::GrivixStateSnapshot state_;
  MonoTime last_tick_;
};

// "0x" and the id in lowercase hexadecimal.
std::string node_id_text(uint64_t id);

}  // namespace qel::drox
