// The 0x0C00 branch of the dispatcher over one node's own tables on a manual clock (the node has no
// socket, so nothing is re-flooded or sent). Events are arbitrary bytes, text edits of one valid
// signed announcement (fuzz/support/capability_fixture.hpp), or announcements of other keys, signed
// or not, with a hop count, version and tags from the input. The node has subnet assignment rules,
// so a signed direct copy gives its sender a subnet from the announced tag texts.
//
// Input: a first byte (bit 0: signatures not required); then up to 48 steps. A step's op byte picks
// what is sent (bits 0-1: raw bytes, the edited announcement, a signed announcement of another
// key, an unsigned one), the sender (bit 2: the announcement's origin, else a relay the node holds
// a session with), whether the node's sweep runs after it (bit 3) and how far the clock moves
// first (bits 4-7, 64 s each); then a piece: the raw event, the edit script, or the key byte, hop
// count and version of another key's announcement, then its tags: texts separated by ',' (those
// that do not parse are left out). Every event is handled twice.
//
// Nothing may crash. The stored signed announcements stay within the table's capacity, and each
// verifies, derives its node id, and carries a hop count from 1 to 15; the index never holds an
// entry of the node itself; a copy accepted once costs no signature check the second time; every
// level of a subnet the node records is 0 or a value some rule writes at that level.
//
// The node's tables live across inputs: each input starts with empty announcement tables, index,
// bindings, peer subnets, address book and organisation routing tables, and the wall clock back at
// the fixture's time.
#include "fuzz/support/at_input_end.hpp"
#include "fuzz/support/capability_fixture.hpp"
#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/session_fixture.hpp"
#include "src/adapter/qel/mesh/node/node_sweep.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/subnet/assignment.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kAnnouncingSelf = 0x0C00'0001;
constexpr uint64_t kRelay = 0x0C00'0002;

wire::PeerAddr relay_addr() { return wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 2}, 9000)); }

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The keys other announcements are signed with: key byte k picks key_of(k | 0x80), expanded once.
std::vector<wire::Ed25519SigningKey> other_keys() {
  std::vector<wire::Ed25519SigningKey> keys;
  keys.reserve(128);
  for (unsigned k = 0x80; k <= 0xFF; ++k) keys.push_back(testing::key_of(static_cast<uint8_t>(k)));
  return keys;
}

behavior::CapabilityAnnouncement other_key(const wire::Ed25519SigningKey& signer, uint8_t hops, uint8_t version,
                                           std::string_view tags, bool sign, WallTime now) {
  behavior::CapabilityAnnouncement a;
  a.entity_id = identity::EntityId(signer.public_key());
  a.node_id = identity::derive_node_id(a.entity_id);
  a.version = version;
  a.timestamp_ns = unix_nanos(now);
  a.ttl_secs = 600;
  a.hop_count = hops;
  a.capabilities.tags.insert(behavior::Tag::parse("heat:blob:1").value());
  while (!tags.empty()) {
    const size_t comma = tags.find(',');
    if (auto tag = behavior::Tag::parse(tags.substr(0, comma))) a.capabilities.tags.insert(std::move(*tag));
    tags.remove_prefix(comma == std::string_view::npos ? tags.size() : comma + 1);
  }
  a.capabilities.metadata["priority"] = "high";
  if (sign) fuzzing::sign_announcement(a, signer);
  return a;
}

// Rules over the fixture's tags and what other keys may announce; two write level 1, the later
// one winning when both match.
std::shared_ptr<const AssignmentRules> assignment_rules() {
  auto rules = std::make_shared<AssignmentRules>();
  const auto rule = [&](std::string prefix, std::initializer_list<std::pair<const std::string, uint8_t>> values,
                        uint8_t level) {
    subnet::AssignmentRule r;
    r.tag_prefix = std::move(prefix);
    r.values = values;
    r.level = level;
    rules->push_back(std::move(r));
  };
  rule("hardware.gpu.vendor=", {{"nvidia", 10}, {"amd", 11}}, 0);
  rule("nat:", {{"open", 1}, {"cone", 2}, {"symmetric", 0}}, 1);
  rule("", {{"dataforts.blob", 5}, {"heat:blob:1", 6}}, 2);
  rule("software.model.0.id=", {{"llama", 7}, {"", 8}}, 3);
  rule("hardware.", {{"memory_gb=64", 3}, {"gpu.vendor=amd", 4}}, 0);
  return rules;
}

// The node's tables, kept across inputs, and the fresh tables each input starts from.
struct AnnouncingNode {
  ManualClock clock{MonoTime(std::chrono::seconds(1000)), WallTime(std::chrono::seconds(fuzzing::kCapabilityNow))};
  std::shared_ptr<NodeTables> tables = [this] {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{1});
    config.packet_pool_size = 1;
    config.subnet_assignment_rules = assignment_rules();
    auto t = NodeTables::create(std::move(config), kAnnouncingSelf, clock).value();
    (void)fuzzing::install_session(*t, kRelay, relay_addr(), 0x5000, clock);
    t->addresses.peer_addrs->insert_or_assign(kRelay, relay_addr());
    return t;
  }();
  const AnnouncementSendPath path = AnnouncementSendPath::of(*tables, nullptr);
  const std::vector<wire::Ed25519SigningKey> signers = other_keys();
  // Per level (0 to 3), the values the rules write there.
  std::array<std::set<uint8_t>, 4> written = [this] {
    std::array<std::set<uint8_t>, 4> w;
    for (const auto& r : *tables->config.subnet_assignment_rules) {
      for (const auto& [text, value] : r.values) w[r.level].insert(value);
    }
    return w;
  }();

  // What the branch writes, made anew: the announcement tables, the index, the bindings, the
  // peers' subnets (one shard: one thread, and far cheaper to build), the address book a relayed
  // copy teaches routes and the organisation routing tables a binding refreshes.
  AnnouncementReceiver renewed() const {
    AnnouncementReceiver node = AnnouncementReceiver::of(*tables);
    node.announcements = AnnounceReceiveTables::create();
    node.capabilities.index = std::make_shared<behavior::CapabilityIndex>(clock);
    node.identity.bindings = std::make_shared<identity::IdentityBindingTable>();
    node.subnets.peer_subnets = std::make_shared<subnet::PeerSubnetTable>(1);
    node.addresses.book = std::make_shared<AddressBook>(kAnnouncingSelf, clock);
    node.addresses.book->set_ttl_ns(tables->addresses.book->ttl_ns());
    node.org_routing = OrgRoutingTables::create(tables->authority, clock);
    return node;
  }

  // The tables an input works on: as `renewed` makes them, with the wall clock back at the
  // fixture's time and the signature counter at zero.
  AnnouncementReceiver receiver = renewed();

  const AnnouncementReceiver& start(bool require_signed) {
    clock.set_wall(WallTime(std::chrono::seconds(fuzzing::kCapabilityNow)));
    receiver.require_signed = require_signed;
    receiver.announcements.signature_checks->store(0);
    return receiver;
  }

  // Set when a step ends with a copy marked seen (before any sweep). The branch writes to its
  // tables only on the way to marking a copy seen.
  bool tables_written = false;

  // As an input ends. An input that never had a copy seen left the tables as they were, and they
  // serve the next one; after any other they are made anew here, freeing within the input what it
  // wrote.
  void end() {
    if (!tables_written) {
      if (receiver.announcements.latest_signed->size() != 0 || receiver.subnets.peer_subnets->size() != 0 ||
          receiver.capabilities.index->size() != 0) {
        __builtin_trap();  // written without a copy marked seen
      }
      return;
    }
    receiver = renewed();
    tables_written = false;
  }
};

// The stored announcements `check_node` found to verify in this input. A stored announcement is
// immutable, so one held here needs no second check; one stored since is checked anew.
using VerifiedAnnouncements = std::unordered_map<uint64_t, std::shared_ptr<const behavior::CapabilityAnnouncement>>;

void check_node(const AnnouncingNode& n, const AnnouncementReceiver& t, const std::vector<uint64_t>& origins,
                VerifiedAnnouncements& verified) {
  const LatestSignedAnnouncements& latest = *t.announcements.latest_signed;
  if (latest.size() > latest.capacity()) __builtin_trap();
  for (uint64_t id : origins) {
    const auto stored = latest.get(id);
    if (!stored) continue;
    auto& known = verified[id];
    if (known != stored) {
      if (stored->verify_signature() != behavior::SignatureCheck::Verified) __builtin_trap();
      known = stored;
    }
    if (identity::derive_node_id(stored->entity_id) != stored->node_id) __builtin_trap();
    if (stored->hop_count < 1 || stored->hop_count > kAnnouncementHopLimit) __builtin_trap();
  }
  if (t.capabilities.index->stored(behavior::CapabilityEntryKey{0, kAnnouncingSelf})) __builtin_trap();
  for (uint64_t id : origins) {
    const auto subnet = t.subnets.peer_subnets->get(id);
    if (!subnet) continue;
    const subnet::SubnetId s(*subnet);
    for (unsigned level = 1; level <= 4; ++level) {
      if (s.level(level) != 0 && !n.written[level - 1].contains(s.level(level))) __builtin_trap();
    }
  }
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::fuzzing::FuzzInput in(data, size);
  static AnnouncingNode* shared = new AnnouncingNode();
  AnnouncingNode& n = *shared;
  const qel::fuzzing::AtInputEnd ready{[&] { n.end(); }};
  const AnnouncementReceiver& node = n.start((in.u8() & 1) == 0);
  const AnnouncementSendPath& path = n.path;
  ManualClock& clock = n.clock;
  static const behavior::CapabilityAnnouncement original = fuzzing::full_announcement();
  static const std::string original_json = original.to_json();
  std::vector<uint64_t> origins{original.node_id};  // each origin once
  VerifiedAnnouncements verified;

  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const auto piece = in.piece();
    clock.advance(std::chrono::seconds(64) * (op >> 4));
    std::vector<uint8_t> event;
    uint64_t origin = original.node_id;
    switch (op & 3) {
      case 0: event.assign(piece.begin(), piece.end()); break;
      case 1: {
        std::string text = original_json;
        fuzzing::apply_text_edits(text, piece);
        event = bytes_of(text);
        break;
      }
      default: {
        const uint8_t key = piece.size() > 0 ? piece[0] : 0;
        const uint8_t hops = piece.size() > 1 ? piece[1] : 0;
        const uint8_t version = piece.size() > 2 ? piece[2] : 1;
        const std::string_view tags =
            piece.size() > 3 ? std::string_view(reinterpret_cast<const char*>(piece.data()) + 3, piece.size() - 3)
                             : std::string_view();
        const auto a = other_key(n.signers[key & 0x7F], hops, version, tags, (op & 3) == 2, clock.wall());
        origin = a.node_id;
        if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(origin);
        event = bytes_of(a.to_json());
        break;
      }
    }
    const uint64_t sender = (op & 4) ? origin : kRelay;
    const std::vector<wire::SharedBytes> events{wire::SharedBytes::copy_of(event)};
    handle_capability_announcements(node, path, sender, events, clock);
    const uint64_t checks = node.announcements.signature_checks->load();
    const auto parsed = behavior::CapabilityAnnouncement::from_json(std::span<const uint8_t>(event));
    const bool accepted =
        parsed && node.announcements.seen->contains(parsed->node_id, parsed->version, parsed->hop_count == 0);
    handle_capability_announcements(node, path, sender, events, clock);
    if (accepted && node.announcements.signature_checks->load() != checks) __builtin_trap();
    n.tables_written |= node.announcements.seen->size() != 0;
    if (op & 8) node_sweep_pass(NodeSweepTargets{node.announcements.seen, nullptr, nullptr,
                                                 node.announcements.latest_signed},
                                clock.now(), clock.wall());
    check_node(n, node, origins, verified);
  }
  return 0;
}
