#pragma once
// The AGGREGATORS tab: the view of the aggregator attached to the console's client, its source
// subnet, fold kinds, generation and period in the title and one row per published summary,
// the last published first. The view is taken afresh at every frame (the summaries are shared
// with the aggregator, not copied); drawing changes nothing.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "src/adapter/qel/behavior/fold/aggregator_daemon.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// The fold kinds as "0x0001, 0x0010".
std::string fold_kinds_text(const std::vector<uint16_t>& kinds);
// A summary's buckets as "rx=3  tx=5"; "—" without a bucket.
std::string buckets_text(const fold::AggregatorSummary& summary);

void render_aggregators_empty(widgets::Buffer& buf, const widgets::Rect& area);
void render_aggregators_tab(widgets::Buffer& buf, const widgets::Rect& area,
                            const std::optional<fold::AggregatorSnapshot>& view, uint64_t cursor);

void render_aggregators(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
