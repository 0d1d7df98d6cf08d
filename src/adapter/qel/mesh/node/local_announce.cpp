/*
 * Rebuilds, signs, indexes and stores the node's own capability announcement, and hands the stored
 * one back for cheap refreshes. `announce` makes up to kAnnounceAttempts attempts. Each takes the
 * announce lock, runs `rebuild_local_announcement` under it, then passes the lock guard to the
 * context's send decision, which either ends the call or asks for another, forced attempt.
 * `refresh_local_announcement` reads the stored record without the lock, placing its JSON between
 * two ownership snapshots, and falls back to `reissue_local_announcement` when only the emittable
 * owner certificate differs. All paths share the stored `LocalAnnouncement`, the service
 * generation and the version counter in the local announce tables.
 */
#include "src/adapter/qel/mesh/node/local_announce.hpp"

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/capability_status.hpp"
#include "src/adapter/qel/behavior/local_announcement.hpp"
#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/behavior/local_org_messages.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/node/announce_send.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/org/ownership_floors.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <utility>

namespace qel::mesh {

using behavior::CapabilitySet;
using behavior::LocalAnnouncement;
using behavior::ServiceVisibility;

// The node is held weakly, so a context kept by a deferred send does not keep the node alive.
AnnounceContext AnnounceContext::of(MeshNode& node) {
  AnnounceContext ctx;
  ctx.keypair = node.identity();
  ctx.tables = node.tables();
  // Without `announce_noise_pubkey` the key stays empty and no announcement built from this
  // context carries it.
  if (node.config().announce_noise_pubkey) ctx.noise_pubkey = node.noise_static().public_key;
  ctx.decide = announce_send_decision;
  ctx.transport = node.transport();
  ctx.node = node.weak_from_this();
  return ctx;
}

// The message embeds the constant, so with kAnnounceAttempts at 4 it reads "after 4 attempts".
adapter::AdapterError announce_attempts_exhausted() {
  return adapter::AdapterError::transient(
      fmt::format("announce: no current local announcement after {} attempts", kAnnounceAttempts));
}

namespace {

// The owner certificate the node may attach now, with the authority and store it was judged by.
struct OwnerCertState {
  std::shared_ptr<const identity::NodeAuthority> authority;
  std::shared_ptr<identity::RevocationCore> store;
  // Empty when no authority is installed or when `owner_cert_for_emission` yields none.
  std::optional<identity::OrgCert> cert;
};

// Authority and store are loaded one after the other, not as one snapshot. A certificate is asked
// for only when an authority is installed.
OwnerCertState owner_cert_state(const AuthorityTables& t, uint64_t now) {
  OwnerCertState s;
  s.authority = t.installed_authority->load();
  s.store = t.installed_store->load();
  if (s.authority) {
    // The acquire load pairs with the release store that switches emission on in
    // `emit_owner_cert_switch`.
    const bool emission = t.owner_cert_emission->load(std::memory_order_acquire) != 0;
    s.cert = identity::owner_cert_for_emission(emission, *s.authority, s.store, now);
  }
  return s;
}

// Indexes the node's own announcement with its owner binding, retracting a binding that a
// revocation floor has overtaken.
void index_own_announcement(const NodeTables& t, const behavior::CapabilityAnnouncement& a,
                            const std::shared_ptr<identity::RevocationCore>& store, uint64_t now) {
  // With no store the floors pointer is null, and `verified_owner` and `check_ownership_floors`
  // get null.
  const std::shared_ptr<const identity::FloorMap> floors = store ? store->current_floors() : nullptr;
  // The first argument says whether the announcement is signed. An empty result indexes the entry
  // without an owner.
  std::optional<identity::OwnerBinding> owner = a.verified_owner(a.signature.has_value(), floors.get(), now);
  behavior::CapabilityIndex& index = *t.capabilities.index;
  (void)index.apply(behavior::CapabilityEntry::from_announcement(a, owner, t.clock->wall()));
  // Floors are checked only for an entry that got an owner binding.
  if (owner) check_ownership_floors(index, floors.get(), a.entity_id, *owner);
}

// Steps of one attempt after the lock: rebuilds, signs, indexes and stores the node's announcement.
// Returns the service generation the attempt read.
uint64_t rebuild_local_announcement(const AnnounceContext& ctx, wire::Duration ttl,
                                    std::optional<CapabilitySet> given) {
  const NodeTables& t = *ctx.tables;
  const behavior::LocalAnnounceTables& local = t.capabilities.local;

  behavior::LocalCapabilityInputs in;
  // A given set replaces the stored base before use. `announce` passes it only on the first
  // attempt, so later attempts copy the base that already holds it.
  if (given) {
    local.base->replace(*given);
    in.base = std::move(*given);
  } else {
    in.base = local.base->copy();
  }
  // The generation is read before the entries. A change landing between the two leaves the
  // returned generation behind the services, so a later comparison with
  // `local.services->generation()` (refresh makes one) sees it.
  const uint64_t generation = local.services->generation();
  in.services = local.services->entries();
  in.tools = *local.tools->list();
  in.advertise_stream_ack_ranges = t.config.use_ack_ranges;
  in.advertise_stream_restart = t.config.use_stream_restart;
  in.advertise_migration_stream = t.config.use_migration_streams;
  in.advertise_migration_settle = t.config.use_migration_settle;
  in.advertise_checked_sync = t.config.use_checked_sync;
  in.advertise_replication_stream = t.config.use_checked_sync;  // response parts go with checked replication
  // Every attempt consumes a version, including one whose send is later retried.
  const uint64_t version = local.next_version();

  CapabilitySet set;
  std::optional<wire::SocketAddr> reflex;
  {
    // The NAT class and reflexive address are read under one lock so they describe the same NAT
    // state. When no reflexive address is known, the advertised address stands in.
    wire::MutexLock nat_lock(*t.nat.update_lock);
    in.nat_class = static_cast<uint8_t>(t.nat.current_class());
    if (auto addr = t.nat.reflex_addr->load()) {
      reflex = *addr;
    } else if (auto advertised = t.addresses.advertised_addr->load()) {
      reflex = *advertised;
    }
    set = behavior::build_local_capability_set(std::move(in));
  }
  // The fingerprint is recorded only when the routes state holds a capability status.
  if (const auto& status = t.routes.state->capability()) behavior::store_capability_fingerprint(*status, set);

  const WallTime wall = t.clock->wall();
  // One wall reading gives both the announcement timestamp and the seconds used for the
  // certificate and the floors.
  const uint64_t now = identity::unix_seconds(wall);
  const OwnerCertState owner = owner_cert_state(t.authority, now);
  // The public and the full announcement share these fields, so both carry the same version, ttl,
  // certificate and address.
  const behavior::LocalAnnouncementFields fields{version, ttl, owner.cert, reflex, ctx.noise_pubkey};
  behavior::CapabilityAnnouncement public_announcement =
      behavior::build_local_announcement(*ctx.keypair, set, fields, wall);

  const std::vector<behavior::ServiceEntry> services = local.services->entries();
  std::vector<std::string> owner_services =
      behavior::service_names_with_visibility(services, ServiceVisibility::OwnerAudience);
  std::vector<std::string> grant_services =
      behavior::service_names_with_visibility(services, ServiceVisibility::GrantHolders);
  behavior::CapabilityAnnouncement full;
  // With no hidden service the full announcement is a clone of the public one and is not signed
  // again.
  if (owner_services.empty() && grant_services.empty()) {
    full = public_announcement.clone();
  } else {
    CapabilitySet full_set = set;
    // Every owner-audience and grant-holder service name adds its service tag to the full set
    // only.
    for (const auto* names : {&owner_services, &grant_services}) {
      for (const std::string& name : *names) {
        behavior::collect_user_tag(full_set.tags, behavior::service_tag_text(name));
      }
    }
    // Signed with a second wall reading, so its timestamp can differ from the public
    // announcement's.
    full = behavior::build_local_announcement(*ctx.keypair, std::move(full_set), fields, t.clock->wall());
  }

  behavior::LocalOrgMessages messages;
  // Organisation messages need both the certificate and the authority it was judged by.
  if (owner.cert && owner.authority) {
    behavior::LocalOrgInputs org;
    org.keypair = ctx.keypair.get();
    org.cert = owner.cert;
    org.state = t.capabilities.org.load();
    org.owner_services = std::move(owner_services);
    org.grant_services = std::move(grant_services);
    org.version = version;
    org.ttl_secs = ttl.secs();
    org.now = now;
    messages = behavior::build_local_org_messages(org);
  }

  // The full announcement, hidden service tags included, is indexed; peers get the public one
  // stored below.
  index_own_announcement(t, full, owner.store, now);

  auto record = std::make_shared<LocalAnnouncement>();
  record->announcement = std::move(public_announcement);
  record->org_messages = std::move(messages.messages);
  // The authority is recorded only when the messages depend on it, which is what refresh compares.
  if (messages.authority) record->authority = owner.authority;
  record->grants = std::move(messages.grants);
  record->service_generation = generation;
  // Publishes the record to lock-free readers such as `refresh_local_announcement`.
  local.stored->store(std::move(record));
  return generation;
}

}  // namespace

asio::awaitable<Status<adapter::AdapterError>> announce(AnnounceContext ctx, wire::Duration ttl,
                                                        std::optional<CapabilitySet> capabilities, bool force) {
  using S = Status<adapter::AdapterError>;
  const behavior::LocalAnnounceTables& local = ctx.tables->capabilities.local;
  for (int attempt = 0; attempt < kAnnounceAttempts; ++attempt) {
    // A failed lock ends the call before any attempt runs, so no version is consumed.
    std::optional<behavior::AnnounceLock::Guard> guard = local.lock->acquire(*ctx.tables->clock);
    if (!guard) {
      local.counters->lock_failures.fetch_add(1, std::memory_order_relaxed);
      co_return S(Err{behavior::announce_lock_unavailable()});
    }
    local.counters->attempts.fetch_add(1, std::memory_order_relaxed);
    // `std::exchange` hands the given set to the first attempt only and leaves `capabilities`
    // empty for the rest.
    const uint64_t generation = rebuild_local_announcement(ctx, ttl, std::exchange(capabilities, std::nullopt));
    // The guard moves into the decision, which is then responsible for releasing the lock.
    asio::awaitable<SendVerdict> decision = ctx.decide(ctx, std::move(*guard), generation, force);
    const SendVerdict verdict = co_await std::move(decision);
    if (verdict == SendVerdict::Done) co_return S(Unit{});
    // Every attempt after a Retry is forced, whatever the caller asked.
    force = true;
  }
  local.counters->exhausted.fetch_add(1, std::memory_order_relaxed);
  co_return S(Err{announce_attempts_exhausted()});
}

// ---- refresh --------------------------------------------------------------------------------

OwnershipSnapshot ownership_state_snapshot(const AuthorityTables& authority) {
  // With no store the kind stays NoStore and the revocation generation stays 0.
  OwnershipSnapshot s;
  const identity::StorePoisonStatus status = identity::store_poison_status(authority.installed_store->load());
  s.store = status.store;
  if (s.store) {
    s.kind = status.poisoned ? OwnershipSnapshot::Kind::Unusable : OwnershipSnapshot::Kind::Usable;
    if (!status.poisoned) s.revocation_generation = status.generation;
  }
  s.authority = authority.installed_authority->load();
  s.emission_generation = authority.emissions->load(std::memory_order_acquire);
  return s;
}

bool ownership_unchanged(const OwnershipSnapshot& a, const OwnershipSnapshot& b) {
  // A saturated emission generation never counts as unchanged. `emit_owner_cert_switch` pins it at
  // UINT64_MAX, where further emissions can no longer move it.
  if (a.emission_generation == std::numeric_limits<uint64_t>::max()) return false;
  if (a.emission_generation != b.emission_generation) return false;
  if (a.kind != b.kind) return false;
  // Store identity matters for Usable and Unusable snapshots; two NoStore snapshots both hold
  // null.
  if (a.kind != OwnershipSnapshot::Kind::NoStore && a.store != b.store) return false;
  if (a.kind == OwnershipSnapshot::Kind::Usable && a.revocation_generation != b.revocation_generation) return false;
  // Compared by pointer: a reloaded but equal authority counts as a change.
  return a.authority == b.authority;
}

namespace {

// Re-signs the stored announcement with the certificate state `cert`, under the announce lock.
void reissue_local_announcement(const AnnounceContext& ctx, const std::optional<identity::OrgCert>& cert,
                                uint64_t now) {
  const NodeTables& t = *ctx.tables;
  const behavior::LocalAnnounceTables& local = t.capabilities.local;
  std::optional<behavior::AnnounceLock::Guard> guard = local.lock->acquire(*t.clock);
  // Without the lock nothing is reissued; the caller's next pass reads the state again.
  if (!guard) return;
  const std::shared_ptr<const LocalAnnouncement> current = local.stored->load();
  // A no-op when nothing is stored or another caller already stored this certificate state.
  if (!current || current->announcement.owner_cert == cert) return;
  behavior::CapabilityAnnouncement reissued = current->announcement.clone();
  reissued.owner_cert = cert;
  reissued.version = local.next_version();
  reissued.timestamp_ns = behavior::announcement_timestamp_ns(t.clock->wall());
  // Re-signed only if the stored announcement was signed, keeping unsigned ones unsigned.
  if (reissued.signature) behavior::sign_local_announcement(*ctx.keypair, reissued);
  index_own_announcement(t, reissued, t.authority.installed_store->load(), now);
  auto record = std::make_shared<LocalAnnouncement>();
  record->announcement = std::move(reissued);
  // The reissued record keeps the service generation but carries no organisation messages, grants
  // or authority.
  record->service_generation = current->service_generation;
  local.stored->store(std::move(record));
  local.counters->reissues.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::optional<behavior::RefreshedAnnouncement> refresh_local_announcement(const AnnounceContext& ctx, uint64_t now) {
  const NodeTables& t = *ctx.tables;
  const behavior::LocalAnnounceTables& local = t.capabilities.local;
  for (int pass = 0; pass < kRefreshPasses; ++pass) {
    const std::shared_ptr<const LocalAnnouncement> stored = local.stored->load();
    if (!stored) return std::nullopt;
    // Services changed since the record was built: the caller must run a full announce.
    if (stored->service_generation != local.services->generation()) return std::nullopt;
    // Taken before the certificate check and the JSON, so a change during either shows against
    // `after`.
    const OwnershipSnapshot before = ownership_state_snapshot(t.authority);
    const OwnerCertState owner = owner_cert_state(t.authority, now);
    if (owner.cert != stored->announcement.owner_cert) {
      reissue_local_announcement(ctx, owner.cert, now);
      // The loop reads the reissued record on its next pass, or reissues again if the lock was
      // unavailable.
      continue;
    }
    std::string json = stored->announcement.to_json();
    const uint64_t generation = local.services->generation();
    // A record without an authority or grants places no requirement on the current ones.
    const bool authority_same = !stored->authority || stored->authority == t.authority.installed_authority->load();
    const bool grants_same = !stored->grants || stored->grants == t.capabilities.org.load();
    const OwnershipSnapshot after = ownership_state_snapshot(t.authority);
    const bool inputs_same = generation == stored->service_generation && authority_same && grants_same;
    if (!inputs_same) return std::nullopt;
    // The ownership state moved while the JSON was written, so the pass is repeated.
    if (!ownership_unchanged(before, after)) continue;
    return behavior::RefreshedAnnouncement{std::move(json), stored->org_messages, stored->service_generation};
  }
  // Sixteen passes without a stable ownership state give nothing, and a full announce is needed.
  return std::nullopt;
}

asio::awaitable<void> authority_reannounce_task(std::weak_ptr<MeshNode> node, runtime::ShutdownSignal shutdown) {
  // Checked once at the start; a shutdown after this point does not stop the announce.
  const std::shared_ptr<MeshNode> held = node.lock();
  if (!held || shutdown.is_set()) co_return;
  asio::awaitable<Status<adapter::AdapterError>> announced = held->announce_capabilities(kReannounceTtl);
  (void)co_await std::move(announced);
}

}  // namespace qel::mesh
