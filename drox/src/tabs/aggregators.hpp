#pragma once
// The body of the AGGREGATORS tab, drawn into the frame's body area.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

void render_aggregators(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
