// The modal layer: while a box is open every key press comes here and nowhere else.

#include "drox/src/app.hpp"
#include "drox/src/duration.hpp"
#include "drox/src/staging.hpp"
#include "drox/src/text_edit.hpp"
#include "wire/src/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qel::drox {
namespace {

using term::Key;
using term::KeyCode;

// Inclusive bounds in whole seconds.
struct Bounds {
  uint64_t lowest;
  uint64_t highest;
};

constexpr Bounds kFreezeTtl{5, 1800};
constexpr Bounds kDrainWindow{1, 86400};

// Both bounds count, but at the top only a whole value does: for the freeze TTL, 1800 s passes,
// 1800.5 s fails and 1799.9 s passes.
bool in_range(const wire::Duration& d, const Bounds& b) {
  if (d.secs() < b.lowest || d.secs() > b.highest) return false;
  return d.secs() < b.highest || d.subsec_nanos() == 0;
}

// The message names the same bounds the check used, as duration_text shows them.
std::string out_of_range_message(bool drain) {
  const Bounds b = drain ? kDrainWindow : kFreezeTtl;
  return fmt::format("out of range ({}..={})", duration_text(b.lowest), duration_text(b.highest));
}

}  // namespace

// Every key for the parameter box comes here, so 'q' and space are typed as text. Backspace and
// Esc act at once, Char is added only under kMaxChars characters, other keys are ignored, and only
// Enter goes on.
void App::param_key(const Key& key) {
  auto& box = std::get<ParamInputModal>(*modal);
  switch (key.code) {
    case KeyCode::Backspace:
      erase_last_char(box.text);
      box.error.reset();
      return;
    case KeyCode::Esc:
      modal.reset();
      return;
    case KeyCode::Char:
      if (char_count(box.text) < ParamInputModal::kMaxChars) {
        wire::append_utf8(box.text, key.ch);
        box.error.reset();
      }
      return;
    case KeyCode::Enter:
      break;
    default:
      return;
  }
  // The box is moved out and the modal cleared before parsing. A failure puts the same text back
  // with its error; a success replaces it with the staged confirmation.
  ParamInputModal taken = std::move(box);
  modal.reset();
  auto parsed = parse_duration(taken.text);
  if (!parsed) {
    taken.error = std::move(parsed.error());
    modal = std::move(taken);
    return;
  }
  // A target means a node's drain window; without one the box holds the freeze TTL.
  const bool drain = taken.target.has_value();
  if (!in_range(*parsed, drain ? kDrainWindow : kFreezeTtl)) {
    taken.error = out_of_range_message(drain);
    modal = std::move(taken);
    return;
  }
  if (!drain) {
    modal = staged_freeze(*this, *parsed);
  } else {
    modal = staged_drain(*this, taken.target->node, *parsed, std::move(taken.target->text));
  }
}

void App::handle_modal_key(const Key& key) {
  if (std::holds_alternative<ParamInputModal>(*modal)) return param_key(key);
  const bool is_char = key.code == KeyCode::Char;
  const bool act = key.code == KeyCode::Enter || (is_char && key.ch == U' ');
  const bool close = key.code == KeyCode::Esc || (is_char && key.ch == U'q');
  const bool up = key.code == KeyCode::Up || (is_char && (key.ch == U'k' || key.ch == U'w'));
  const bool down = key.code == KeyCode::Down || (is_char && (key.ch == U'j' || key.ch == U's'));
  Modal& open = *modal;
  // Esc or 'q' closes any box; help also closes on Enter, space or '?'.
  if (close || (std::holds_alternative<HelpModal>(open) && (act || key.is_char(U'?')))) {
    modal.reset();
    return;
  }
  if (auto* pick = std::get_if<PickNodeModal>(&open)) {
    if (up && pick->cursor > 0) --pick->cursor;
    if (down) {
      // The candidates are recounted on each key; with none, Down keeps the cursor at 0.
      const size_t rows = pick_node_candidates(pick->mode, pick->chain).size();
      pick->cursor = std::min<uint64_t>(pick->cursor + 1, rows == 0 ? 0 : rows - 1);
    }
    if (!act) return;
    const PickNodeModal chosen = *pick;
    modal.reset();
    const auto candidates = pick_node_candidates(chosen.mode, chosen.chain);
    // On confirm the candidates are listed again, and a cursor now past them just closes the
    // picker.
    if (chosen.cursor < candidates.size()) {
      modal = staged_pick(*this, chosen.mode, chosen.chain, candidates[chosen.cursor]);
    }
    return;
  }
  if (auto* picker = std::get_if<ClusterPickerModal>(&open)) {
    if (up && picker->cursor > 0) --picker->cursor;
    // Row 0 is added before the bookmarks, so the cursor runs from 0 to rows.size(): with two
    // bookmarks it runs 0 to 2, and cursor 2 names rows[1].
    if (down) picker->cursor = std::min<uint64_t>(picker->cursor + 1, picker->rows.size());
    if (!act) return;
    const ClusterPickerModal chosen = std::move(*picker);
    modal.reset();
    // Row 0 is the in-process runtime, always the active cluster here: nothing to do.
    if (chosen.cursor >= 1 && chosen.cursor <= chosen.rows.size()) {
      set_status(fmt::format("remote cluster '{}' — substrate RPC slice required", chosen.rows[chosen.cursor - 1].name),
                 frame_time_);
    }
    return;
  }
  // Confirmation, blob detail, help and the export result ignore every key but Enter and space.
  if (!act) return;
  if (auto* action = std::get_if<ActionRecord>(&open)) {
    // The record is moved out first, because reset destroys it.
    ActionRecord confirmed = std::move(*action);
    modal.reset();
    spawn_action(std::move(confirmed));
    return;
  }
  if (auto* detail = std::get_if<BlobDetailModal>(&open)) {
    // The host and its label are taken before reset frees the box.
    const uint64_t host = detail->host;
    std::string label = std::move(detail->host_label);
    modal.reset();
    open_node_page(host, std::move(label));
    return;
  }
  modal.reset();  // help and the export result
}

void App::spawn_action(ActionRecord action) {
  // With no actions callback set, a confirmed action is dropped.
  if (parts_.actions) parts_.actions(std::move(action));
}

}  // namespace qel::drox
