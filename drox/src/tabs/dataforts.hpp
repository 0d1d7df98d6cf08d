#pragma once
// The DATAFORTS tab: the blob-storage nodes the console sees (its own node first, then the state
// copy's nodes that advertise blob storage or a greedy cache) in a table with health, disk,
// adapter and overflow columns, and under it the row under the cursor in detail: the DATAFORT
// line (disk gauge, gate and thresholds), the GREEDY panel for a greedy cache, the local blob
// adapters beside the NODE panel, and the store / fetch / GC and overflow counters. Drawing
// changes nothing; Enter opens the row's node page.

#include "drox/src/dataforts.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"
#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// The published counters of a blob adapter, in the adapter's order: 0 blobs_stored_total,
// 1 blobs_fetched_total, 2 bytes_stored_total, 3 gc_swept_total, 4 disk bytes used, 5 disk bytes
// capacity, 6 pushes_admitted_total, 7 push_errors_total, 8 pushed_bytes_total, 9..15 the
// rejections (no_target, no_storage_cap, not_participating, sender_not_overflowing, unhealthy,
// scope_mismatch, insufficient_disk), 16 high_water_triggered, 17 low_water_cleared.
using AdapterCounters = std::array<uint64_t, 18>;
inline constexpr size_t kDiskUsedCounter = 4, kDiskCapacityCounter = 5;

// One local blob adapter as the tab shows it.
struct AdapterStatusRow {
  std::string name;
  AdapterCounters counters{};
  bool overflow_enabled = false;
  bool overflow_active = false;
};

// The figures of the selected row: the local row sums its adapters (saturating), a remote row
// has only its advertised disk figures.
struct DatafortTotals {
  uint64_t disk_used = 0, disk_total = 0;
  AdapterCounters counters{};
  bool overflowing = false;
};
DatafortTotals datafort_totals(const DatafortRow& row, std::span<const AdapterStatusRow> adapters);

// One row per adapter, in list order: its name, its first 18 counters, overflow active while its
// overflow gauge is non-zero, and its overflow setting.
std::vector<AdapterStatusRow> adapter_status_rows(
    std::span<const std::shared_ptr<dataforts::MeshBlobAdapter>> adapters);

widgets::Line counter_line(std::string_view label, uint64_t value);
widgets::Line bytes_counter_line(std::string_view label, uint64_t value);
widgets::Line greedy_field_line(std::string_view label, std::string value);
// The DATAFORT line's body: the disk gauge, the gate and the EMIT / WATCH / STEADY state.
widgets::Line datafort_disk_line(const DatafortTotals& totals);
// One ADAPTERS line.
widgets::Line adapter_line(const AdapterStatusRow& adapter);

void render_datafort_node_panel(widgets::Buffer& buf, const widgets::Rect& area, const DatafortRow& row);
void render_datafort_detail(widgets::Buffer& buf, const widgets::Rect& area, const DatafortRow& row,
                            const DatafortTotals& totals);
void render_dataforts_empty(widgets::Buffer& buf, const widgets::Rect& area);
// `adapters` are the local node's (row 0); remote rows have none.
void render_dataforts_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const DatafortRow> rows,
                          std::span<const AdapterStatusRow> adapters, uint64_t cursor);

// Enter: the node page of row `index` (the local node's record for the local row); nothing past
// the last row.
void open_datafort_node_page(App& app, uint64_t index);
// After a Down key: the cursor back on the last row when it went past it.
void clamp_datafort_cursor(App& app);

void render_dataforts(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
