// The UI loop on a manual clock with a scripted terminal: frames, the 120 ms tick whatever the key
// rate, the status line's life, what is dispatched and how the loop ends; and with the terminal's
// own input wait reading a pipe, what a paste does.

#include "drox/src/app.hpp"
#include "drox/src/term/input.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "wire/src/unique_fd.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The loop reading its keys through the console's own input wait from a pipe (frames are not
// drawn). The pipe's end quits the loop; a loop still running after 10 s of real time ends with
// an error. `after_paste`, when set, is typed once the first Paste event came, and the pipe is
// then closed.
class PipeTerminal final : public LoopTerminal {
 public:
  PipeTerminal(Clock& clock, Nanos paste_bound) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    read_ = UniqueFd(fds[0]);
    write_ = UniqueFd(fds[1]);
    input_.emplace(read_.get(), clock, nullptr, 10ms, paste_bound);
    input_->end_is_event(true);
  }

  void type(std::string_view bytes) { ASSERT_EQ(::write(write_.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void close_input() { write_.reset(); }

  Status<ErrorReport> draw(const App&) override { return Unit{}; }
  Result<std::optional<Event>, ErrorReport> wait(Nanos timeout) override {
    if (std::chrono::steady_clock::now() > give_up_) return Err{ErrorReport{"the loop did not end within 10 s"}};
    auto e = input_->wait(timeout);
    if (!e) return Err{ErrorReport{e.error().text()}};
    if (*e) {
      kinds.push_back((*e)->kind);
      if ((*e)->kind == Event::Kind::Paste && after_paste) {
        type(*after_paste);
        after_paste.reset();
        close_input();
      }
    }
    return std::move(*e);
  }

  std::vector<Event::Kind> kinds;  // of every event read
  std::optional<std::string> after_paste;

 private:
  UniqueFd read_;
  UniqueFd write_;
  std::optional<term::Input> input_;
  std::chrono::steady_clock::time_point give_up_ = std::chrono::steady_clock::now() + 10s;
};

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::string bracketed(std::string_view text) {
  return std::string(kPasteStart) + std::string(text) + std::string(kPasteEnd);
}

// A paste is typed nowhere: not as keys at the tab layer (its "c" opens no cordon, its digit
// switches no tab, its "q" does not quit), not into the LOGS search being typed, not into the
// duration box. The keys typed around it still count.
TEST(UiLoop, APasteIsIgnoredEverywhere) {
  constexpr std::string_view kText = "c3q\r \x1b\x1b[Bzz\xc3\xa9";
  {
    LoopFixture f;
    PipeTerminal terminal(f.clock, 10s);
    terminal.type("2" + bracketed(kText));
    terminal.type("0/a" + bracketed(kText) + "b\r");
    terminal.close_input();
    App app(f.parts, f.clock.now());
    ASSERT_TRUE(app.run(terminal, f.clock));
    EXPECT_EQ(std::count(terminal.kinds.begin(), terminal.kinds.end(), Event::Kind::Paste), 2);
    EXPECT_EQ(terminal.kinds.back(), Event::Kind::End) << "the pipe's end quit, not a pasted q";
    EXPECT_FALSE(app.modal);
    EXPECT_EQ(app.tab, Tab::Logs);
    EXPECT_FALSE(app.logs_search_editing);
    EXPECT_EQ(app.logs_search, "ab");
  }
  {
    LoopFixture f;
    PipeTerminal terminal(f.clock, 10s);
    terminal.type("1" + bracketed(kText) + "5");
    terminal.close_input();
    App app(f.parts, f.clock.now());
    app.modal = ParamInputModal{"", std::nullopt, std::string("bad")};
    ASSERT_TRUE(app.run(terminal, f.clock));
    ASSERT_TRUE(app.modal);
    const auto* box = std::get_if<ParamInputModal>(&*app.modal);
    ASSERT_NE(box, nullptr) << "a pasted Enter or Esc neither checks nor closes the box";
    EXPECT_EQ(box->text, "15");
  }
}

// A start marker with no end: the keys right behind it (q, Ctrl-C) are swallowed with the paste,
// which is cut off once the input has paused for the paste bound; the q typed then quits.
TEST(UiLoop, QQuitsAfterACutOffPaste) {
  LoopFixture f;
  PipeTerminal terminal(f.clock, 50ms);
  terminal.type(std::string(kPasteStart) + "q\x03");
  terminal.after_paste = "q";
  App app(f.parts, f.clock.now());
  auto ran = app.run(terminal, f.clock);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(app.quit);
  EXPECT_EQ(terminal.kinds, (std::vector<Event::Kind>{Event::Kind::Paste, Event::Kind::Key}));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
