// The announcement branches: 0x0C00 capability announcements over one node's own tables (the
// node has no socket, so nothing is re-flooded: the re-flood is a task of its own, whose peer list
// is measured alone), the replay of the stored announcements to a new peer, and 0x0C04
// organisation capability messages through their receive path with the flood memory and the row
// store at their limits.
#include "bench/receive_costs/cost_case.hpp"
#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/behavior/org_capability_message.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "src/adapter/qel/mesh/core/peer_list.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_evaluation.hpp"
#include "src/runtime/runtime.hpp"
#include "src/adapter/qel/behavior/sensing/evaluation_gate.hpp"
#include "src/adapter/qel/behavior/sensing/relay_state.hpp"
#include "tests/subnet/fixtures.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qel::bench {
namespace {

using namespace qel::mesh;
using behavior::CapabilityAnnouncement;

constexpr uint64_t kSelf = 0x0C00'0001;
constexpr uint64_t kRelay = 0x0C00'0002;
constexpr uint64_t kSessions = 16'384;  // max_sessions
constexpr uint64_t kWallNs = 1'767'225'600'000'000'000ull;

wire::Ed25519SigningKey key_for(uint64_t n, uint8_t tag) {
  std::array<uint8_t, 32> seed{};
  for (size_t b = 0; b < 8; ++b) seed[b] = static_cast<uint8_t>(n >> (8 * b));
  seed[31] = tag;
  return wire::Ed25519SigningKey::from_seed(seed);
}

CapabilityAnnouncement announcement(const wire::Ed25519SigningKey& key, uint64_t version, uint8_t hops) {
  CapabilityAnnouncement a;
  a.entity_id = identity::EntityId(key.public_key());
  a.node_id = identity::derive_node_id(a.entity_id);
  a.version = version;
  a.timestamp_ns = kWallNs;
  a.ttl_secs = 600;
  a.hop_count = hops;
  for (const char* t : {"hardware.memory_gb=64", "software.os=linux", "nat:open"}) {
    a.capabilities.tags.insert(behavior::Tag::parse(t).value());
  }
  a.capabilities.metadata = {{"region", "eu-west-1"}};
  const std::string transcript = a.signed_payload();
  a.signature = key.sign({reinterpret_cast<const uint8_t*>(transcript.data()), transcript.size()});
  return a;
}

std::vector<wire::SharedBytes> events_of(const CapabilityAnnouncement& a) {
  const std::string json = a.to_json();
  return {wire::SharedBytes::copy_of({reinterpret_cast<const uint8_t*>(json.data()), json.size()})};
}

struct Receiver {
  Receiver() { clock.set_wall(WallTime(std::chrono::nanoseconds(kWallNs + 1'000'000'000))); }
  ManualClock clock;
  std::shared_ptr<NodeTables> tables =
      NodeTables::create(console_config(std::array<uint8_t, 32>{1}), kSelf, clock).value();
  AnnouncementReceiver node = AnnouncementReceiver::of(*tables);
  AnnouncementSendPath path = AnnouncementSendPath::of(*tables, nullptr);

  void handle(uint64_t sender, const std::vector<wire::SharedBytes>& events) {
    handle_capability_announcements(node, path, sender, events, clock);
  }
  // `count` seen entries of other nodes.
  void fill_seen(uint64_t count) {
    for (uint64_t n = 0; n < count; ++n) tables->announcements.seen->insert(0x1'0000'0000 + n, 1, false, clock.now());
  }
  // `count` stored and indexed announcements of other nodes (copies of one under other node ids).
  void fill_stored(uint64_t count) {
    CapabilityAnnouncement a = announcement(key_for(0, 0x77), 1, 1);
    for (uint64_t n = 0; n < count; ++n) {
      a.node_id = 0x2'0000'0000 + n;
      (void)tables->announcements.latest_signed->offer(a);
      (void)tables->capabilities.index->apply(behavior::CapabilityEntry::from_announcement(a, std::nullopt, clock));
    }
  }
};

// The same copy again, while the seen table holds `entries` entries.
struct Duplicate : Receiver, CostFixture {
  explicit Duplicate(uint64_t entries) {
    fill_seen(entries > 0 ? entries - 1 : 0);
    events = events_of(announcement(key_for(1, 0x55), 1, 1));
    handle(kRelay, events);
  }
  void run(uint64_t) override { handle(kRelay, events); }
  std::vector<wire::SharedBytes> events;
};

// A new version of one relayed announcement each run, while `entries` other nodes' announcements
// are stored and indexed and the seen table is full.
struct NewVersion : Receiver, CostFixture {
  explicit NewVersion(uint64_t entries) {
    fill_stored(entries);
    if (entries > 0) fill_seen(tables->announcements.seen->capacity());
  }
  void rearm(uint64_t runs) override {
    batch.clear();
    for (uint64_t i = 0; i < runs; ++i) batch.push_back(events_of(announcement(origin, next++, 1)));
    at = 0;
  }
  void run(uint64_t) override { handle(kRelay, batch[at++]); }
  wire::Ed25519SigningKey origin = key_for(1, 0x55);
  uint64_t next = 1;
  std::vector<std::vector<wire::SharedBytes>> batch;
  size_t at = 0;
};

// The first signed direct announcement of a peer not bound yet, while `entries` other peers are
// bound with sessions: the new binding brings the entity index in line.
struct NewBinding : Receiver, CostFixture {
  explicit NewBinding(uint64_t entries) {
    for (uint64_t p = 0; p < entries; ++p) {
      const uint64_t peer = 0x1'0000'0000 + p;
      subnet::testing::install_session(*tables->sessions.table, peer, 0x9000'0000 + p);
      (void)tables->identity.bindings->bind_proven(peer, identity::EntityId(key_for(p, 0x66).public_key()),
                                                   0x9000'0000 + p);
    }
    refresh_entity_index(*tables->org_routing.entity_index, *tables->org_routing.record_index,
                         *tables->sessions.table, *tables->identity.bindings);
  }
  void rearm(uint64_t runs) override {
    for (const Ready& r : ready) {
      tables->sessions.table->with_write(r.peer, [](auto& m, const auto& k) { m.erase(k); });
      (void)tables->capabilities.index->remove_node(r.peer);
      (void)tables->announcements.seen->forget_node(r.peer);
    }
    ready.clear();
    for (uint64_t i = 0; i < runs; ++i) {
      const CapabilityAnnouncement a = announcement(key_for(next++, 0x99), 1, 0);
      subnet::testing::install_session(*tables->sessions.table, a.node_id, 0x7000'0000 + next);
      ready.push_back(Ready{a.node_id, events_of(a)});
    }
    at = 0;
  }
  void run(uint64_t) override {
    const Ready& r = ready[at++];
    handle(r.peer, r.events);
    tables->identity.bindings->unbind(r.peer);  // the table stays at its size
  }
  struct Ready {
    uint64_t peer = 0;
    std::vector<wire::SharedBytes> events;
  };
  std::vector<Ready> ready;
  size_t at = 0;
  uint64_t next = 0x100000;
};

// What a new peer is replayed: the texts of every stored announcement still fresh.
struct Replay : Receiver, CostFixture {
  explicit Replay(uint64_t entries) { fill_stored(entries); }
  void run(uint64_t) override {
    const auto texts = tables->announcements.latest_signed->fresh_json(kRelay, clock.wall());
    sink += texts.size();
  }
  size_t sink = 0;
};

// The peer list a re-flood task takes at its start, with `entries` sessions.
struct FloodPeers : Receiver, CostFixture {
  explicit FloodPeers(uint64_t entries) {
    for (uint64_t p = 0; p < entries; ++p) subnet::testing::install_session(*tables->sessions.table, 0x1'0000'0000 + p, p + 1);
  }
  void run(uint64_t) override {
    collect_peer_list(*tables->sessions.table, kRelay, peers);
    sink += peers.size();
  }
  std::vector<PeerListEntry> peers;
  size_t sink = 0;
};

// The sensing step of an accepted announcement, with sensing on and this node relaying `entries`
// interests (each of its own name), as the branch takes it: through its re-plan pacer, whose
// re-plan puts every relayed name to the evaluation gate again (which skips each: a deferred run
// waits for every one). The fixture has made the pacer's first re-plan; the runs come within its
// window and on, each re-plan of the pacer running on the runtime's worker.
struct SensingReplan : Receiver, CostFixture {
  explicit SensingReplan(uint64_t entries) {
    sensing = std::make_unique<SensingContext>(sensing_context(
        *tables, std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::from_signing_key(key_for(0, 0x44))),
        nullptr));
    tables->sensing.relay->install(sensing::SensingController{}, 4096, 3, sensing::Duration::from_secs(30));
    tables->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
      for (uint64_t n = 0; n < entries; ++n) {
        sensing::ControlledInterest c;
        c.record.interest.name = "sensor/" + std::to_string(n);
        relay->interests.emplace(std::pair{c.record.interest.name, sensing::sensing_interest_key(c.record.interest)},
                                 std::move(c));
      }
      return 0;
    });
    // Each name has run and has a deferred run waiting: the gate skips it now.
    for (uint64_t n = 0; n < entries; ++n) {
      const sensing::Key32 key = sensing::EvaluationGate::key_of("sensor/" + std::to_string(n));
      (void)tables->sensing.evaluation_gate->decide(key, clock.now());
      (void)tables->sensing.evaluation_gate->decide(key, clock.now());
    }
    pacer->trigger(clock.now());
  }
  void run(uint64_t) override { pacer->trigger(clock.now()); }
  std::unique_ptr<SensingContext> sensing;
  std::shared_ptr<SensingReplanPacer> pacer = std::make_shared<SensingReplanPacer>(
      [this](MonoTime now) { schedule_sensing_evaluation(*sensing, now); }, clock);
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};  // gone first: no re-plan outlives the rest
};

// ---- 0x0C04 ----------------------------------------------------------------------------------

constexpr uint64_t kNow = 1'700'000'000;

struct OrgWorld {
  OrgWorld() {
    authority->org = org;
    authority->owner_audience = owner_audience;
    authority->owner_key = wire::Secret<32>(owner_key);
    authority->own_subject = identity::EntityId(key_for(0, 0x33).public_key());
    authority->own_generation = 1;
    authority->skew_secs = 60;
    authority->directory = "authority";
    state->authority = authority;
  }
  behavior::OrgCapabilitySource source() const {
    return {[s = state] { return std::shared_ptr<const behavior::OrgCapabilityState>(s); },
            [](const std::string&) { return false; }};
  }
  // An owner-audience message of the member with key `n`, one tag, as the event a peer forwards.
  std::vector<uint8_t> message(uint64_t n, uint64_t issue) const {
    const identity::EntityKeypair member = identity::EntityKeypair::from_signing_key(key_for(n, 0x11));
    identity::OrgCert cert;
    cert.subject = member.entity_id();
    cert.not_before = kNow - 3600;
    cert.not_after = kNow + 86400;
    cert.generation = 1;
    cert.sign(org_key);
    behavior::CapabilitySet set;
    set.tags.insert(*behavior::Tag::parse("sensor:temp"));
    const std::vector<uint8_t> payload = behavior::org_capability_signing_bytes(set);
    const auto record = behavior::OrgScopedAnnouncement::seal(member, org, cert, owner_audience, behavior::GrantId{},
                                                              owner_key, issue, kNow + 600, payload)
                            .value();
    return behavior::encode_org_capability_event(record, 1);
  }
  behavior::OrgEventReport receive(const std::vector<uint8_t>& event, uint64_t sender) {
    return behavior::receive_org_capability_event(event, sender, kNow, source(), flood, store, stats, cost,
                                                  [](std::vector<uint8_t>, uint64_t) {});
  }

  wire::Ed25519SigningKey org_key = key_for(0, 0x22);
  identity::OrgId org = org_key.public_key();
  behavior::AudienceId owner_audience{0xA0};
  behavior::Bytes32 owner_key{0x0B};
  std::shared_ptr<behavior::OrgCapabilityAuthority> authority = std::make_shared<behavior::OrgCapabilityAuthority>();
  std::shared_ptr<behavior::OrgCapabilityState> state = std::make_shared<behavior::OrgCapabilityState>();
  behavior::OrgCapabilityStore store;
  behavior::OrgCapabilityStats stats;
  behavior::OrgCapabilityFlood flood;
  behavior::OrgCapabilityCost cost;
};

// A message received again (a replay), while the flood memory holds `entries` live messages.
struct OrgReplay : OrgWorld, CostFixture {
  explicit OrgReplay(uint64_t entries) {
    event = message(1, 1);
    (void)receive(event, 0xAA);
    for (uint64_t n = 1; n < entries; ++n) {
      behavior::Bytes32 signer{};
      for (size_t b = 0; b < 8; ++b) signer[b] = static_cast<uint8_t>(n >> (8 * b));
      (void)flood.admit(behavior::OrgFloodKey{signer, {}, owner_audience, 1}, 1, 0x1000 + n % 16, kNow);
    }
  }
  void run(uint64_t) override { (void)receive(event, 0xAA); }
  std::vector<uint8_t> event;
};

// A new member's first message while the row store holds `entries` rows, none of which may be
// evicted: the owner audience's 1,024 and seven protected grants' 1,024 each. The store has no
// room, and the flood memory forgets the message again. With the store empty the row is taken;
// the run then removes it and its flood entry, so that the store and the memory stay empty.
struct OrgNoRoom : OrgWorld, CostFixture {
  explicit OrgNoRoom(uint64_t entries) : empty(entries == 0) {
    const auto fill = [&](uint8_t kind, const behavior::Bytes32& scope, uint64_t count, std::size_t limit) {
      for (uint64_t n = 0; n < count; ++n) {
        behavior::Bytes32 announcer{};
        for (size_t b = 0; b < 8; ++b) announcer[b] = static_cast<uint8_t>(n >> (8 * b));
        announcer[31] = 0xEE;
        behavior::OrgCapabilityRow row;
        row.issue = 1;
        row.expiry = kNow + 600;
        (void)store.apply(behavior::org_row_key(kind, scope, owner_audience, announcer), row, limit, kNow,
                          state->protected_grants);
      }
    };
    if (entries == 0) return;
    for (uint8_t g = 1; g <= 7; ++g) state->protected_grants.insert(behavior::Bytes32{g});
    for (const behavior::Bytes32& grant : state->protected_grants) {
      fill(behavior::kGrantedRowKind, grant, behavior::kAudienceGroupLimit, behavior::kGrantedRowLimit);
    }
    fill(behavior::kOwnerRowKind, org, behavior::kAudienceGroupLimit, behavior::kOwnerRowLimit);
  }
  void rearm(uint64_t runs) override {
    batch.clear();
    for (uint64_t i = 0; i < runs; ++i) {
      const uint64_t n = next++;
      std::vector<uint8_t> event = message(n, 1);
      const auto record = behavior::parse_org_capability_event(event).value().record;
      batch.push_back(Ready{std::move(event), behavior::org_flood_key(record),
                            behavior::org_row_key(behavior::kOwnerRowKind, org, owner_audience, record.signer.bytes())});
    }
    at = 0;
  }
  void run(uint64_t) override {
    const Ready& r = batch[at++];
    (void)receive(r.event, 0xAA);
    if (empty) {
      store.remove_rows(std::span<const behavior::OrgRowKey>(&r.row, 1));
      flood.forget(r.flood);
    }
  }
  struct Ready {
    std::vector<uint8_t> event;
    behavior::OrgFloodKey flood;
    behavior::OrgRowKey row;
  };
  const bool empty;
  std::vector<Ready> batch;
  size_t at = 0;
  uint64_t next = 0x100;
};

template <typename F>
std::function<std::unique_ptr<CostFixture>(uint64_t)> make() {
  return [](uint64_t entries) -> std::unique_ptr<CostFixture> { return std::make_unique<F>(entries); };
}

const RegisterCost kDuplicate{{"0x0C00 announcement, a duplicate", "seen announcements", kSeenAnnouncementCapacity,
                               make<Duplicate>(), 1}};
const RegisterCost kNewVersion{{"0x0C00 relayed announcement, new version", "stored announcements (and seen, index)",
                                kLatestSignedCapacity, make<NewVersion>()}};
const RegisterCost kNewBinding{{"0x0C00 signed direct copy, new peer", "identity bindings (entity index)", kSessions,
                                make<NewBinding>()}};
const RegisterCost kReplay{{"0x0C00 replay texts for a new peer", "stored announcements", kLatestSignedCapacity,
                            make<Replay>()}};
const RegisterCost kFloodPeers{{"0x0C00/0x0C04 re-flood's peer list", "sessions", kSessions, make<FloodPeers>()}};
const RegisterCost kSensingReplan{{"0x0C00 accepted, sensing on: re-plan", "relayed sensing interests", 4'096,
                                   make<SensingReplan>()}};
const RegisterCost kOrgReplay{{"0x0C04 message again (a replay)", "org capability flood memory",
                               behavior::kOrgCapabilityFloodLimit, make<OrgReplay>(), 1}};
const RegisterCost kOrgNoRoom{{"0x0C04 new message, no room for its row", "org capability rows",
                               behavior::kOwnerRowLimit, make<OrgNoRoom>()}};

}  // namespace
}  // namespace qel::bench
