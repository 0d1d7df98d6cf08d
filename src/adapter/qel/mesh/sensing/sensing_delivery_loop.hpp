#pragma once
// The sensing delivery loop: the task that serves the streams in the node's production window.
// It sleeps until the earliest active entry falls due (or the sensing notifier or shutdown wakes
// it), takes every due entry in one pass under the window's lock, and then, for each, with no
// window lock held: a stream without a live subscriber is deactivated (unless it was admitted
// again since the pass began); otherwise its sensor is read (a missing or failing sensor gives a
// kind-3 report), the reading is dropped when the sensor was replaced or removed meanwhile, and
// the signed delivery goes to the stream's subscribers: stored as the stream's latest and observed
// on the consumed lease for local ones, decided and fanned out through the relay's delivery table
// for a relay, and sent paced (0x0C03) to every peer.
//
// Spawned once at node start, only when the window is enabled; it ends when the node shuts down
// (or finds the window disabled).

#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "src/runtime/shutdown_signal.hpp"

#include <asio/awaitable.hpp>

namespace qel::mesh {

// One pass over the entries due at `now`; returns whether the window was still enabled.
bool run_sensing_delivery_pass(const SensingContext& ctx, MonoTime now);

asio::awaitable<void> sensing_delivery_loop(SensingContext ctx, runtime::ShutdownSignal shutdown);

}  // namespace qel::mesh
