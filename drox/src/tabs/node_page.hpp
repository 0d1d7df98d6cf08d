#pragma once
// The body of the node page (drawn while a node page is open), drawn into the frame's body area.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

void render_node_page(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
