#pragma once
// The QRPC tab: the most recent mesh RPC calls from the qRPC ring, newest at the bottom (time,
// caller and callee, method, latency, request and response sizes, status), or a frozen copy while
// the operator paused the view. Drawing changes nothing.

#include "drox/src/rings.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// How many of the newest calls a live view of a body `height` rows high reads: 8 below 3 rows,
// else height + 5.
size_t rpc_rows_wanted(uint16_t height);

// "{}ms" up to 999 ms, else seconds with one decimal; accent up to 9 ms, warn to 99, alert to 999,
// bold alert from a second.
widgets::Span rpc_latency_span(uint32_t latency_ms);
widgets::Span rpc_status_span(const RpcCallRow& row);

void render_rpc_empty(widgets::Buffer& buf, const widgets::Rect& area);
void render_rpc_calls(widgets::Buffer& buf, const widgets::Rect& area, std::span<const RpcCallRow> rows, bool paused);
void render_rpc_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const RpcCallRow> rows, bool paused);

void render_qrpc(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
