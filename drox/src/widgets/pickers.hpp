#pragma once
// The two list boxes: the node picker (the holder an ICE eviction removes, or a cutover's target)
// and the cluster picker (the in-process runtime, then the bookmarked clusters). Both keep the
// cursor's entry in view (`picker_window`), mark it "▶ " and end with the key hints. The node
// picker is 64 × 22, the cluster picker 64 × 20, each shrunk to the frame less 2 when smaller,
// centred over the frame.

#include "drox/src/bookmarks.hpp"
#include "drox/src/modal.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace qel::drox::widgets {

// The entries [start, end) a list of `n` entries `h` lines high shows around `cursor` (clamped to
// the last entry).
std::pair<uint64_t, uint64_t> picker_window(uint64_t n, uint64_t cursor, uint64_t h);

// `candidates` as the picker's mode asks for them (the chain's holders, or every other node);
// the state copy gives each its health and round-trip time.
void render_pick_node(Buffer& buf, const Rect& area, const PickNodeModal& picker, std::span<const uint64_t> candidates,
                      const grivix::GrivixStateSnapshot& state);

// `rows` in picker order (row 0, "local", comes first and is not among them).
void render_cluster_picker(Buffer& buf, const Rect& area, std::span<const Bookmark> rows, std::string_view active,
                           uint64_t cursor);

}  // namespace qel::drox::widgets
