#pragma once
// The parameter box: the duration an operator types for a node's drain window (amber, with the
// target's label) or for the ICE cluster freeze (red, no target). 64 × 14, shrunk to the frame
// less 2 when smaller, centred. Below the typed text it shows the stored error ("✗ {}") or, when
// the text parses, its length ("= 1h 30m 0s"; the range is not tested there), and the accepted
// range of the tone.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::drox::widgets {

// The accepted range in seconds: 5 .. 1800 for the freeze, 1 .. 86400 for a drain window.
struct DurationRange {
  uint64_t low;
  uint64_t high;
};
DurationRange param_range(bool has_target);

void render_param_input(Buffer& buf, const Rect& area, std::optional<std::string_view> target, std::string_view input,
                        std::optional<std::string_view> error);

}  // namespace qel::drox::widgets
