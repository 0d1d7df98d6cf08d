/*
 * Builds the node's shared tables and makes every change to the organisation state the same way: a
 * writer takes `state_writer`, copies the current snapshot (or an empty one), changes the copy and
 * stores the whole new snapshot with release order. Readers that load with acquire therefore see
 * either the old snapshot or the new one, complete. Store removals for revocation floors run only
 * after `state_writer` is released and after the new snapshot is stored, so the store's own lock
 * is never taken inside `state_writer` here.
 */
#include "src/adapter/qel/behavior/org_capability_tables.hpp"

#include "src/adapter/qel/identity/path_registry.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace qel::behavior {

OrgCapabilityTables OrgCapabilityTables::create() {
  // The default-constructed atomic slot holds a null pointer, and load() returns that until some
  // writer below stores a first snapshot.
  return OrgCapabilityTables{
      .store = std::make_shared<OrgCapabilityStore>(),
      .stats = std::make_shared<OrgCapabilityStats>(),
      .flood = std::make_shared<OrgCapabilityFlood>(),
      .cost = std::make_shared<OrgCapabilityCost>(),
      .state = std::make_shared<std::atomic<std::shared_ptr<const OrgCapabilityState>>>(),
      .state_writer = std::make_shared<std::mutex>(),
  };
}

OrgCapabilitySource OrgCapabilityTables::source() const {
  // The reader captures a copy of the `state` handle, so the source keeps the slot alive and sees
  // every later publication.
  return OrgCapabilitySource{
      [slot = state] { return slot->load(std::memory_order_acquire); },
      [](const std::string& directory) {
        // An empty directory is refused before any registry lookup is made.
        return !directory.empty() &&
               identity::path_registry_contains(identity::StoreKey::of_path(directory), directory);
      }};
}

std::shared_ptr<const OrgCapabilityState> OrgCapabilityTables::load() const {
  return state->load(std::memory_order_acquire);
}

namespace {

// The state to change: a copy of the current one, or an empty one before the first publication.
OrgCapabilityState copy_of(const std::shared_ptr<const OrgCapabilityState>& current) {
  return current ? *current : OrgCapabilityState{};
}

// Flattens the authority's floor map, keyed by (organisation, member), into the RaisedFloor list
// that the store's revocation walk takes.
std::vector<identity::RaisedFloor> floors_of(const OrgCapabilityAuthority& a) {
  std::vector<identity::RaisedFloor> out;
  out.reserve(a.floors.size());
  for (const auto& [pair, floor] : a.floors) out.push_back({pair.first, pair.second, floor});
  return out;
}

}  // namespace

void OrgCapabilityTables::publish_authority(std::shared_ptr<const OrgCapabilityAuthority> authority) const {
  std::vector<identity::RaisedFloor> floors;
  {
    wire::MutexLock lock(*state_writer);
    OrgCapabilityState next = copy_of(load());
    // The floors are read before `authority` is moved into the snapshot; a null authority leaves
    // the list empty.
    if (authority) floors = floors_of(*authority);
    next.authority = std::move(authority);
    state->store(std::make_shared<const OrgCapabilityState>(std::move(next)), std::memory_order_release);
  }
  // With no floors, for example a null authority, the store is left untouched.
  if (!floors.empty()) store->walk_revocation_floors(floors);
}

void OrgCapabilityTables::put_grant(GrantedAudience grant, bool protect) const {
  wire::MutexLock lock(*state_writer);
  OrgCapabilityState next = copy_of(load());
  const GrantId id = grant.grant.grant_id;
  // A grant under an existing id is replaced. Protection follows `protect` on each call, so
  // putting a protected grant again with the default false removes its protection.
  next.grants.insert_or_assign(id, std::move(grant));
  if (protect) {
    next.protected_grants.insert(id);
  } else {
    next.protected_grants.erase(id);
  }
  state->store(std::make_shared<const OrgCapabilityState>(std::move(next)), std::memory_order_release);
}

bool OrgCapabilityTables::withdraw_grant(const GrantId& grant_id) const {
  wire::MutexLock lock(*state_writer);
  OrgCapabilityState next = copy_of(load());
  // An id that is not held returns false without storing a snapshot, so readers keep the same
  // pointer.
  if (next.grants.erase(grant_id) == 0) return false;
  next.protected_grants.erase(grant_id);
  state->store(std::make_shared<const OrgCapabilityState>(std::move(next)), std::memory_order_release);
  return true;
}

void OrgCapabilityTables::raise_floors(std::span<const identity::RaisedFloor> floors) const {
  {
    wire::MutexLock lock(*state_writer);
    const std::shared_ptr<const OrgCapabilityState> current = load();
    // Without a state or authority nothing is stored, but the store walk below still runs.
    if (current && current->authority) {
      OrgCapabilityAuthority authority = *current->authority;
      bool raised = false;
      for (const identity::RaisedFloor& f : floors) {
        // operator[] creates a missing pair at 0 in the copy. A floor only replaces a lower one:
        // with 3 stored, an incoming 2 keeps 3, while an incoming 5 stores 5 and marks the copy
        // raised.
        uint32_t& floor = authority.floors[{f.org, f.member}];
        if (f.floor > floor) {
          floor = f.floor;
          raised = true;
        }
      }
      // Equal or lower floors discard the copy, so the authority pointer changes only when some
      // floor actually rose.
      if (raised) {
        OrgCapabilityState next = *current;
        next.authority = std::make_shared<const OrgCapabilityAuthority>(std::move(authority));
        state->store(std::make_shared<const OrgCapabilityState>(std::move(next)), std::memory_order_release);
      }
    }
  }
  // This walks the store with every given floor, whether or not it raised the authority's own
  // floor.
  store->walk_revocation_floors(floors);
}

}  // namespace qel::behavior
