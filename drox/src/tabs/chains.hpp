#pragma once
// The CHAINS tab: the replica chains of the state copy in ascending chain id, each with its held
// and desired holder counts, its status (ok, short or over), its leader and its first holders; the
// title sums up how many chains are in order, short, over and leaderless. A cursor row is marked
// and kept in view. Drawing changes nothing.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <cstdint>
#include <map>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

enum class ChainStatus : uint8_t { Unset, Ok, Under, Over };

// The status of a chain against its desired holder count, and its cell ("—", "ok", "under -1",
// "over +1") in its colour.
ChainStatus chain_status(const grivix::ChainView& chain);
widgets::Span chain_status_span(const grivix::ChainView& chain);

void render_chains_empty(widgets::Buffer& buf, const widgets::Rect& area);
void render_chains_tab(widgets::Buffer& buf, const widgets::Rect& area,
                       const std::map<uint64_t, grivix::ChainView>& chains, uint64_t cursor);

void render_chains(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
