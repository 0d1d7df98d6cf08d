#pragma once
// The sensing part of the maintenance tick: what happens when time simply passes. In this order,
// each step reading the clock afresh:
//  1. relay subscriptions: the delivery table's expired downstream subscriptions go; a stream at a
//     new interval re-times its registration's lease, one left without subscribers stops being
//     relayed; pacing states without a live subscription go;
//  2. relay leases: a registration's lease past its deadline lapses (state 2, copied into the
//     stream's entry), and a suppressed downstream subscriber whose slot has come gets the
//     registration's last delivery once;
//  3. own subscriptions: expired ones go; a stream at a new interval re-times its upstream lease,
//     one left without subscribers is forgotten and withdrawn at the node it was asked of, or
//     deactivated in the window when this node serves it (unless admitted again meanwhile);
//  4. registrations stored the node's longest interval ago or more go, unless their stream is
//     still in the subscription table;
//  5. consumed leases past their deadline lapse (the capability generation moves once when a
//     health class changed);
//  6. upstream leases past their deadline lapse (copied into the streams' entries); pacing states
//     without a live subscription go; a suppressed subscriber whose slot has come gets the stream's
//     latest delivery once (local subscribers observe it once per stream, the relay side decides,
//     peers get its bytes);
//  7. expired producer expectations go;
//  8. a received stream with no live subscriber and no live expectation is forgotten; one with
//     subscribers has its consumed lease re-derived from its local interval.
// Nothing fails; a node without a relay state skips steps 1 and 2. Runs on the maintenance task;
// takes the sensing locks in the node's order, at most the registration lock and one table at a
// time, and sends (spawned) only after releasing them.

#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"

namespace qel::mesh {

void sensing_maintenance_tick(const SensingContext& ctx);

}  // namespace qel::mesh
