#pragma once
// The export result box: the file an export wrote and its row count, or why it failed. 78 × 11,
// shrunk to the frame less 2 when smaller, centred.

#include "drox/src/modal.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

namespace qel::drox::widgets {

void render_export_result(Buffer& buf, const Rect& area, const ExportResultModal& result);

}  // namespace qel::drox::widgets
