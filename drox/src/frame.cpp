/*
 * Draws one frame of the console. App::render splits the area into header, tab bar, rule, body and
 * status rows and fills each one. It then calls render_modal last, so any open modal covers what
 * was drawn before it. The body shows the first open detail page in daemon, node, subnet order,
 * and otherwise the current tab's registered draw function. render_modal picks its widget by which
 * alternative of the Modal variant is held.
 */
#include "drox/src/frame.hpp"

#include "drox/src/app.hpp"
#include "drox/src/tabs/daemon_page.hpp"
#include "drox/src/tabs/node_page.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/subnet_page.hpp"
#include "drox/src/widgets/blob_detail.hpp"
#include "drox/src/widgets/confirm.hpp"
#include "drox/src/widgets/export_result.hpp"
#include "drox/src/widgets/header.hpp"
#include "drox/src/widgets/help.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/param_input.hpp"
#include "drox/src/widgets/pickers.hpp"
#include "drox/src/widgets/status_bar.hpp"
#include "drox/src/widgets/tab_bar.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace qel::drox {
namespace {

// A daemon page wins over a node page, which wins over a subnet page. The tab's view draws only
// when none of them is open, and a tab with no descriptor leaves the body blank.
void render_body(const App& app, widgets::Buffer& buf, const widgets::Rect& body) {
  if (app.daemon_page) return tabs::render_daemon_page(app, buf, body);
  if (app.node_page) return tabs::render_node_page(app, buf, body);
  if (app.subnet_page) return tabs::render_subnet_page(app, buf, body);
  if (const tabs::TabDescriptor* tab = tabs::find_tab(app.tab)) tab->draw(app, buf, body);
}

}  // namespace

void App::render(widgets::Buffer& buf) const {
  const widgets::Rect frame = buf.area();
  // Four fixed rows of height 1, with the body taking whatever height remains (at least 0).
  const auto [header, bar, rule, body, status_row] =
      widgets::split(frame, widgets::Direction::Vertical,
                     {widgets::Constraint::length(1), widgets::Constraint::length(1), widgets::Constraint::length(1),
                      widgets::Constraint::min(0), widgets::Constraint::length(1)});
  // Uptime is clamped to 0 when the frame time is not after the start, so the count is never
  // negative.
  const auto up =
      frame_time_ > started_at ? std::chrono::duration_cast<std::chrono::seconds>(frame_time_ - started_at).count() : 0;
  widgets::render_header(
      buf, header,
      widgets::header_figures(state_, local_node_record(local_node_id, HostFigures{}).health, active_cluster,
                              static_cast<uint64_t>(up)));
  widgets::render_tab_bar(buf, bar, tab);
  // Draws the rule one cell at a time; the height check skips it when the split left no row for
  // it.
  for (uint32_t x = rule.x; x < rule.right() && rule.height > 0; ++x) {
    buf.put_str(static_cast<uint16_t>(x), rule.y, "─", widgets::palette::border);
  }
  render_body(*this, buf, body);
  // Uses the same precedence as render_body, so the status bar describes the page actually shown.
  const widgets::PageKind page = daemon_page ? widgets::PageKind::Daemon
                                 : node_page ? widgets::PageKind::Node
                                 : subnet_page ? widgets::PageKind::Subnet
                                               : widgets::PageKind::Tab;
  widgets::render_status_bar(buf, status_row, tab, page,
                             status ? std::optional<std::string_view>(status->first) : std::nullopt);
  render_modal(*this, buf, frame);
}

void render_modal(const App& app, widgets::Buffer& buf, const widgets::Rect& frame) {
  if (!app.modal) return;
  const Modal& modal = *app.modal;
  if (std::holds_alternative<HelpModal>(modal)) return widgets::render_help(buf, frame);
  if (const auto* action = std::get_if<ActionRecord>(&modal)) return widgets::render_confirm(buf, frame, *action);
  if (const auto* pick = std::get_if<PickNodeModal>(&modal)) {
    // The node candidates are recomputed on every frame from the current app state.
    const auto candidates = app.pick_node_candidates(pick->mode, pick->chain);
    return widgets::render_pick_node(buf, frame, *pick, candidates, app.state());
  }
  if (const auto* box = std::get_if<ParamInputModal>(&modal)) {
    // The optional strings become views into the box held in app.modal, which outlives this call.
    const std::optional<std::string_view> target =
        box->target ? std::optional<std::string_view>(box->target->text) : std::nullopt;
    const std::optional<std::string_view> error =
        box->error ? std::optional<std::string_view>(*box->error) : std::nullopt;
    return widgets::render_param_input(buf, frame, target, box->text, error);
  }
  if (const auto* picker = std::get_if<ClusterPickerModal>(&modal)) {
    return widgets::render_cluster_picker(buf, frame, picker->rows, app.active_cluster, picker->cursor);
  }
  if (const auto* detail = std::get_if<BlobDetailModal>(&modal)) {
    return widgets::render_blob_detail(buf, frame, detail->row, detail->host_label, detail->host, app.frame_wall_ms());
  }
  if (const auto* result = std::get_if<ExportResultModal>(&modal)) {
    return widgets::render_export_result(buf, frame, *result);
  }
}

}  // namespace qel::drox
