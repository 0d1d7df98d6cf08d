#pragma once
// The FAILURES tab: the failures the runtime recorded (executor rejections, drain failures,
// constraint drops), newest first, with the cursor's row marked; a search narrows the list.
// Drawing changes nothing.

#include "drox/src/rings.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// The rows whose source, or else reason, holds the search (ignoring ASCII case), newest first.
std::vector<FailureRow> failures_newest_first(std::span<const FailureRow> rows, std::string_view search);

// Appends the search suffix: the prompt while it is typed, else "[match /{}/]" when set.
void failures_filter_prompt(widgets::Line& title, std::string_view search, bool editing);

void render_failures_empty(widgets::Buffer& buf, const widgets::Rect& area, std::string_view search, bool editing);

// `rows` oldest first; ages count from `now_ms` (wall clock, milliseconds since the Unix epoch).
void render_failures_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const FailureRow> rows,
                         std::string_view search, bool editing, uint64_t cursor, uint64_t now_ms);

// The tab as the App holds it, aged by the system's wall clock.
void render_failures(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
