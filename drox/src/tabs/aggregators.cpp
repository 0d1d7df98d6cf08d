#include "drox/src/tabs/aggregators.hpp"

#include "drox/src/widgets/empty.hpp"

namespace qel::drox::tabs {

// Not drawn yet: the empty state under the body's title.
void render_aggregators(const App&, widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::render_empty_state(buf, area, "AGGREGATORS", "not drawn in this build");
}

}  // namespace qel::drox::tabs
