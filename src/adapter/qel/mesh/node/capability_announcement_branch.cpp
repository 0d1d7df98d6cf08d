/*
 * Receives capability announcements, decides what each copy teaches the node, and passes fresh
 * ones on. Each event goes through receive_one. It is first deduplicated by byte digest and by
 * (origin, version, direct), then checked for signature and id. A signed direct copy seen for the
 * first time binds its origin and assigns a subnet. First copies also teach routes and are
 * forwarded by a detached task. Every copy then goes into the capability index, whose verdict is
 * written back to the seen table. Sensing re-plans are rate-limited by each handler's pacer.
 * Stored signed announcements are replayed to new peers in two delayed passes.
 */
#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"

#include "src/adapter/qel/behavior/announcement_ingest.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/core/peer_list.hpp"
#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/org/origin_binding.hpp"
#include "src/adapter/qel/mesh/org/ownership_floors.hpp"
#include "src/adapter/qel/mesh/upkeep/binding_checks.hpp"
#include "src/adapter/qel/subnet/assignment.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace qel::mesh {

namespace {

using behavior::CapabilityAnnouncement;

// A view over the string's bytes, valid only while `json` is alive and unchanged.
std::span<const uint8_t> json_bytes(const std::string& json) {
  return {reinterpret_cast<const uint8_t*>(json.data()), json.size()};
}

// Null when no revocation store is installed; callers pass that on as no floors.
std::shared_ptr<const identity::FloorMap> installed_floors(const InstalledStoreSlot& slot) {
  const std::shared_ptr<identity::RevocationCore> store = slot.load();
  return store ? store->current_floors() : nullptr;
}

// The sender's subnet by the node's assignment rules over the announced tags.
void assign_announced_subnet(const AnnouncementReceiver& node, uint64_t sender, const CapabilityAnnouncement& a) {
  const auto& rules = node.subnets.assignment_rules;
  // Without assignment rules no subnet is recorded for the sender.
  if (!rules) return;
  std::vector<std::string> texts;
  texts.reserve(a.capabilities.tags.size());
  for (const behavior::Tag& t : a.capabilities.tags) texts.push_back(t.text());
  record_peer_subnet(*node.subnets.peer_subnets, sender, subnet::assign_subnet_id(*rules, texts));
}

// A relayed copy: the origin can be reached through the sender, `hops` hops further on.
void learn_route(const AnnouncementReceiver& node, uint64_t origin, uint64_t sender, uint8_t hops) {
  const std::optional<PeerAddr> at = node.addresses.peer_addrs->get(sender);
  if (!at) return;
  // Example: hops 1 gives rank 3. A uint16 holds 255 + 2 without wrapping.
  const auto rank = static_cast<uint16_t>(hops + 2);
  // The address is merged as a route through the sender only when the address index maps it back
  // to that sender; otherwise it is merely offered as a ranked address.
  if (node.sessions.address_index->get(*at) == sender) {
    node.addresses.book->merge_route_candidate(origin, *at, sender, rank);
  } else {
    node.addresses.book->offer_ranked_addr(origin, *at, rank);
  }
}

// Marks the seen entry of `a` as taken by the index or not. A mark of taken is checked against the
// index afterwards: the entry may have been pushed out since the apply (its unindexing then came
// before the mark), and a mark left saying taken would drop every copy of that version to come.
void mark_indexed(SeenAnnouncements& seen, const behavior::CapabilityIndex& index, const CapabilityAnnouncement& a,
                  bool indexed) {
  const bool direct = a.hop_count == 0;
  seen.set_indexed(a.node_id, a.version, direct, indexed);
  if (!indexed) return;
  const std::optional<uint64_t> held = index.held_version({0, a.node_id});
  // The mark of taken is withdrawn when the index holds no version of the node, or only one older
  // than this announcement's.
  if (!held || *held < behavior::CapabilityEntry::announcement_version(a.version)) {
    seen.set_indexed(a.node_id, a.version, direct, false);
  }
}

// One event; returns at the step that refuses it. Without `path` the copy is taken in but neither
// stored nor passed on, and teaches no route.
void receive_one(const AnnouncementReceiver& node, const AnnouncementSendPath* path, uint64_t sender,
                 std::span<const uint8_t> payload, const Clock& clock) {
  SeenAnnouncements& seen = *node.announcements.seen;
  // A byte-for-byte copy of an accepted one costs a hash and a lookup.
  const SeenAnnouncements::Digest digest = seen.digest_of(payload);
  // A digest hit drops the copy before any parsing.
  if (seen.contains_bytes(digest)) return;
  std::optional<CapabilityAnnouncement> parsed = CapabilityAnnouncement::from_json(payload);
  if (!parsed) return;
  CapabilityAnnouncement& a = *parsed;
  const uint64_t origin = a.node_id;
  const uint8_t hops = a.hop_count;
  const bool direct = hops == 0;
  // A copy with hop count 0 must come from its origin itself.
  if (direct && origin != sender) return;
  // The node's own announcement coming back to it is dropped.
  if (origin == node.self) return;
  // Seen but not indexed: the index refused it for room or pushed it out since. Indexed again;
  // the flood has had it.
  const SeenAnnouncements::Seen earlier = seen.lookup(origin, a.version, direct);
  if (earlier == SeenAnnouncements::Seen::Indexed) return;
  const bool first_seen = earlier == SeenAnnouncements::Seen::No;

  // Unsigned copies pass only when signatures are not required. Every signed copy bumps the
  // counter, including those that fail verification.
  const bool signed_announcement = a.signature.has_value();
  if (!signed_announcement && node.require_signed) return;
  if (signed_announcement) {
    node.announcements.signature_checks->fetch_add(1, std::memory_order_relaxed);
    if (a.verify_signature() != behavior::SignatureCheck::Verified) return;
  }
  // Signed or not, the origin id must equal the id derived from the announced entity id.
  if (identity::derive_node_id(a.entity_id) != origin) return;
  // Binding, subnet assignment, marking as seen and forwarding happen only for the first copy of a
  // key. A copy seen before but not indexed goes straight to the ingest.
  if (first_seen) {
    if (signed_announcement && direct) {
      const identity::BindOutcome bound =
          bind_entity_origin(*node.org_routing.entity_index, *node.org_routing.record_index, *node.sessions.table,
                             *node.identity.bindings, sender, a.entity_id);
      // A conflicting binding drops the copy before it is marked seen, so a later copy is checked
      // again.
      if (bound == identity::BindOutcome::Conflict) return;
      // A copy handled as its session went binds a peer whose departure has run: the teardown
      // looks at it (unbound unless the index holds an entry of it by then).
      if (bound == identity::BindOutcome::Bound &&
          !node.sessions.table->with_read(sender, [](const SessionTableEntry&) {})) {
        node.upkeep.binding_checks->note(sender);
      }
      assign_announced_subnet(node, sender, a);
    }
    // The copy is marked seen only after every check has passed, so a refused copy cannot shadow a
    // valid one of the same version.
    seen.insert(origin, a.version, direct, clock.now());
    seen.remember_bytes(digest, origin, a.version, direct);

    if (!direct && path) learn_route(node, origin, sender, hops);
    // Forwarding stops at kAnnouncementHopLimit, and the incremented hop count is capped at 255. A
    // signed forwarded copy is also offered to the latest-signed table.
    if (hops < kAnnouncementHopLimit && path) {
      CapabilityAnnouncement forwarded = a.clone();
      forwarded.hop_count = static_cast<uint8_t>(std::min<unsigned>(hops + 1U, 255U));
      std::string json = forwarded.to_json();
      if (signed_announcement) node.announcements.latest_signed->offer(forwarded, json);
      spawn_announcement_forward(std::move(json), origin, sender, *path);
    }
  }

  // Stripping and tag filtering come after the forward, so only the indexed copy loses them. Heat
  // tags are kept only when the sender is the node itself.
  behavior::strip_reserved_metadata(a);
  if (sender != node.self) behavior::filter_heat_tags(a.capabilities.tags);
  behavior::CapabilityIndex& index = *node.capabilities.index;
  const bool indexed = ingest_announcement(index, *node.revocation_store, a, signed_announcement, sender, clock);
  // A mark is written when the index refused the copy or when this is a retake of one seen before;
  // a first copy that was taken keeps its insert.
  if (!indexed || !first_seen) mark_indexed(seen, index, a, indexed);
  // A copy seen before that the index refused again changed nothing.
  if (first_seen || indexed) {
    if (node.sensing_enabled && node.capabilities.generation) raise_generation(*node.capabilities.generation);
    if (node.sensing_enabled && node.evaluate_sensing) node.evaluate_sensing(clock.now());
  }
  // Any hint held for the origin is removed once a copy has passed the checks, whether or not the
  // index took it.
  node.upkeep.hints->remove_node_hint(origin);
}

// Each receiver built here gets its own pacer, so re-plans are paced per handler.
AnnouncementReceiver receiver_of(const NodeTables& t, std::function<void(MonoTime)> evaluate_sensing) {
  AnnouncementReceiver node = AnnouncementReceiver::of(t);
  if (evaluate_sensing) {
    auto pacer = std::make_shared<SensingReplanPacer>(std::move(evaluate_sensing), *t.clock);
    node.evaluate_sensing = [pacer](MonoTime now) { pacer->trigger(now); };
  }
  return node;
}

int64_t nanos_of(MonoTime t) { return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(); }

class CapabilityAnnouncementHandler final : public InboundHandler {
 public:
  CapabilityAnnouncementHandler(const NodeTables& t, std::function<void(MonoTime)> evaluate_sensing)
      : node_(receiver_of(t, std::move(evaluate_sensing))), path_(AnnouncementSendPath::of(t, nullptr)) {}

  void handle(const InboundMessage& message, const PacketContext& packet) override {
    // The stored path has no transport. Each packet's transport goes into a copy, so forwards
    // leave on the transport the copy arrived by.
    AnnouncementSendPath path = path_;
    path.transport = packet.transport;
    handle_capability_announcements(node_, path, message.sender, message.events, packet.clock);
  }

 private:
  const AnnouncementReceiver node_;
  const AnnouncementSendPath path_;
};

}  // namespace

void SensingReplanPacer::replan(MonoTime now) {
  // The time is stored before the re-plan runs, so a trigger racing it sees the window already
  // begun.
  last_.store(nanos_of(now), std::memory_order_release);
  replans_.fetch_add(1, std::memory_order_relaxed);
  replan_(now);
}

void SensingReplanPacer::trigger(MonoTime now) {
  if (pending_.load(std::memory_order_acquire)) return;  // the re-plan at the window's end covers it
  const int64_t last = last_.load(std::memory_order_acquire);
  const int64_t at = nanos_of(now);
  const int64_t window = kSensingReplanWindow.count();
  // Quiet means no re-plan has run yet, the clock went back, or the window has passed. Example:
  // with window W and the last re-plan at t=0, a trigger at t=0.3W spawns one deferred re-plan
  // after 0.7W.
  const bool quiet = last == std::numeric_limits<int64_t>::min() || at < last || at - last >= window;
  if (quiet) return replan(now);
  // The exchange lets only one of several concurrent triggers spawn the deferred re-plan.
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  runtime::Runtime* rt = runtime::Runtime::try_current();
  // Outside a runtime there is nothing to spawn on, so the flag is cleared and the re-plan runs at
  // once.
  if (!rt) {
    pending_.store(false, std::memory_order_release);
    return replan(now);
  }
  // shared_from_this keeps the pacer alive until the deferred re-plan has run.
  rt->spawn_detached(deferred(shared_from_this(), Nanos(last + window - at)));
}

asio::awaitable<void> SensingReplanPacer::deferred(std::shared_ptr<SensingReplanPacer> self, Nanos delay) {
  co_await runtime::sleep(delay);
  // The deferred re-plan stamps the time it wakes, not the time of the trigger.
  const MonoTime now = self->clock_->now();
  self->last_.store(nanos_of(now), std::memory_order_release);
  self->pending_.store(false, std::memory_order_release);
  self->replans_.fetch_add(1, std::memory_order_relaxed);
  self->replan_(now);
}

AnnouncementSendPath AnnouncementSendPath::of(const NodeTables& t, std::shared_ptr<adapter::Transport> transport) {
  return AnnouncementSendPath{t.sessions.table, t.sessions.address_index, t.addresses.book, t.addresses.blocked,
                              t.node_id,        std::move(transport)};
}

AnnouncementReceiver AnnouncementReceiver::of(const NodeTables& t) {
  return AnnouncementReceiver{
      .self = t.node_id,
      .require_signed = t.config.require_signed_announcements,
      .sensing_enabled = t.config.sensing_enabled,
      .announcements = t.announcements,
      .capabilities = t.capabilities,
      .addresses = t.addresses,
      .sessions = t.sessions,
      .upkeep = t.upkeep,
      .org_routing = t.org_routing,
      .identity = t.identity,
      .subnets = t.subnets,
      .revocation_store = t.authority.installed_store,
  };
}

// Returns false only when the index refused for room (Full or OverLimit). Any other outcome,
// including an empty one, counts as taken.
bool ingest_announcement(behavior::CapabilityIndex& index, const InstalledStoreSlot& store,
                         const CapabilityAnnouncement& a, bool signed_announcement, uint64_t sender,
                         const Clock& clock) {
  std::optional<identity::OwnerBinding> owner;
  {
    const std::shared_ptr<const identity::FloorMap> floors = installed_floors(store);
    owner = a.verified_owner(signed_announcement, floors.get(), clock);
  }
  const auto applied =
      index.apply(behavior::CapabilityEntry::from_announcement(a, owner, clock), behavior::kNoNodeLimit, sender);
  if (applied && (*applied == behavior::ApplyOutcome::Full || *applied == behavior::ApplyOutcome::OverLimit)) {
    return false;
  }
  // An announcement with no verified owner needs no floor check.
  if (!owner) return true;
  // The floors are loaded again after the apply, so the ownership check uses whatever store is
  // installed by then.
  const std::shared_ptr<const identity::FloorMap> floors = installed_floors(store);
  check_ownership_floors(index, floors.get(), a.entity_id, *owner);
  return true;
}

void handle_capability_announcements(const AnnouncementReceiver& node, const AnnouncementSendPath& path,
                                     uint64_t sender, std::span<const wire::SharedBytes> events, const Clock& clock) {
  for (const wire::SharedBytes& event : events) receive_one(node, &path, sender, event.span(), clock);
}

void retake_stored_announcement(const AnnouncementReceiver& node, uint64_t peer, const Clock& clock) {
  const std::shared_ptr<const CapabilityAnnouncement> stored = node.announcements.latest_signed->get(peer);
  // Nothing is retaken when no signed copy is stored for the peer or that copy is no longer fresh.
  if (!stored || !announcement_fresh(*stored, clock.wall())) return;
  CapabilityAnnouncement direct = stored->clone();
  direct.hop_count = 0;  // outside the signed transcript
  const std::string json = direct.to_json();
  // Goes through the same checks as a received direct copy, with the peer as the sender.
  receive_one(node, nullptr, peer, json_bytes(json), clock);
}

asio::awaitable<void> forward_announcement_task(std::string json, uint64_t origin, uint64_t sender,
                                                AnnouncementSendPath path) {
  const std::optional<PeerAddr> origin_at = path.book->best_addr(origin);
  const SendRefs refs = path.refs();
  const std::vector<PeerListEntry> peers = collect_peer_list(*path.sessions, sender);
  for (const PeerListEntry& peer : peers) {
    // A peer is skipped when its address is the origin's best known address or is blocked.
    if (origin_at && peer.addr == *origin_at) continue;
    if (path.blocked->contains(peer.addr)) continue;
    // A failed send has its charge given back; the next peer follows.
    auto send = send_subprotocol(refs, path.transport, peer.node_id, kCapabilityAnnouncementSubprotocol,
                                 json_bytes(json));
    auto sent = co_await std::move(send);
    (void)sent;
  }
}

void spawn_announcement_forward(std::string json, uint64_t origin, uint64_t sender, const AnnouncementSendPath& path) {
  // A path with no transport forwards nothing.
  if (!path.transport) return;
  runtime::spawn_detached(forward_announcement_task(std::move(json), origin, sender, path));
}

asio::awaitable<void> replay_announcements(const AnnouncementSendPath& path, const LatestSignedAnnouncements& table,
                                           uint64_t peer, WallTime now) {
  // A peer without a session gets nothing.
  if (!path.sessions->get(peer)) co_return;
  const SendRefs refs = path.refs();
  const std::vector<std::shared_ptr<const std::string>> texts = table.fresh_json(peer, now);
  for (const std::shared_ptr<const std::string>& json : texts) {
    auto send = send_subprotocol(refs, path.transport, peer, kCapabilityAnnouncementSubprotocol, json_bytes(*json));
    auto sent = co_await std::move(send);
    (void)sent;
  }
}

asio::awaitable<void> sync_announcements_to_peer(std::weak_ptr<MeshNode> node, uint64_t peer) {
  // Each pass sleeps its own delay, so the second pass begins that long after the first one ends.
  static constexpr std::array<Nanos, 2> kPasses{kReplayFirstPass, kReplaySecondPass};
  for (const Nanos delay : kPasses) {
    co_await runtime::sleep(delay);
    // The node is locked only to copy the path and the table, then released, so it is not held
    // across the sends.
    std::shared_ptr<MeshNode> held = node.lock();
    if (!held) co_return;
    const AnnouncementSendPath path = AnnouncementSendPath::of(*held->tables(), held->transport());
    const std::shared_ptr<LatestSignedAnnouncements> table = held->tables()->announcements.latest_signed;
    held.reset();
    const WallTime now = runtime::Runtime::current().clock().wall();
    auto pass = replay_announcements(path, *table, peer, now);
    co_await std::move(pass);
  }
}

// Each handler built here has its own receiver, and with it its own sensing pacer.
std::shared_ptr<InboundHandler> capability_announcement_handler(const NodeTables& tables,
                                                                std::function<void(MonoTime)> evaluate_sensing) {
  return std::make_shared<CapabilityAnnouncementHandler>(tables, std::move(evaluate_sensing));
}

}  // namespace qel::mesh
