#include "drox/src/app.hpp"

#include "drox/src/command_line.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/paragraph.hpp"
#include "drox/src/widgets/style.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qel::drox {
namespace {

constexpr widgets::Color kAccent = widgets::Color::rgb(186, 255, 90);
constexpr widgets::Color kDim = widgets::Color::rgb(128, 128, 128);

}  // namespace

std::string node_id_text(uint64_t id) { return fmt::format("0x{:x}", id); }

App::App(AppParts parts, MonoTime now) : parts_(std::move(parts)), last_tick_(now) {
  if (parts_.state) state_ = parts_.state->clone();
}

void App::render(widgets::Buffer& buf) const {
  const widgets::Rect area = buf.area();
  widgets::Block block;
  block.title = widgets::Line(fmt::format(" QEL-DROX {} ", kVersion), widgets::Style{.fg = kAccent, .bold = true});
  block.render(buf, area);
  widgets::Paragraph body;
  body.lines.push_back(widgets::Line(fmt::format("cluster {}   node {} (this console)", parts_.cluster,
                                                 node_id_text(parts_.local_node_id))));
  body.lines.push_back(widgets::Line(fmt::format("nodes {}   daemons {}   chains {}   migrations {}",
                                                 state_.nodes.size(), state_.daemons.size(), state_.chains.size(),
                                                 state_.migrations.size())));
  body.lines.push_back(widgets::Line(fmt::format("logs {}   audit {}   failures {}", parts_.rings.logs->size(),
                                                 parts_.rings.audit->size(), parts_.rings.failures->size())));
  body.lines.push_back(widgets::Line(""));
  body.lines.push_back(widgets::Line("q quit", widgets::Style{.fg = kDim}));
  body.render(buf, block.inner(area));
}

bool App::on_key(const term::Key& key) {
  if (key.has(term::mods::kCtrl)) return key.is_char('c') || key.is_char('C');
  if (key.has(term::mods::kAlt)) return false;
  return key.is_char('q');
}

void App::tick(MonoTime now) {
  if (parts_.state) state_ = parts_.state->clone();
  last_tick_ = now;
}

Status<ErrorReport> App::run(widgets::Screen& screen, term::Input& input, const Clock& clock) {
  auto draw = [&]() -> Status<ErrorReport> {
    auto drawn = screen.draw([&](widgets::Buffer& buf) { render(buf); });
    if (!drawn) return Err{ErrorReport{drawn.error().text()}};
    return Unit{};
  };
  if (auto d = draw(); !d) return d;
  for (;;) {
    const Nanos since = clock.now() - last_tick_;
    const Nanos left = std::max(Nanos::zero(), kTick - since);
    auto event = input.wait(left);
    if (!event) return Err{ErrorReport{event.error().text()}};
    if (*event && (*event)->kind == term::Event::Kind::Key && on_key((*event)->key)) return Unit{};
    const MonoTime now = clock.now();
    if (now - last_tick_ >= kTick) tick(now);
    if (auto d = draw(); !d) return d;
  }
}

}  // namespace qel::drox
