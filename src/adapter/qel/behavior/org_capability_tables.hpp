#pragma once
// The node's organisation capability tables: the store, its counters, the flood memory of
// received messages, the work counters of the receive path, and the organisation state the
// handler reads: a snapshot slot, empty (every message dropped) until an authority is published.
//
// The organisation state is one immutable `OrgCapabilityState` replaced as a whole: the installed
// authority with its revocation floors, the held grants with their audiences (the node's
// capability grant table) and the protected grant ids. Its writers below are serialised by
// `state_writer`; readers load the slot without locking. A new authority snapshot (a publication
// or raised floors) makes the handler forget a message it was applying meanwhile; a change of the
// grants alone keeps the authority snapshot.
//
// A value of shared handles: a copy shares the tables. Each part states its own locking.

#include "src/adapter/qel/behavior/org_capability_message.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <span>

namespace qel::behavior {

struct OrgCapabilityTables {
  std::shared_ptr<OrgCapabilityStore> store;
  std::shared_ptr<OrgCapabilityStats> stats;
  std::shared_ptr<OrgCapabilityFlood> flood;
  std::shared_ptr<OrgCapabilityCost> cost;
  std::shared_ptr<std::atomic<std::shared_ptr<const OrgCapabilityState>>> state;
  std::shared_ptr<std::mutex> state_writer;  // serialises the writers of `state`

  static OrgCapabilityTables create();
  // Reads the slot; a directory is listed when the process-wide path registry holds it.
  OrgCapabilitySource source() const;
  // The current organisation state; null before the first publication.
  std::shared_ptr<const OrgCapabilityState> load() const;

  // Publishes `authority` (null: none installed); the grants and protected ids stay. The rows of
  // announcers below the authority's floors leave the store.
  void publish_authority(std::shared_ptr<const OrgCapabilityAuthority> authority) const;
  // Puts (or replaces) a held grant under its id; `protect` keeps its rows from eviction.
  void put_grant(GrantedAudience grant, bool protect = false) const;
  // Withdraws a held grant and its protection; true when it was held.
  bool withdraw_grant(const GrantId& grant_id) const;
  // Revocation floors rose: the authority's floors follow (a floor never lowers) and the rows of
  // announcers now below a floor leave the store.
  void raise_floors(std::span<const identity::RaisedFloor> floors) const;
};

}  // namespace qel::behavior
