#pragma once
// The export result box: the file an export wrote and its row count, or why it failed. 78 × 11,
// shrunk to the frame less 2 when smaller, centred. A failure's text wraps over two rows, and a
// text longer than that loses its beginning (shown as "…"), so the reason at its end always shows.

#include "drox/src/modal.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox::widgets {

// `text` in at most `lines` rows of `width` cells, cut from the left when it does not fit.
std::vector<std::string> fit_error_text(std::string_view text, uint16_t width, size_t lines);

void render_export_result(Buffer& buf, const Rect& area, const ExportResultModal& result);

}  // namespace qel::drox::widgets
