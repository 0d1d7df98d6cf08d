#pragma once
// The status bar, the frame's last row: the status message when there is one, else the key hints
// of where the operator is (a tab, or the node, daemon or subnet page). An open modal does not
// change it.

#include "drox/src/tab.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace qel::drox::widgets {

enum class PageKind : uint8_t { Tab = 0, Node = 1, Daemon = 2, Subnet = 3 };

// The six spans every hint line starts with: tab cycling, jumps and the cursor.
std::vector<Span> common_key_hints();

// The hint line for `tab` or the open page (a page's hints replace the tab's).
Line key_hints(Tab tab, PageKind page);

void render_status_bar(Buffer& buf, const Rect& area, Tab tab, PageKind page, std::optional<std::string_view> status);

}  // namespace qel::drox::widgets
