#pragma once
// Drawing the open modal over a finished frame (`App::render` draws everything else first).
//
// By kind: 0 to 15 the confirmation of a staged verb, 16 help, 17 the node picker, 18 the
// duration box, 19 the cluster picker, 20 blob detail, 21 the export result. Each box is centred
// in the whole frame, clamped to the frame less 2 in each direction, and cleared before it is
// drawn, so it covers what lies beneath.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

namespace qel::drox {

class App;

void render_modal(const App& app, widgets::Buffer& buf, const widgets::Rect& frame);

}  // namespace qel::drox
