/*
 * Carries out the adjacency-report exchange: encoding and decoding the 16-byte event, the
 * rate-limited fan-out of a report to session peers, and the receive path. Receiving records the
 * report, drops the reporter's link and candidates for the lost node, and ends sensing for a node
 * cut off. It then either notes a secondary address or starts a path repair. The inbound handler
 * feeds every event of a message into the receive path with one context built at construction.
 * Repairs and forwarded reports run as detached tasks holding their own copies of the shared
 * handles.
 */
#include "src/adapter/qel/mesh/upkeep/adjacency_report.hpp"

#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_teardown.hpp"
#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace qel::mesh {

namespace {

// The reason code passed when ending a lost neighbour's sensing subscriptions and deliveries.
constexpr uint8_t kLostNeighbourReason = 0;

// With sensing on: whether N counts as cut off after the adjacency change.
bool neighbour_lost(const AdjacencyContext& ctx, uint64_t n, const CandidateChange& change) {
  // Checked in order. A candidate through S that vanished, or an address pair that changed, counts
  // as lost at once. Otherwise a remaining best address keeps N, and only then does a live session
  // address decide.
  if (change.changed && !change.remains) return true;
  if (change.changed && addr_pair_differs(change.before, change.after)) return true;
  if (ctx.addresses.book->best_addr(n)) return false;
  // The lambda captures ctx by reference and lives only for the call below.
  const SessionAddrFn session_addr = [&](uint64_t node) { return session_addr_of(*ctx.sessions.table, node); };
  return !has_live_session_addr(session_addr, *ctx.sessions.address_index, ctx.liveness.peers.get(), n);
}

void end_lost_sensing(const AdjacencyContext& ctx, uint64_t n) {
  const sensing::SensingTables& s = ctx.sensing;
  (void)end_peer_subscriptions(*s.table, *s.delivery, n, kLostNeighbourReason);
  end_peer_deliveries(*s.relay, n, kLostNeighbourReason);
  // The generation is raised only when the capability tables carry one.
  if (ctx.capabilities.generation) raise_generation(*ctx.capabilities.generation);
}

class AdjacencyReportHandler final : public InboundHandler {
 public:
  explicit AdjacencyReportHandler(AdjacencyContext ctx) : ctx_(std::move(ctx)) {}
  void handle(const InboundMessage& message, const PacketContext&) override {
    // Each event is handled on its own; the outcome is dropped, and a rejected event does not stop
    // the rest.
    for (const wire::SharedBytes& event : message.events) receive_adjacency_report(ctx_, message.sender, event.span());
  }

 private:
  const AdjacencyContext ctx_;
};

}  // namespace

std::shared_ptr<InboundHandler> adjacency_report_handler(AdjacencyContext ctx) {
  return std::make_shared<AdjacencyReportHandler>(std::move(ctx));
}

std::optional<AdjacencyReport> AdjacencyReport::decode(std::span<const uint8_t> event) noexcept {
  if (event.size() != AdjacencyReportLayout::kLen) return std::nullopt;
  return AdjacencyReport{AdjacencyReportLayout::neighbour.load(event.data()),
                         AdjacencyReportLayout::sequence.load(event.data())};
}

AdjacencyReportBytes AdjacencyReport::encode() const noexcept {
  AdjacencyReportBytes out{};
  AdjacencyReportLayout::neighbour.store(out.data(), neighbour);
  AdjacencyReportLayout::sequence.store(out.data(), sequence);
  return out;
}

asio::awaitable<size_t> send_adjacency_report(AdjacencyReporter reporter, uint64_t neighbour,
                                              std::optional<uint64_t> excluded) {
  // The rate check comes first, so a held-back report reads no sessions and uses no sequence
  // number.
  if (!reporter.upkeep.report_rates->admit(neighbour, excluded, reporter.clock->now())) co_return 0;
  std::vector<PeerListEntry> to = collect_peer_list(*reporter.sessions, neighbour);
  std::erase_if(to, [&](const PeerListEntry& p) {
    return (excluded && p.node_id == *excluded) || reporter.blocked->contains(p.addr);
  });
  // Returning before fetch_add means a report nobody receives consumes no sequence number.
  // fetch_add returns the old value, so each report carries the counter's value before it was
  // bumped.
  if (to.empty() || !reporter.sender) co_return 0;
  const uint64_t sequence = reporter.upkeep.report_sequence->fetch_add(1, std::memory_order_relaxed);
  const AdjacencyReportBytes event = AdjacencyReport{neighbour, sequence}.encode();
  size_t sent = 0;
  for (const PeerListEntry& peer : to) {
    // Peers are sent to one after another; a failed send is skipped, so the count covers successes
    // only.
    if (co_await reporter.sender->send_report(peer, event)) ++sent;
  }
  co_return sent;
}

void spawn_adjacency_report(const AdjacencyReporter& reporter, uint64_t neighbour) {
  // send_adjacency_report takes the reporter by value, so the detached task keeps its own copy of
  // the shared handles after this returns.
  runtime::spawn_detached(send_adjacency_report(reporter, neighbour, std::nullopt));
}

asio::awaitable<bool> path_repair_task(PathRepair repair, AdjacencyReporter reporter,
                                       std::shared_ptr<PathRepairSlot> slot) {
  (void)slot;  // held by the frame until the task ends
  if (repair_path(repair)) co_return true;
  // Nothing merged, so the report about repair.peer goes on, with repair.reporter excluded so it
  // is not told back.
  co_await send_adjacency_report(std::move(reporter), repair.peer, repair.reporter);
  co_return false;
}

AdjacencyOutcome receive_adjacency_report(const AdjacencyContext& ctx, uint64_t sender, std::span<const uint8_t> event) {
  if (!ctx.reports_enabled) return AdjacencyOutcome::Ignored;
  const auto report = AdjacencyReport::decode(event);
  if (!report) return AdjacencyOutcome::Ignored;
  const uint64_t n = report->neighbour;
  // A report about the sender itself or about this node changes nothing.
  if (n == sender || n == ctx.node_id) return AdjacencyOutcome::Ignored;
  const std::optional<PeerAddr> reference = session_addr_of(*ctx.sessions.table, sender);
  if (!reference) return AdjacencyOutcome::Ignored;

  // The (sender, N) entry is recorded before any change, so a replayed or older sequence stops
  // here.
  if (!ctx.upkeep.adjacency->record(sender, n, report->sequence)) return AdjacencyOutcome::NotNewer;

  ctx.routes.state->links().remove_link(NodeKey::from_node_id(sender), NodeKey::from_node_id(n));
  const CandidateChange change = ctx.addresses.book->apply_adjacency(n, *reference, sender, reference->is_direct());
  if (ctx.sensing_enabled && neighbour_lost(ctx, n, change)) end_lost_sensing(ctx, n);
  // Only a change that left N with no remaining candidate goes on to the secondary-address or
  // repair step.
  if (!change.changed || change.remains) return AdjacencyOutcome::Applied;

  if (const auto own = session_addr_of(*ctx.sessions.table, n);
      own && other_live_session_addr(*ctx.sessions.address_index, *ctx.liveness.peers, n, *own, *reference)) {
    ctx.addresses.book->note_secondary_addr(n, *own, n);
    return AdjacencyOutcome::SecondaryNoted;
  }
  // The slot is created only after admission and moves into the task, which keeps it until it
  // ends.
  if (!admit_path_repair(*ctx.upkeep.repairs)) return AdjacencyOutcome::RepairRefused;
  auto slot = std::make_shared<PathRepairSlot>(ctx.upkeep.repairs);
  PathRepair repair{ctx.routes.state, ctx.addresses.book, ctx.addresses.peer_addrs, ctx.sessions.address_index,
                    ctx.liveness.peers, n, sender, *reference};
  runtime::spawn_detached(path_repair_task(std::move(repair), ctx.reporter, std::move(slot)));
  return AdjacencyOutcome::RepairStarted;
}

}  // namespace qel::mesh
