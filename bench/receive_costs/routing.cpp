// The receive path's routing branches: the datagram entry (blocked set, classification), route
// records (apply, re-flood), routed "RT" datagrams, route-hop "HR" frames (route-hop mode on),
// relay tunnel frames (a relay server registered), "PH" punch packets, and the 0x0C01 adjacency
// report to its end (the report table, the path repair's search, the report it passes on, and with
// sensing on the lost node's sensing leases).
//
// Every fixture is one node's tables on a manual clock that does not move unless a case says so;
// sends go to a counting sink or a report sender that only counts.

#include "bench/receive_costs/cost_case.hpp"
#include "src/adapter/qel/behavior/sensing/continuity.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/packet/datagram_kind.hpp"
#include "src/adapter/qel/mesh/packet/punch_waiters.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/packet/receive_path.hpp"
#include "src/adapter/qel/mesh/routing/path_repair.hpp"
#include "src/adapter/qel/mesh/routing/relay_demux.hpp"
#include "src/adapter/qel/mesh/routing/route_flood.hpp"
#include "src/adapter/qel/mesh/routing/route_hop.hpp"
#include "src/adapter/qel/mesh/routing/route_record.hpp"
#include "src/adapter/qel/mesh/upkeep/adjacency_report.hpp"
#include "src/adapter/qel/relay_tunnel.hpp"
#include "src/runtime/oneshot.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/route.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace qel::bench {
namespace {

using namespace qel::mesh;
using wire::PeerAddr;

constexpr uint64_t kSelf = 0x1000;
constexpr uint64_t kPeer = 0x2000;     // the session peer whose packets arrive (P)
constexpr uint64_t kLeaves = 0x10'0000;  // origins P hangs off itself: kLeaves + i
constexpr uint64_t kSessions = 0x3000;  // further session peers: kSessions + i

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "routing bench: %s\n", what);
    std::abort();
  }
}

PeerAddr addr(uint32_t i) {
  return PeerAddr::direct(wire::SocketAddr::v4(
      {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 9000));
}

NodeKey key(uint64_t id) { return NodeKey::from_node_id(id); }

wire::SessionKey session_key(uint8_t seed) {
  std::array<uint8_t, 32> raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(seed * 31 + i);
  return wire::SessionKey(std::span<const uint8_t, 32>(raw));
}

class CountingSink final : public DatagramSink {
 public:
  Result<size_t, adapter::IoError> send_now(std::span<const uint8_t> d, const PeerAddr&) override {
    ++sent;
    return d.size();
  }
  uint64_t sent = 0;
};

class NullDataHandler final : public DataPacketHandler {
 public:
  void accept_data_packet(wire::ParsedPacket, uint64_t, const std::shared_ptr<wire::PeerSession>&,
                          const PacketContext&) override {
    ++accepted;
  }
  uint64_t accepted = 0;
};

class CountingReportSender final : public AdjacencyReportSender {
 public:
  asio::awaitable<bool> send_report(const PeerListEntry&, std::span<const uint8_t, AdjacencyReportLayout::kLen>) override {
    ++sent;
    co_return true;
  }
  uint64_t sent = 0;
};

// One node's tables, a receive context over them and a session with P at addr(1).
struct Node {
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<NodeTables> tables;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<NullDataHandler> data = std::make_shared<NullDataHandler>();
  std::shared_ptr<CountingReportSender> reports = std::make_shared<CountingReportSender>();
  ReceiveContext ctx;
  AdjacencyContext adjacency;

  explicit Node(bool sensing = false) {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{1});
    config.sensing_enabled = sensing;
    tables = NodeTables::create(std::move(config), kSelf, clock).value();
    tables->receive.handlers->install(ReceiveHandlers{nullptr, data});
    ctx = ReceiveContext::from_tables(*tables, adapter::Transport::bind(io, wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value());
    ctx.sink = sink;
    adjacency = AdjacencyContext::of(*tables, reports);
    add_session(kPeer, addr(1), 0x5'0000);
  }

  // A session as an install makes it: the table entry, both indexes, the peer-address map and the
  // book's rank-1 candidate.
  std::shared_ptr<wire::PeerSession> add_session(uint64_t peer, const PeerAddr& a, uint64_t sid,
                                                 const wire::SessionKeys* with = nullptr) {
    wire::SessionKeys keys = with ? *with : wire::SessionKeys{};
    keys.session_id = sid;
    auto session = std::make_shared<wire::PeerSession>(keys, a, 1, false, 0, clock);
    const auto& s = tables->sessions;
    s.table->insert_or_assign(peer, SessionTableEntry{SessionRoute::direct(a), session, peer, {}, 0});
    s.session_ids->insert_or_assign(sid, peer);
    s.address_index->insert_or_assign(a, peer);
    tables->addresses.peer_addrs->insert_or_assign(peer, a);
    tables->addresses.book->note_session_addr(peer, a);
    return session;
  }
  void add_sessions(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) add_session(kSessions + i, addr(static_cast<uint32_t>(0x100 + i)), 0x6'0000 + i);
  }
  RouteState& routes() { return *tables->routes.state; }
  AddressBook& book() { return *tables->addresses.book; }
};

// ---- 0x0C01 adjacency reports ----

// P reports the loss of one of the origins it hung off itself (its link and P's address as the
// origin's primary, as P's route records left them); the origin has no other way, so the branch
// starts a path repair, whose search runs here on the calling thread.
class RepairSearch final : public CostFixture {
 public:
  explicit RepairSearch(uint64_t links) {
    leaves_ = links > 1 ? links - 1 : 1;
    node_.routes().links().upsert(node_.routes().own_key(), key(kPeer), 0);
    for (uint64_t i = 0; i < leaves_; ++i) node_.routes().links().upsert(key(kPeer), key(kLeaves + i), 50);
    // Every repair slot taken: the branch stops where it would spawn, and the run does the search.
    node_.tables->upkeep.repairs->store(kMaxPathRepairs);
  }
  void run(uint64_t i) override {
    const uint64_t n = kLeaves + i % leaves_;
    node_.routes().links().upsert(key(kPeer), key(n), 50);
    node_.book().offer_ranked_addr(n, addr(1), 3);
    const AdjacencyReportBytes event = AdjacencyReport{n, ++sequence_}.encode();
    check(receive_adjacency_report(node_.adjacency, kPeer, event) == AdjacencyOutcome::RepairRefused,
          "the report did not reach the path repair");
    const PathRepair repair{node_.tables->routes.state, node_.tables->addresses.book, node_.tables->addresses.peer_addrs,
                            node_.tables->sessions.address_index, node_.tables->liveness.peers, n, kPeer, addr(1)};
    check(!repair_path(repair), "the repair found a way that is not there");
  }

 private:
  Node node_;
  uint64_t leaves_ = 1;
  uint64_t sequence_ = 0;
};

const RegisterCost repair_search{CostCase{
    "0x0C01 report: path repair search", "links (hung off one peer)", LinkTable::kDefaultLimit,
    [](uint64_t n) { return std::make_unique<RepairSearch>(n); }, 2}};

// P reports a node this one knows nothing of, a new pair each time: recorded, nothing else to do.
class ReportRecord final : public CostFixture {
 public:
  explicit ReportRecord(uint64_t pairs) {
    for (uint64_t i = 0; i < pairs; ++i) node_.tables->upkeep.adjacency->record(kSessions + i % 64, kLeaves + i, 1);
  }
  void run(uint64_t i) override {
    const AdjacencyReportBytes event = AdjacencyReport{0x900'0000 + i, 1}.encode();
    check(receive_adjacency_report(node_.adjacency, kPeer, event) == AdjacencyOutcome::Applied, "the report was not applied");
  }

 private:
  Node node_;
};

const RegisterCost report_record{CostCase{"0x0C01 report: adjacency table record", "(reporter, node) pairs heard",
                                          AdjacencyTable::kTrimAbove,
                                          [](uint64_t n) { return std::make_unique<ReportRecord>(n); }}};

// The report a failed repair passes on, to P's fellow session peers, with the rate table holding
// that many pairs less than 1 s old. Each run reports the same node a second after the last, so
// the run's own pair is admitted again and the table keeps its size; the table's pairs are stamped
// far ahead of the runs' clock, so they stay young whatever the runs do, as the pairs of reports
// about ever new nodes within one second would.
class ReportForward final : public CostFixture {
 public:
  ReportForward(uint64_t young, uint64_t sessions) {
    node_.add_sessions(sessions);
    reporter_ = AdjacencyReporter::of(*node_.tables, node_.reports);
    const MonoTime start = node_.clock.now();
    node_.clock.set_now(start + std::chrono::hours(24 * 365 * 10));
    for (uint64_t i = 0; i < young; ++i) (void)node_.tables->upkeep.report_rates->admit(kLeaves + i, kPeer, node_.clock.now());
    node_.clock.set_now(start);
  }
  void run(uint64_t) override {
    node_.clock.advance(std::chrono::seconds(1));
    size_t sent = 0;
    asio::co_spawn(io_, send_adjacency_report(reporter_, 0x900'0000, kPeer), [&](std::exception_ptr, size_t n) { sent = n; });
    io_.run();
    io_.restart();
    check(sent > 0, "the report was not passed on");
  }

 private:
  Node node_;
  asio::io_context io_;
  AdjacencyReporter reporter_;
};

const RegisterCost report_forward_rates{CostCase{"0x0C01 report: forwarded, rate table", "report pairs < 1 s old", 4096,
                                                 [](uint64_t n) { return std::make_unique<ReportForward>(n, 4); }}};
const RegisterCost report_forward_fanout{CostCase{"0x0C01 report: forwarded, fan-out", "sessions", 16'384,
                                                  [](uint64_t n) { return std::make_unique<ReportForward>(0, n); }, 1}};

// With sensing on, a report about a node without an address or a session of its own: the node
// counts as lost, and its sensing leases and relay registrations are ended.
class ReportSensing final : public CostFixture {
 public:
  explicit ReportSensing(uint64_t leases) : node_(true) {
    node_.adjacency.sensing_enabled = true;
    const MonoTime now = node_.clock.now();
    node_.tables->sensing.delivery->with([&](sensing::SensingDeliveryState& s) {
      for (uint64_t i = 0; i < leases / 2; ++i) {
        const sensing::SensingKey k{"bench", sensing::Key32{}, kSessions + i};
        s.upstream.emplace(k, sensing::ContinuityRecord::fresh(sensing::Duration::from_secs(1), 3, now));
        s.consumed.emplace(k, sensing::ContinuityRecord::fresh(sensing::Duration::from_secs(1), 3, now));
      }
    });
  }
  void run(uint64_t i) override {
    const AdjacencyReportBytes event = AdjacencyReport{0x900'0000 + i, 1}.encode();
    check(receive_adjacency_report(node_.adjacency, kPeer, event) == AdjacencyOutcome::Applied, "the report was not applied");
  }

 private:
  Node node_;
};

const RegisterCost report_sensing{CostCase{"0x0C01 report, sensing: lost node's leases", "sensing leases (upstream, consumed)",
                                           2 * sensing::kMaxReceivedStreams,
                                           [](uint64_t n) { return std::make_unique<ReportSensing>(n); }}};

// A session install of P (a handshake it made again) erases the pairs P reported, with the table
// holding that many pairs of other reporters; P has reported one since its last install.
class ReporterErased final : public CostFixture {
 public:
  explicit ReporterErased(uint64_t pairs) {
    for (uint64_t i = 0; i + 1 < pairs; ++i) table_.record(kSessions + i % 64, kLeaves + i, 1);
  }
  void run(uint64_t i) override {
    table_.record(kPeer, 0x900'0000 + i, 1);
    check(table_.remove_reporter(kPeer) == 1, "the reporter's pair did not go");
  }

 private:
  AdjacencyTable table_;
};

const RegisterCost reporter_erased{CostCase{"handshake install: reporter's pairs erased", "(reporter, node) pairs heard",
                                            AdjacencyTable::kTrimAbove,
                                            [](uint64_t n) { return std::make_unique<ReporterErased>(n); }, 1}};

// ---- 72-byte route records ----

std::vector<uint8_t> record_bytes(uint64_t origin, uint64_t sequence, uint8_t ttl) {
  RouteRecord r;
  r.origin = key(origin);
  r.sequence = sequence;
  r.ttl = ttl;
  std::vector<uint8_t> out(RouteRecord::kLen);
  r.encode(std::span<uint8_t, RouteRecord::kLen>(out.data(), RouteRecord::kLen));
  return out;
}

// A record of an origin the node knows, with a new sequence and TTL 0 (stored, not re-flooded),
// with the route entries and the links holding that many of other origins. The seen pairs are
// forgotten before each batch, so that a batch never meets a full seen table.
class RecordApply final : public CostFixture {
 public:
  explicit RecordApply(uint64_t entries) {
    RouteState& s = node_.routes();
    for (uint64_t i = 0; i < entries + 1; ++i) {
      const auto d = record_bytes(kLeaves + i, 0, 0);
      (void)apply_route_record(s, std::span<const uint8_t, RouteRecord::kLen>(d.data(), RouteRecord::kLen), key(kPeer),
                               addr(1));
    }
  }
  void rearm(uint64_t) override {
    node_.clock.advance(std::chrono::nanoseconds(1));
    (void)node_.routes().seen().remove_before(node_.clock.now());
  }
  void run(uint64_t i) override {
    const auto d = record_bytes(kLeaves, 1 + i, 0);
    handle_datagram(wire::SharedBytes::copy_of(d), addr(1), node_.ctx);
  }

 private:
  Node node_;
};

const RegisterCost record_apply{CostCase{"72-byte route record: apply", "route entries, links", 40'000,
                                         [](uint64_t n) { return std::make_unique<RecordApply>(n); }}};

// A record with TTL 3 from P, applied and re-flooded to every other session peer.
class RecordReflood final : public CostFixture {
 public:
  explicit RecordReflood(uint64_t sessions) { node_.add_sessions(sessions); }
  void rearm(uint64_t) override {
    node_.clock.advance(std::chrono::hours(1));
    (void)node_.routes().sweep(std::chrono::minutes(1));
  }
  void run(uint64_t i) override {
    const auto d = record_bytes(0x7777, i, 3);
    handle_datagram(wire::SharedBytes::copy_of(d), addr(1), node_.ctx);
  }

 private:
  Node node_;
};

const RegisterCost record_reflood{CostCase{"72-byte route record: re-flood", "sessions", 16'384,
                                           [](uint64_t n) { return std::make_unique<RecordReflood>(n); }, 1}};

// ---- routed datagrams ----

// An "RT" datagram from P for a node reached through this one, with the address book holding that
// many entries.
class RoutedForward final : public CostFixture {
 public:
  explicit RoutedForward(uint64_t entries) {
    for (uint64_t i = 0; i < entries; ++i) node_.book().offer_ranked_addr(kLeaves + i, addr(1), 3);
    node_.book().note_session_addr(0x9999, addr(2));
    datagram_.assign(200, 0x5A);
    wire::RouteHeader{8, 0, 0, 0, 1, 0x9999}.encode(std::span<uint8_t, wire::kRouteHeaderLen>(datagram_.data(), 18));
    datagram_[18] = 'E';
    datagram_[19] = 'N';
  }
  void run(uint64_t) override { handle_datagram(wire::SharedBytes::copy_of(datagram_), addr(1), node_.ctx); }

 private:
  Node node_;
  std::vector<uint8_t> datagram_;
};

const RegisterCost routed_forward{CostCase{"RT routed datagram: forward", "address book entries", 40'000,
                                           [](uint64_t n) { return std::make_unique<RoutedForward>(n); }}};

// An "RT" data packet for this node, from a node it has a session with (found by its session id).
class RoutedHere final : public CostFixture {
 public:
  explicit RoutedHere(uint64_t sessions) {
    node_.add_sessions(sessions);
    datagram_.assign(wire::kRouteHeaderLen + wire::kHeaderLen + 32, 0);
    wire::RouteHeader{8, 1, 0, 0, 1, kSelf}.encode(std::span<uint8_t, wire::kRouteHeaderLen>(datagram_.data(), 18));
    wire::PacketHeader h;
    h.session_id = 0x5'0000;
    h.encode(std::span<uint8_t, wire::kHeaderLen>(datagram_.data() + 18, wire::kHeaderLen));
  }
  void run(uint64_t) override { handle_datagram(wire::SharedBytes::copy_of(datagram_), addr(7), node_.ctx); }

 private:
  Node node_;
  std::vector<uint8_t> datagram_;
};

const RegisterCost routed_here{CostCase{"RT routed datagram: for this node", "sessions", 16'384,
                                        [](uint64_t n) { return std::make_unique<RoutedHere>(n); }}};

// ---- route-hop frames (route-hop mode on) ----

// An "HR" frame from P towards D, forwarded to H, with that many other sessions and their
// admission records.
class RouteHopForward final : public CostFixture {
 public:
  explicit RouteHopForward(uint64_t sessions) {
    constexpr uint64_t kH = 0x2001;
    constexpr uint64_t kD = 0x9999;
    wire::SessionKeys p;
    p.route_hop_receive_key = session_key(4);
    node_.add_session(kPeer, addr(1), kPsid, &p);
    node_.add_session(kH, addr(2), kHsid);
    node_.add_sessions(sessions);
    node_.book().merge_route_candidate(kD, addr(2), kH, 2);
    const AuthorityKey authority{7};
    const uint64_t now_secs = unix_nanos(node_.clock.wall()) / 1'000'000'000;
    RouteHopState& state = *node_.tables->routes.route_hop;
    const auto admit = [&](uint64_t n, uint64_t sid, uint8_t level) {
      state.admissions().insert_or_assign(
          peer_admission_key(n, sid),
          PeerAdmissionRecord{authority, 0, now_secs + 3600, subnet::SubnetId::from_levels(10, level, 0), 0,
                              PeerAdmissionRecord::kAdmitted});
    };
    admit(kPeer, kPsid, 1);
    admit(kH, kHsid, 2);
    for (uint64_t i = 0; i < sessions; ++i) admit(kSessions + i, 0x6'0000 + i, 3);
    auto settings = std::make_shared<RouteHopSettings>();
    settings->grant = TransitGrant{authority, 0, now_secs + 3600, 0, {{subnet::SubnetId::from_levels(10, 0, 0), kTransitAncestorRight}}};
    settings->gated = GatedSubnetList{authority, 0, {}};
    state.install(std::move(settings));
    header_ = wire::RouteHeader{4, 1, 0, 0, 0xABCD, kD};
  }
  void rearm(uint64_t runs) override {
    frames_.clear();
    const std::vector<uint8_t> payload(200, 0x5A);
    for (uint64_t i = 0; i < runs; ++i) {
      std::vector<uint8_t> f(wire::kRouteHopOverhead + payload.size());
      check(wire::encode_route_hop_frame(session_key(4).span(), kPsid, next_sequence_ + i, header_, payload, f).has_value(),
            "frame");
      frames_.push_back(std::move(f));
    }
    next_sequence_ += runs;
  }
  void run(uint64_t) override {
    const auto& f = frames_[at_++ % frames_.size()];
    handle_datagram(wire::SharedBytes::copy_of(f), addr(1), node_.ctx);
  }

 private:
  static constexpr uint64_t kPsid = 0x5'1111;
  static constexpr uint64_t kHsid = 0x5'3333;
  Node node_;
  wire::RouteHeader header_;
  std::vector<std::vector<uint8_t>> frames_;
  uint64_t next_sequence_ = 0;
  size_t at_ = 0;
};

const RegisterCost route_hop{CostCase{"HR route-hop frame: transit forward", "sessions, admission records", 16'384,
                                      [](uint64_t n) { return std::make_unique<RouteHopForward>(n); }}};

// ---- punch packets, relay frames and the entry ----

// A "PH" packet from an address whose waiter expects another node: left in place.
class Punch final : public CostFixture {
 public:
  explicit Punch(uint64_t waiters) {
    PunchWaiterTable& t = *node_.tables->receive.punch_waiters;
    for (uint64_t i = 0; i < waiters + 1; ++i) {
      auto [tx, rx] = runtime::oneshot::channel<PunchReply>();
      receivers_.push_back(std::move(rx));
      t.wait_for(addr(static_cast<uint32_t>(0x1'0000 + i)), 0x4444, std::move(tx));
    }
    packet_.assign(kPunchPacketLen, 0);
    PunchPacketLayout::magic.store(packet_.data(), kPunchMagic);
    PunchPacketLayout::node_id.store(packet_.data(), 0x5555);
  }
  void run(uint64_t) override { handle_datagram(wire::SharedBytes::copy_of(packet_), addr(0x1'0000), node_.ctx); }

 private:
  Node node_;
  std::vector<runtime::oneshot::Receiver<PunchReply>> receivers_;
  std::vector<uint8_t> packet_;
};

const RegisterCost punch{CostCase{"PH punch packet", "punch waiters", 4096, [](uint64_t n) { return std::make_unique<Punch>(n); }}};

// A relay tunnel frame from a registered relay server, carrying an "RT" datagram for a node this
// one does not know (dropped after the unwrap), with that many relay servers registered.
class RelayFrame final : public CostFixture {
 public:
  explicit RelayFrame(uint64_t servers) {
    RelayServerTable& t = *node_.tables->receive.relays;
    for (uint64_t i = 0; i < servers + 1; ++i) {
      auto [tx, rx] = runtime::mpsc::channel<RelayControlMessage>(8);
      receivers_.push_back(std::move(rx));
      t.insert(addr(static_cast<uint32_t>(0x2'0000 + i)).socket_addr(), RelayServerEntry{std::move(tx)});
    }
    datagram_.assign(adapter::kRelayFrameHeader + 100, 0);
    datagram_[0] = adapter::kRelayFrameTag;
    datagram_[4] = 9;
    datagram_[5] = 0x52;  // "RT"
    datagram_[6] = 0x54;
  }
  void run(uint64_t) override { receive_datagram(wire::SharedBytes::copy_of(datagram_), addr(0x2'0000), node_.ctx); }

 private:
  Node node_;
  std::vector<runtime::mpsc::Receiver<RelayControlMessage>> receivers_;
  std::vector<uint8_t> datagram_;
};

const RegisterCost relay_frame{CostCase{"relay tunnel frame", "relay servers", 1024,
                                        [](uint64_t n) { return std::make_unique<RelayFrame>(n); }}};

// Any datagram: the blocked-address check and the classification (an unknown magic, dropped).
class Entry final : public CostFixture {
 public:
  explicit Entry(uint64_t blocked) {
    for (uint64_t i = 0; i < blocked; ++i) node_.tables->addresses.blocked->insert(addr(static_cast<uint32_t>(0x3'0000 + i)));
    datagram_.assign(100, 0x77);
  }
  void run(uint64_t) override { handle_datagram(wire::SharedBytes::copy_of(datagram_), addr(1), node_.ctx); }

 private:
  Node node_;
  std::vector<uint8_t> datagram_;
};

const RegisterCost entry{CostCase{"datagram entry: blocked check, kind", "blocked addresses", 4096,
                                  [](uint64_t n) { return std::make_unique<Entry>(n); }}};

}  // namespace
}  // namespace qel::bench
