/*
 * Turns console commands into runtime events on the client's source channel. Admin verbs pass
 * through submit_verb to submit_admin_command, which signs the command when a verifier is set,
 * sends it, and numbers the receipt from the shared counter. ICE actions pass through
 * commit_ice_action, which hashes the blast radius over a state copy and signs the proposal. It
 * then checks the signature count and, with a verifier, each signature and the distinct operators
 * before sending; submit_ice_action reports its refusals to the status sink.
 */
#include "src/adapter/qel/drox_client/client.hpp"

#include "src/runtime/coroutine_frames.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

namespace qel::drox {
namespace {

using grivix::AdminEvent;
using grivix::GrivixEvent;

// Indexed by event tag without a bounds check, so the order must follow AdminEvent's tags, with
// the ICE verbs from AdminEvent::kFirstIceTag on, which ice_verb_name adds to the action's own
// tag.
constexpr std::array<std::string_view, 16> kVerbNames = {
    "enter_maintenance", "exit_maintenance",  "drain",          "cordon",
    "uncordon",          "restart_all_daemons", "clear_avoid_list", "drop_replicas",
    "invalidate_placement", "freeze_cluster", "thaw_cluster",   "flush_avoid_lists",
    "force_evict_replica", "force_restart_daemon", "force_cutover", "kill_migration",
};

// Pairs the operator key's signature over bytes with the client's operator id; the key must hold
// its secret part.
grivix::OperatorSignature sign(const DroxClient& client, const std::vector<uint8_t>& bytes) {
  const auto sig = client.operator_key->sign(bytes);
  return grivix::OperatorSignature{{sig.begin(), sig.end()}, client.operator_id};
}

DroxSdkError insufficient(uint64_t required, uint64_t got, bool distinct) {
  return DroxSdkError{"insufficient_signatures",
                      distinct ? fmt::format("ICE commit requires {} distinct operator signatures; got {} distinct",
                                             required, got)
                               : fmt::format("ICE commit requires {} operator signatures; got {}", required, got)};
}

asio::awaitable<Result<AdminReceipt, DroxSdkError>> submit_verb(std::shared_ptr<const DroxClient> client,
                                                                AdminEvent command) {
  // The name is taken before command is moved away.
  const std::string_view verb = admin_verb_name(command);
  co_return co_await submit_admin_command(std::move(client), std::move(command), verb);
}

}  // namespace

std::string_view admin_verb_name(const AdminEvent& command) { return kVerbNames[command.tag()]; }

std::string_view ice_verb_name(const grivix::IceAction& action) {
  return kVerbNames[AdminEvent::kFirstIceTag + action.tag()];
}

DroxClient::Parts DroxClient::Parts::for_runtime(const grivix::GrivixRuntimeHandles& runtime,
                                                 std::shared_ptr<const identity::EntityKeypair> operator_key,
                                                 std::shared_ptr<mesh::MeshNode> node) {
  // Only six fields are given, so verifier stays null and quorum 1 and the 100 ms stream period
  // keep their defaults.
  return Parts{std::move(operator_key), nullptr, std::move(node), runtime.published, runtime.state_changes,
               runtime.source};
}

DroxClient::DroxClient(Parts parts, const Clock& clk)
    : operator_key(std::move(parts.operator_key)),
      operator_id(operator_key->node_id()),
      verifier(std::move(parts.verifier)),
      node(std::move(parts.node)),
      state(std::move(parts.state)),
      state_changes(std::move(parts.state_changes)),
      source(std::move(parts.source)),
      command_counter(std::make_shared<std::atomic<uint64_t>>(0)),
      required_ice_signatures(parts.required_ice_signatures),
      stream_period(parts.stream_period),
      clock(&clk) {}

std::shared_ptr<DroxClient> DroxClient::with_aggregator(std::shared_ptr<fold::AggregatorDaemon> attached) const {
  // The copy shares every pointer, command_counter included, so receipts from both clients draw on
  // one sequence.
  auto copy = std::make_shared<DroxClient>(*this);
  copy->aggregator = std::move(attached);
  return copy;
}

AdminSurface admin(std::shared_ptr<const DroxClient> client) { return AdminSurface(std::move(client)); }

AdminSurface::Outcome AdminSurface::restart_all_daemons(uint64_t node) const {
  return submit_verb(client_, AdminEvent{AdminEvent::RestartAllDaemons{node}});
}
AdminSurface::Outcome AdminSurface::cordon(uint64_t node) const {
  return submit_verb(client_, AdminEvent{AdminEvent::Cordon{node}});
}
AdminSurface::Outcome AdminSurface::uncordon(uint64_t node) const {
  return submit_verb(client_, AdminEvent{AdminEvent::Uncordon{node}});
}
AdminSurface::Outcome AdminSurface::drain(uint64_t node, wire::Duration drain_for) const {
  return submit_verb(client_, AdminEvent{AdminEvent::Drain{node, drain_for}});
}
AdminSurface::Outcome AdminSurface::enter_maintenance(uint64_t node, std::optional<wire::Duration> drain_for) const {
  return submit_verb(client_, AdminEvent{AdminEvent::EnterMaintenance{node, drain_for}});
}
AdminSurface::Outcome AdminSurface::exit_maintenance(uint64_t node) const {
  return submit_verb(client_, AdminEvent{AdminEvent::ExitMaintenance{node}});
}
AdminSurface::Outcome AdminSurface::clear_avoid_list(uint64_t node) const {
  return submit_verb(client_, AdminEvent{AdminEvent::ClearAvoidList{node}});
}
AdminSurface::Outcome AdminSurface::invalidate_placement(uint64_t node) const {
  return submit_verb(client_, AdminEvent{AdminEvent::InvalidatePlacement{node}});
}
AdminSurface::Outcome AdminSurface::drop_replicas(uint64_t node, std::vector<uint64_t> chains) const {
  return submit_verb(client_, AdminEvent{AdminEvent::DropReplicas{node, std::move(chains)}});
}

asio::awaitable<Result<AdminReceipt, DroxSdkError>> submit_admin_command(std::shared_ptr<const DroxClient> client,
                                                                         AdminEvent command, std::string_view verb) {
  using R = Result<AdminReceipt, DroxSdkError>;
  GrivixEvent event;
  if (client->verifier) {
    const uint64_t issued = grivix::wall_millis(*client->clock);
    // The issued milliseconds are both signed and carried in the event, so the signature can be
    // checked against the same value.
    auto signature = sign(*client, grivix::admin_event_signing_bytes(command, issued));
    event.body = GrivixEvent::SignedAdmin{std::move(command), std::move(signature), issued};
  } else {
    event.body = GrivixEvent::Admin{std::move(command)};
  }
  auto sent = co_await grivix::submit_grivix_event(client->source, std::move(event));
  // A failed send returns loop_closed before the counter moves, so only sent commands take a
  // receipt number.
  if (!sent) co_return R(Err{loop_closed_error()});
  // fetch_add returns the previous value, so the first receipt is 1 and concurrent submitters
  // never share a number.
  const uint64_t seq = client->command_counter->fetch_add(1, std::memory_order_relaxed) + 1;
  co_return R(AdminReceipt{verb, seq, client->operator_id, client->clock->wall()});
}

asio::awaitable<Status<DroxSdkError>> commit_ice_action(std::shared_ptr<const DroxClient> client,
                                                        grivix::IceRequest request) {
  using R = Status<DroxSdkError>;
  const auto radius = grivix::blast_radius(client->snapshot(), request.action);
  grivix::IceActionProposal proposal;
  proposal.action = std::move(request.action);
  proposal.issued_at_ms = request.issued_at_ms;
  // Only the encoded radius enters the proposal and the signed bytes.
  proposal.blast_radius_hash = grivix::encode_blast_radius(radius);
  const auto signing_bytes =
      grivix::ice_proposal_signing_bytes(proposal.action, proposal.issued_at_ms, proposal.blast_radius_hash);
  // Only this client's signature is added, so with required_ice_signatures 2 the count is 1 and
  // the proposal is refused before any send.
  proposal.signatures.push_back(sign(*client, signing_bytes));

  const uint64_t required = client->required_ice_signatures;
  if (proposal.signatures.size() < required) co_return R(Err{insufficient(required, proposal.signatures.size(), false)});
  if (client->verifier) {
    std::set<uint64_t> distinct;
    for (const auto& signature : proposal.signatures) {
      auto verified = grivix::verify_operator_signature(*client->verifier, signature, signing_bytes);
      if (!verified) {
        // A rejected signature ends the commit with the verifier's own code and text, such as
        // not_authorized.
        co_return R(Err{DroxSdkError{std::string(verified.error().code()), verified.error().text()}});
      }
      // Keyed by operator id, so two signatures from one operator count once.
      distinct.insert(signature.operator_id);
    }
    if (distinct.size() < required) co_return R(Err{insufficient(required, distinct.size(), true)});
  }
  // A named event: g++ 12 destroys a temporary built inside a co_await expression twice.
  GrivixEvent event{GrivixEvent::IceProposal{std::move(proposal)}};
  auto sent = co_await grivix::submit_grivix_event(client->source, std::move(event));
  // Success means only that the channel took the proposal; the runtime's own checks decide it
  // later.
  if (!sent) co_return R(Err{loop_closed_error()});
  co_return R(Unit{});
}

asio::awaitable<void> submit_ice_action(std::shared_ptr<const DroxClient> client, grivix::IceRequest request,
                                        std::string_view verb, StatusSink status) {
  auto committed = co_await commit_ice_action(std::move(client), std::move(request));
  // Only failures reach the sink, and only when one is set.
  if (!committed && status) status(fmt::format("ICE {} rejected: commit failed — {}", verb, committed.error().text()));
}

}  // namespace qel::drox
