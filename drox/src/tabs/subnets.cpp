#include "drox/src/tabs/subnets.hpp"

#include "drox/src/widgets/empty.hpp"

namespace qel::drox::tabs {

// Not drawn yet: the empty state under the body's title.
void render_subnets(const App&, widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::render_empty_state(buf, area, "SUBNETS", "not drawn in this build");
}

}  // namespace qel::drox::tabs
