#pragma once
// The receive path of sensing deliveries (subprotocol 0x0C03).
//
// Only packets from a known sender reach it, and only while sensing is on; a packet on another
// stream than 0x0C03 (paced) or 0x10C03 (unpaced) counts `binding_rejected` once. Per event, in
// order: longer than 4096 bytes or not decoding → `binding_rejected`; a stream nobody here wants
// (no live expectation of its producer, no live subscriber) → dropped before any signature work;
// a sender that is neither the stream's serving node nor the relay this node subscribed to the
// stream through → `delivery_sender_refused`; a serving node without a bound entity key → dropped;
// a signature that does not verify under the serving node's own key (whoever passed it on) →
// `binding_rejected`; an expected producer signed for by another key → `delivery_key_mismatch`
// (dropped when no subscriber wants the stream, else handled as unexpected); a registration whose
// interval is zero or above the node's longest → `binding_rejected`; the replay guard's conflict
// → `binding_rejected` (the epoch burns), a repeat or a stale or burned epoch →
// `delivery_duplicate`; an (epoch, revision) below the highest seen from the serving node →
// `delivery_stale`, a higher one clears that node's floors and ends its streams (reason 1 when the
// epoch grew, 2 when only the revision did).
//
// A registration (kind 5) raises the stream's floor: subscribers below it are removed (a relay
// side hears of it through `apply_sensing_delivery`, peers get the registration's bytes) and a
// stream left without subscribers is forgotten and withdrawn. A reading extends the stream's
// upstream lease and serves its subscribers at their own pace (`handle_sensing_delivery`).
//
// Runs on the receive task; takes the node's sensing locks in their order (registration lock,
// subscription table, delivery state; the relay state, replay guard and expectations alone) and
// sends only after releasing them. Nothing is ever answered.

#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qel::mesh {

// Handles the events of one 0x0C03 packet from `sender` (0: unattributed, ignored) on `stream_id`.
void receive_sensing_deliveries(const SensingContext& ctx, uint64_t sender, uint64_t stream_id,
                                std::span<const wire::SharedBytes> events);

// Serves one accepted (or produced) delivery of `key` to the stream's live subscribers, each at
// its own pace: local subscribers observe it once on the consumed lease, the relay side decides
// its own subscribers, peers get `raw` (0x0C03 when `paced`, else 0x10C03). A subscriber not due
// is marked suppressed, for the maintenance tick to catch up.
void handle_sensing_delivery(const SensingContext& ctx, const sensing::SensingKey& key,
                             const sensing::SensingDelivery& delivery, std::span<const uint8_t> raw, bool paced,
                             MonoTime now);

// Applies a registration's floor to the relay side's subscribers of `key` (nothing without a
// relay state): the removed ones go (peers get `raw`), a stream left without downstream
// subscribers stops being relayed, and at a new interval this node's own relay subscription
// follows (served here, or asked again of the serving node).
void apply_sensing_delivery(const SensingContext& ctx, const sensing::SensingKey& key, Duration floor,
                            std::span<const uint8_t> raw, MonoTime now);

// Subscribes this node (`LocalInterest`, leased for the node's longest interval) to the stream of
// `interest` served by `serving`, asked of the relay `relay` rather than of the serving node, and
// sends the interest there (kind 1, at most once per forward window). The stream's deliveries are
// then accepted from the relay as well, until the stream is withdrawn. False when the subscription
// table refuses, or when the routes are full (the subscription then stands, asked of nobody).
bool subscribe_through_relay(const SensingContext& ctx, const sensing::SensingInterest& interest, uint64_t serving,
                             uint64_t relay, Duration interval, MonoTime now);

// The 0x0C03 branch's handler over the node's sensing context.
std::shared_ptr<InboundHandler> sensing_delivery_handler(SensingContext ctx);

}  // namespace qel::mesh
