#pragma once
// The help overlay: the console's key table in four sections (navigation, admin, ICE, modal) in
// one box centred over the frame. The rows are the tab descriptors' and the console's own (see
// drox/src/tabs/registry.hpp): fixed text, independent of the console's state.
//
// The box is 78 × 44, shrunk to the frame less 2 in each direction when smaller; each section has
// a band exactly its height (20, 10, 8 and 3 lines, so the full-size box shows every row), the
// closing hint the line that is left. A line longer than the box is cut at the border; lines
// beyond a band's height (in a smaller box) are not drawn.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

#include <span>
#include <string_view>

namespace qel::drox::widgets {

struct HelpRow {
  std::string_view key;
  std::string_view description;
};

struct HelpSection {
  std::string_view title;
  std::span<const HelpRow> rows;
};

// The four sections, in order.
std::span<const HelpSection> help_sections();

// One section: "── {title} ──", then each row's key padded to 15 characters and its description.
void help_section(Buffer& buf, const Rect& area, const HelpSection& section);

// The overlay over the frame `area`.
void render_help(Buffer& buf, const Rect& area);

}  // namespace qel::drox::widgets
