#pragma once
// The QEL.MAP tab: the mesh as a picture. Every known node (the console's own first, at the
// centre) is a glyph placed by a deterministic layout (its angle from a hash of its id, its
// distance from its round-trip time), pushed apart from its neighbours, clamped to the canvas and
// joined to its two nearest neighbours; the cursored node is marked. Below the picture the newest
// log lines show as mesh events, and a legend closes the tab.
//
// The layout is recomputed from scratch on every frame (quadratic in the number of nodes: 120
// spreading passes over every pair); equal inputs give the same picture. Drawing changes nothing.

#include "drox/src/rings.hpp"
#include "drox/src/tabs/nodes.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

struct MapPoint {
  std::optional<std::string> label;
  uint64_t node_id = 0;
  double x = 0;
  double y = 0;
  bool has_datafort = false;
  uint8_t health = 0;  // the record's health; unknown (0xFF) counts as healthy
};

// Two point indices, the lower first.
using MapEdge = std::pair<size_t, size_t>;

// The SplitMix64 finaliser of `id`.
uint64_t splitmix64(uint64_t id);
// The angle of a node around the centre, in radians: 2π × the top 53 bits of the hash as a fraction.
double map_angle(uint64_t id);

// The points of `rows` (row 0 the console's own node, at the centre) before spreading: each other
// node at its angle and at a distance from 0.15 to 0.95 of the canvas by its RTT among the others'
// (the largest RTT for a node without one).
std::vector<MapPoint> place_points(std::span<const NodeRow> rows);
// 120 passes pushing every pair closer than 22 units apart, each pass ending with every point
// clamped to x in −76 … 60 and y in −47 … 47.
void spread_points(std::vector<MapPoint>& points);
// Each point joined to its two nearest (one when there is one other point), ties to the lower
// index; duplicates dropped, first-found order kept.
std::vector<MapEdge> map_edges(std::span<const MapPoint> points);

// The whole layout: placed, spread.
std::vector<MapPoint> map_layout(std::span<const NodeRow> rows);

// `rows` as `App::node_rows` gives them, `logs` oldest first.
void render_qel_map_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const NodeRow> rows,
                        std::span<const LogLine> logs, uint64_t cursor);

void render_qel_map(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
