#include "drox/src/tabs/qel_map.hpp"

#include "drox/src/widgets/empty.hpp"

namespace qel::drox::tabs {

// Not drawn yet: the empty state under the body's title.
void render_qel_map(const App&, widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::render_empty_state(buf, area, "QEL.MAP", "not drawn in this build");
}

}  // namespace qel::drox::tabs
