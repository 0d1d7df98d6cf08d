// The UI loop on a manual clock with a scripted terminal: frames, the 120 ms tick whatever the key
// rate, the status line's life, what is dispatched and how the loop ends.

#include "drox/src/app.hpp"
#include "drox/src/widgets/buffer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using term::Event;
using term::Key;

// Events arrive at given instants; waiting advances the clock to the next event or the timeout.
// Each frame is drawn at the terminal's size and costs `frame_cost` on the clock.
class ScriptedTerminal final : public LoopTerminal {
 public:
  explicit ScriptedTerminal(ManualClock& clock) : clock_(clock) {}

  void at(Nanos when, Event e) { events_.push_back({MonoTime{} + when, e}); }

  Status<ErrorReport> draw(const App& app) override {
    frames.push_back(clock_.now());
    if (ticks.empty() || ticks.back() != app.last_tick()) ticks.push_back(app.last_tick());
    widgets::Buffer buf(widgets::Rect{0, 0, size.cols, size.rows});
    app.render(buf);
    last_status_row = buf.row_text(static_cast<uint16_t>(size.rows - 1));
    statuses.push_back(app.status ? app.status->first : std::string());
    clock_.advance(frame_cost);
    if (clock_.now() > MonoTime{} + end) return Err{ErrorReport{"script over"}};
    return Unit{};
  }

  Result<std::optional<Event>, ErrorReport> wait(Nanos timeout) override {
    const MonoTime deadline = clock_.now() + timeout;
    if (!events_.empty() && events_.front().first <= deadline) {
      if (events_.front().first > clock_.now()) clock_.set_now(events_.front().first);
      Event e = events_.front().second;
      events_.pop_front();
      if (e.kind == Event::Kind::Resize) size = e.size;
      return std::optional<Event>(e);
    }
    clock_.set_now(deadline);
    return std::optional<Event>();
  }

  std::vector<MonoTime> frames;
  std::vector<MonoTime> ticks;  // each tick's instant, as the frames after it saw it
  std::vector<std::string> statuses;
  std::string last_status_row;
  term::Size size{100, 30};
  Nanos frame_cost = 0ns;
  Nanos end = 10s;

 private:
  ManualClock& clock_;
  std::deque<std::pair<MonoTime, Event>> events_;
};

struct LoopFixture {
  ManualClock clock{MonoTime{}, WallTime{}};
  std::shared_ptr<grivix::PublishedSnapshot> state = std::make_shared<grivix::PublishedSnapshot>();
  AppParts parts;
  ScriptedTerminal terminal{clock};
  LoopFixture() {
    parts.state = state;
    parts.local_node_id = 0x40951007a62c43a5;
    parts.proc_root = "/nonexistent-proc";
  }
};

std::vector<Nanos> intervals(const std::vector<MonoTime>& at) {
  std::vector<Nanos> out;
  for (size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
  return out;
}

TEST(UiLoop, WithoutInputAFrameAndATickEvery120Ms) {
  LoopFixture f;
  f.terminal.end = 1200ms;
  App app(f.parts, f.clock.now());
  grivix::GrivixStateSnapshot s;
  s.nodes[9] = grivix::NodeView{};
  f.state->publish(s);
  EXPECT_FALSE(app.run(f.terminal, f.clock));
  ASSERT_GE(f.terminal.ticks.size(), 10u);
  for (Nanos d : intervals(f.terminal.ticks)) EXPECT_EQ(d, 120ms);
  for (Nanos d : intervals(f.terminal.frames)) EXPECT_EQ(d, 120ms);
  // The first tick took a fresh state copy.
  EXPECT_EQ(app.state().nodes.size(), 1u);
}

TEST(UiLoop, KeysAt500PerSecondEachGetAFrameAndTicksStay120MsApart) {
  LoopFixture f;
  f.terminal.end = 2s;
  f.terminal.frame_cost = 500us;
  for (int i = 0; i < 900; ++i) f.terminal.at(std::chrono::milliseconds(2 * i + 1), Event::key_press(Key::character('x')));
  App app(f.parts, f.clock.now());
  EXPECT_FALSE(app.run(f.terminal, f.clock));
  EXPECT_GE(f.terminal.frames.size(), 900u);  // a frame after every key
  const auto ticks = intervals(f.terminal.ticks);
  ASSERT_GE(ticks.size(), 10u);
  for (Nanos d : ticks) {
    EXPECT_GE(d, 120ms);
    EXPECT_LE(d, 120ms + 2 * f.terminal.frame_cost + 2ms);  // 120 ms plus about one frame and key
  }
}

TEST(UiLoop, TheNewestStatusShowsUntilTheFirstTickAtWhichItIsThreeSecondsOld) {
  LoopFixture f;
  f.terminal.end = 3500ms;
  App app(f.parts, f.clock.now());
  f.parts.status->send("first");
  f.parts.status->send("second");
  f.parts.status->send("cordon failed");
  EXPECT_FALSE(app.run(f.terminal, f.clock));
  // Drained at the first tick (120 ms); kept through the tick at 3000 ms (2880 ms old), cleared at
  // 3120 ms (3000 ms old).
  for (size_t i = 0; i < f.terminal.frames.size(); ++i) {
    const MonoTime t = f.terminal.frames[i];
    const std::string expected = t >= MonoTime{} + 120ms && t < MonoTime{} + 3120ms ? "cordon failed" : "";
    EXPECT_EQ(f.terminal.statuses[i], expected) << (t - MonoTime{}).count();
  }
}

TEST(UiLoop, RepeatAndReleaseAreIgnoredQQuitsWithoutAnotherFrame) {
  LoopFixture f;
  Key release = Key::character('q');
  release.kind = term::KeyKind::Release;
  Key repeat = Key::character('3');
  repeat.kind = term::KeyKind::Repeat;
  f.terminal.at(10ms, Event::key_press(release));
  f.terminal.at(20ms, Event::key_press(repeat));
  f.terminal.at(30ms, Event::key_press(Key::character('2')));
  f.terminal.at(40ms, Event::key_press(Key::character('q')));
  App app(f.parts, f.clock.now());
  EXPECT_TRUE(app.run(f.terminal, f.clock));
  EXPECT_TRUE(app.quit);
  EXPECT_EQ(app.tab, Tab::Nodes);
  // A first frame, one after each of the three keys that did not quit, none after q.
  ASSERT_EQ(f.terminal.frames.size(), 4u);
  EXPECT_EQ(f.terminal.frames.back(), MonoTime{} + 30ms);
}

TEST(UiLoop, AResizeRedrawsAtTheNewSizeWithoutADispatch) {
  LoopFixture f;
  f.terminal.end = 100ms;
  f.terminal.at(50ms, Event::resized(term::Size{40, 12}));
  App app(f.parts, f.clock.now());
  EXPECT_FALSE(app.run(f.terminal, f.clock));
  // Frames at the start, right after the resize, and at the tick.
  ASSERT_EQ(f.terminal.frames.size(), 3u);
  EXPECT_EQ(f.terminal.frames[1], MonoTime{} + 50ms);
  EXPECT_EQ(f.terminal.frames[2], MonoTime{} + 120ms);
  EXPECT_EQ(f.terminal.size.cols, 40);
  EXPECT_TRUE(f.terminal.last_status_row.starts_with("◂▸ tab")) << f.terminal.last_status_row;
  EXPECT_EQ(app.tab, Tab::QelMap);
}

TEST(UiLoop, ADrawErrorEndsTheLoopWithItsText) {
  LoopFixture f;
  f.terminal.end = 0ns;
  f.terminal.frame_cost = 1ms;
  App app(f.parts, f.clock.now());
  auto ended = app.run(f.terminal, f.clock);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "script over");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
