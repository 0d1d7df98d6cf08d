/*
 * Re-plans the interests this node relays, one name at a time. `schedule_sensing_evaluation` asks
 * the evaluation gate about each relayed name: it runs the name inline, defers it to a task that
 * must later claim its ticket, or skips it. `run_sensing_evaluation` builds candidates, plans
 * under the relay-state lock, and applies the plan. Applying first releases retired streams by
 * draining this node's relay subscriptions, then assigns new streams by subscribing and asking the
 * serving node. A changed plan bumps the capability generation.
 */
#include "src/adapter/qel/mesh/sensing/sensing_evaluation.hpp"

#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_interests.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"

#include <vector>

namespace qel::mesh {

namespace {

using sensing::SensingSubscriber;

// This node's relay subscriptions to a retired stream end; the changes they make are settled.
void release_stream(const SensingContext& ctx, const sensing::SensingKey& key, std::optional<uint64_t> generation,
                    MonoTime now) {
  // Only this node's `Relay` entries for the key's interest and serving node are drained, and each
  // resulting change is settled with the window generation.
  const std::vector<sensing::StreamChange> drained =
      ctx.sensing.table->drain_matching(key.interest_key, key.node, SensingSubscriber::relay(), now);
  for (const sensing::StreamChange& change : drained) settle_drained_stream(ctx, change, generation, now);
}

// This node subscribes (`Relay`) to a newly active stream and asks its serving node for it.
void assign_stream(const SensingContext& ctx, const sensing::StreamAssignment& a, MonoTime now) {
  const sensing::SensingKey& key = a.key;
  sensing::OptDuration effective;
  std::optional<sensing::InterestRecord> record;
  // The effective interval and the interest record are copied out under the relay-state lock;
  // without a relay state or an effective interval nothing is installed.
  const bool installed = ctx.sensing.relay->with([&](std::optional<sensing::RelayState>& slot) {
    if (!slot) return false;
    const sensing::RelayState& relay = *slot;
    effective = relay.deliveries.subscriptions.effective_interval(key, now);
    record = sensing::clone_controlled_interest(relay, key.name, key.interest_key);
    return true;
  });
  if (!installed || !effective) return;
  const Duration lease = ctx.settings.max_interval;
  const sensing::UpsertOutcome outcome =
      ctx.sensing.table->upsert_subscription(key, SensingSubscriber::relay(), *effective, lease, ctx.settings.root, now);
  // Any outcome other than Accepted stops here, before the upstream interval is recorded or
  // anything is sent.
  if (outcome.kind != sensing::UpsertOutcome::Kind::Accepted) return;
  ctx.sensing.delivery->set_upstream_interval(key, effective);
  // A stream this node serves itself is applied locally, with nothing sent.
  if (key.node == ctx.node_id) {
    apply_sensing_update(ctx, key, a.interest, SensingSubscriber::relay(), now);
    return;
  }
  // With no record, or an org-scoped one, the subscription stands but no interest is sent.
  if (!record || record->org_scoped) return;
  if (const auto bytes = sensing::interest_message(record->interest, key.node, *effective, lease).encode()) {
    ctx.send(key.node, kSensingInterestStream, kSensingInterestSubprotocol, *bytes);
  }
}

// The distinct names of the relayed interests, each once, in the map's order; none without a
// relay state.
std::vector<std::string> relayed_names(const SensingContext& ctx) {
  return ctx.sensing.relay->with([](const std::optional<sensing::RelayState>& relay) {
    std::vector<std::string> names;
    if (!relay) return names;
    for (const auto& [id, interest] : relay->interests) {
      // Comparing only with the last name works because the map orders ids by name first: ("a",1),
      // ("a",2), ("b",1) give a, b.
      if (names.empty() || names.back() != id.first) names.push_back(id.first);
    }
    return names;
  });
}

}  // namespace

SensingLocalView sensing_local_view(const SensingContext& ctx) {
  SensingLocalView view{.self = ctx.node_id, .sensing_root = ctx.settings.root, .tables = ctx.candidates};
  if (ctx.keypair) view.self_entity = ctx.keypair->entity_id().bytes();
  // The candidate tables are copied, and the context's bindings fill in only when they have none.
  if (!view.tables.bindings) view.tables.bindings = ctx.bindings;
  return view;
}

bool run_sensing_evaluation(const SensingContext& ctx, const std::string& name, MonoTime now) {
  const std::vector<sensing::SensingCandidate> candidates = build_sensing_candidates(name, sensing_local_view(ctx), ctx.sensing.stats.get());
  std::optional<sensing::SensingPlan> planned =
      ctx.sensing.relay->with([&](std::optional<sensing::RelayState>& relay) -> std::optional<sensing::SensingPlan> {
        if (!relay) return std::nullopt;
        return sensing::plan_sensing_deliveries(*relay, name, candidates, now);
      });
  // Without a relay state the result is false, and nothing is counted or applied.
  if (!planned) return false;
  const sensing::SensingPlan plan = std::move(*planned);
  sensing::count_in(ctx.sensing.stats->plans_run);
  apply_sensing_plan(ctx, plan, ctx.sensing.window->enabled_generation(), now);
  return plan.changed;
}

void apply_sensing_plan(const SensingContext& ctx, const sensing::SensingPlan& plan,
                        std::optional<uint64_t> window_generation, MonoTime now) {
  for (const sensing::SensingKey& key : plan.releases) release_stream(ctx, key, window_generation, now);
  for (const sensing::StreamAssignment& a : plan.assignments) assign_stream(ctx, a, now);
}

void schedule_sensing_evaluation(const SensingContext& ctx, MonoTime now) {
  sensing::EvaluationGate& gate = *ctx.sensing.evaluation_gate;
  // Once per trigger, not per name: an entry the sweep removes would be decided as a new one.
  (void)gate.sweep_if_large(ctx.clock->now());
  bool changed = false;
  // The names are a copy taken under the relay lock, and that lock is released before each
  // evaluation takes it again.
  for (const std::string& name : relayed_names(ctx)) {
    const sensing::Key32 key = sensing::EvaluationGate::key_of(name);
    // The gate decides on a fresh clock reading, while an inline evaluation uses the trigger's
    // `now`.
    const MonoTime t = ctx.clock->now();
    const sensing::GateDecision decision = gate.decide(key, t);
    switch (decision.kind) {
      case sensing::GateDecision::Kind::Run:
        // The call is placed before `|| changed` so that every Run name is evaluated, even after
        // an earlier change.
        changed = run_sensing_evaluation(ctx, name, now) || changed;
        break;
      case sensing::GateDecision::Kind::Defer:
        // Off a runtime thread the deferred name is dropped, and neither counted nor spawned.
        if (runtime::Runtime* rt = runtime::Runtime::try_current()) {
          sensing::count_in(ctx.sensing.stats->plans_deferred);
          rt->spawn_detached(sensing_evaluation_task(ctx, name, key, decision.delay, decision.ticket));
        }
        break;
      case sensing::GateDecision::Kind::Skip:
        sensing::count_in(ctx.sensing.stats->plans_coalesced);
        break;
    }
  }
  // Immediate runs share a single generation bump.
  if (changed) ctx.bump_generation();
}

asio::awaitable<void> sensing_evaluation_task(SensingContext ctx, std::string name, sensing::Key32 gate_key,
                                              Nanos delay, uint64_t ticket) {
  co_await runtime::sleep(delay);
  // If the gate no longer holds this ticket, the task ends without planning; otherwise it plans at
  // a fresh clock time.
  if (!ctx.sensing.evaluation_gate->claim(gate_key, ticket, ctx.clock->now())) co_return;
  if (run_sensing_evaluation(ctx, name, ctx.clock->now())) ctx.bump_generation();
}

}  // namespace qel::mesh
