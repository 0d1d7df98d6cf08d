/*
 * Builds the text of a staged verb's confirmation box and draws it. warning_text, confirm_headline
 * and confirm_explanation each turn one record into strings by a switch on its kind or verb.
 * render_confirm picks the ICE or administrative look from is_ice_verb, then frames the box and
 * splits its inside into bands. It fills them in order: headline, explanation, blast radius (ICE
 * only) and footer. Nothing is kept between calls.
 */
#include "drox/src/widgets/confirm.hpp"

#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/modal_frame.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <cmath>

namespace qel::drox::widgets {
namespace {

// Both box kinds share this width; only the height differs by kind.
constexpr uint16_t kWidth = 72;
// ICE boxes are six rows taller than administrative ones, which is the room their blast-radius
// band needs.
constexpr uint16_t kIceHeight = 18;
constexpr uint16_t kAdminHeight = 12;
// Stability changes within ±0.001 of zero count as no change and get no line; e.g. 0.0005 is
// hidden, while −0.002 shows as "-0.00".
constexpr float kDeltaShown = 0.001f;
// At most this many warnings get lines of their own; the rest are summed into one "… +N more"
// line.
constexpr size_t kWarningsShown = 3;

using Kind = grivix::BlastWarning::Kind;

}  // namespace

// a holds w.first and b holds w.second; what each means depends on the kind (chain then victim for
// EvictionBypassesCooldown), and VictimNotHolder and TargetAlreadyHolds print b before a.
std::string warning_text(const grivix::BlastWarning& w) {
  const uint64_t a = w.first, b = w.second;
  switch (w.kind) {
    case Kind::FreezeBlocksOperators: return "freeze blocks operator actions until thaw";
    case Kind::ThawResumesReconcile: return "thaw resumes reconcile transitions paused mid-flight";
    case Kind::ThawWithoutFreeze: return "no freeze in effect — thaw is a no-op";
    case Kind::GlobalAvoidFlush: return "global avoid flush: reconcile may re-emit on the next tick";
    case Kind::NodeScopedFlush: return "local-scope flush — other nodes ignore this event";
    case Kind::PeerUnavoided: return fmt::format("every node will stop avoiding peer 0x{:x}", a);
    case Kind::EvictionBypassesCooldown:
      return fmt::format("force-evict bypasses cooldown (chain 0x{:x}, victim 0x{:x})", a, b);
    // Both missing-chain kinds share one message, which names only a.
    case Kind::EvictionChainMissing:
    case Kind::CutoverChainMissing: return fmt::format("chain 0x{:x} not in snapshot — no leader will emit", a);
    case Kind::VictimNotHolder:
      return fmt::format("victim 0x{:x} not currently a holder of chain 0x{:x} — no-op", b, a);
    case Kind::RestartBypassesBackoff:
      return fmt::format("force-restart bypasses crash-loop backoff (daemon 0x{:x})", a);
    case Kind::DaemonNotObserved: return fmt::format("daemon 0x{:x} not observed — likely a typo", a);
    case Kind::DaemonAlreadyIdle: return fmt::format("daemon 0x{:x} already idle — restart is a no-op", a);
    case Kind::CutoverBypassesScorer:
      return fmt::format("force-cutover bypasses placement scorer (chain 0x{:x}, target 0x{:x})", a, b);
    case Kind::TargetAlreadyHolds:
      return fmt::format("target 0x{:x} already a holder of chain 0x{:x} — no-op", b, a);
    case Kind::KillIsLocalOnly:
      return fmt::format("kill_migration is local-only today — migration 0x{:x} may exist on another node", a);
  }
  // Reached when w.kind matches none of the cases above.
  return "unknown warning";
}

// ICE headlines begin with "ICE  "; administrative ones name their target through r.label.
std::string confirm_headline(const ActionRecord& r) {
  switch (r.verb) {
    case OperatorVerb::RestartAllDaemons: return fmt::format("restart all daemons on {}", r.label);
    case OperatorVerb::Cordon: return fmt::format("cordon node {}", r.label);
    case OperatorVerb::Uncordon: return fmt::format("uncordon node {}", r.label);
    case OperatorVerb::Drain:
      // A Drain with no window reads a default-constructed Duration rather than the empty
      // optional.
      return fmt::format("drain node {}  ·  window {}s", r.label, r.window.value_or(wire::Duration{}).secs());
    case OperatorVerb::EnterMaintenance:
      // With no window the headline says the cluster default applies; otherwise it prints the
      // window's seconds.
      if (!r.window) return fmt::format("enter maintenance on {}  ·  cluster default", r.label);
      return fmt::format("enter maintenance on {}  ·  window {}s", r.label, r.window->secs());
    case OperatorVerb::ExitMaintenance: return fmt::format("exit maintenance on {}", r.label);
    case OperatorVerb::ClearAvoidList: return fmt::format("clear avoid list on {}", r.label);
    case OperatorVerb::InvalidatePlacement: return fmt::format("invalidate placement on {}", r.label);
    // The count shown is the number of chains in the record.
    case OperatorVerb::DropReplicas: return fmt::format("drop {} replica(s) on {}", r.chains.size(), r.label);
    case OperatorVerb::FreezeCluster: return fmt::format("ICE  freeze cluster  ·  ttl {}s", r.ttl.secs());
    case OperatorVerb::ThawCluster: return "ICE  thaw cluster";
    case OperatorVerb::ForceRestartDaemon:
      return fmt::format("ICE  force-restart daemon  ·  0x{:x} · {}", r.daemon, r.daemon_name);
    case OperatorVerb::FlushAvoidLists: return "ICE  flush avoid lists  ·  global scope";
    case OperatorVerb::KillMigration: return fmt::format("ICE  kill migration  ·  0x{:x}", r.migration);
    case OperatorVerb::ForceEvictReplica:
      return fmt::format("ICE  force-evict replica  ·  chain.0x{:x} from {}", r.chain, r.label);
    case OperatorVerb::ForceCutover: return fmt::format("ICE  force-cutover  ·  chain.0x{:x} → {}", r.chain, r.label);
  }
  // A verb none of the cases handle gets an empty headline.
  return {};
}

// Each case returns lines in display order, and its last line names the admin() or ice() call the
// verb fires. A sentence too long for one line is split across consecutive entries, as in Drain
// and ForceEvictReplica.
std::vector<std::string> confirm_explanation(const ActionRecord& r) {
  switch (r.verb) {
    case OperatorVerb::RestartAllDaemons:
      return {fmt::format("affects {} daemon(s) on the host node", r.daemon_count),
              "each daemon is stopped and re-spawned by the supervisor",
              "fires `admin().restart_all_daemons(node)`"};
    case OperatorVerb::Cordon:
      return {"stops new placements from landing on this node", "existing daemons + replicas stay; no eviction",
              "reversible via `[C]` (uncordon) without further effect", "fires `admin().cordon(node)`"};
    case OperatorVerb::Uncordon:
      return {"re-admits the node to the placement scorer", "new replicas + daemons may land here on the next pass",
              "no-op if the node was never cordoned", "fires `admin().uncordon(node)`"};
    case OperatorVerb::Drain:
      // The seconds here come from the same fallback as the Drain headline, so the two always
      // agree.
      return {fmt::format("drains the node within {}s", r.window.value_or(wire::Duration{}).secs()),
              "kicks the maintenance state machine: Active →", "EnteringMaintenance → Maintenance → DrainFailed?",
              "replicas evacuate; daemons receive Shutdown control event", "fires `admin().drain(node, drain_for)`"};
    case OperatorVerb::EnterMaintenance:
      return {"begins an indefinite maintenance window", "drain runs to the deadline; node stays Maintenance",
              "no auto-exit — requires `[M]` to release", "fires `admin().enter_maintenance(node, drain_for)`"};
    case OperatorVerb::ExitMaintenance:
      return {"ends an active maintenance window", "kicks Maintenance → ExitingMaintenance → Recovery",
              "no-op if the node wasn't in maintenance", "fires `admin().exit_maintenance(node)`"};
    case OperatorVerb::ClearAvoidList:
      return {"wipes this node's local avoid list", "previously-avoided peers become eligible immediately",
              "reconcile may re-add entries next tick if RTT still bad", "fires `admin().clear_avoid_list(node)`"};
    case OperatorVerb::InvalidatePlacement:
      return {"forces a placement recompute on the next tick", "useful after a capability / topology change",
              "no replica moves until the scorer re-runs", "fires `admin().invalidate_placement(node)`"};
    case OperatorVerb::DropReplicas:
      return {fmt::format("evicts {} replica(s) from this node", r.chains.size()),
              "desired_local_replicas → Drop; reconcile fires", "DropReplica actions; refill happens elsewhere",
              "fires `admin().drop_replicas(node, chains)`"};
    case OperatorVerb::FreezeCluster:
      return {fmt::format("freezes cluster-wide action emission for {}s", r.ttl.secs()),
              "reconcile + folds keep running; only outbound actions stop",
              "auto-thaws at the deadline; `[T]` cancels early", "fires `ice().freeze_cluster(ttl)`"};
    case OperatorVerb::ThawCluster:
      return {"cancels an in-effect freeze immediately", "reconcile resumes action emission on the next tick",
              "no-op if no freeze is in effect", "fires `ice().thaw_cluster()`"};
    case OperatorVerb::ForceRestartDaemon:
      return {"force-restarts the daemon, bypassing crash-loop backoff",
              "supervisor's BackingOff / CrashLooping gate is cleared",
              "use after operator-side recovery — not a routine retry", "fires `ice().force_restart_daemon(daemon)`"};
    case OperatorVerb::FlushAvoidLists:
      return {"flushes avoid-list entries cluster-wide", "every node clears its local avoid list",
              "reconcile may re-add entries on the next tick", "fires `ice().flush_avoid_lists(scope)`"};
    case OperatorVerb::KillMigration:
      return {"aborts the in-flight migration on its host node", "MigrationOrchestrator drops the daemon's record",
              "no-op on nodes that aren't hosting this migration", "fires `ice().kill_migration(migration)`"};
    case OperatorVerb::ForceEvictReplica:
      return {"evicts the replica holder, bypassing scheduler", "cooldown + count-driven hysteresis",
              "elected chain leader emits the RequestEviction", "non-leaders fold the event but emit nothing",
              "fires `ice().force_evict_replica(chain, victim)`"};
    case OperatorVerb::ForceCutover:
      return {"pins the chain's next placement to the target", "bypasses the placement scorer for one pass",
              "elected chain leader emits the RequestPlacement", "no-op if target is already a holder",
              "fires `ice().force_cutover(chain, target)`"};
  }
  // A verb none of the cases handle gets no lines, which leaves its explanation band blank.
  return {};
}

// Draws the whole box into buf over area; the ice flag chooses colour, height, title and band
// layout together.
void render_confirm(Buffer& buf, const Rect& area, const ActionRecord& action) {
  const bool ice = is_ice_verb(action.verb);
  const Color tone = ice ? palette::kAlert : palette::kWarn;
  // The title is a tone-coloured mark, a bold label and a trailing space, so the label sits padded
  // inside the border.
  Line title(ice ? " ❄ " : " ⚠ ", Style{.fg = tone});
  title.push(ice ? "ICE  BREAK-GLASS" : "CONFIRM", Style{.fg = tone, .bold = true}).push(" ");
  // inner is the space modal_frame leaves inside the border; everything after this draws only in
  // bands split from it.
  const Rect inner = modal_frame(buf, area, kWidth, ice ? kIceHeight : kAdminHeight, std::move(title), tone);

  // radius is assigned and drawn only on the ICE path; for administrative verbs it stays
  // default-constructed.
  Rect headline, explanation, footer, radius;
  if (ice) {
    // ICE bands: headline, a blank spacer row, five explanation rows, the blast radius taking
    // whatever is left, and the footer; rows[1] is never drawn.
    const auto rows = split(inner, Direction::Vertical,
                            {Constraint::length(1), Constraint::length(1), Constraint::length(5), Constraint::min(0),
                             Constraint::length(1)});
    headline = rows[0];
    explanation = rows[2];
    radius = rows[3];
    footer = rows[4];
  } else {
    // Administrative bands: headline, a blank spacer, the explanation taking the rest, and the
    // footer.
    const auto rows = split(inner, Direction::Vertical,
                            {Constraint::length(1), Constraint::length(1), Constraint::min(0), Constraint::length(1)});
    headline = rows[0];
    explanation = rows[2];
    footer = rows[3];
  }

  render_line(buf, headline,
              Line(confirm_headline(action), ice ? palette::alert_bold
                                                 : palette::title_bold),
              Alignment::Center);
  Paragraph text;
  text.alignment = Alignment::Center;
  // The explanation vector is a temporary, so each of its strings is moved into a paragraph line.
  for (std::string& line : confirm_explanation(action)) text.lines.emplace_back(std::move(line), palette::text);
  text.render(buf, explanation);

  if (ice) {
    // A record with no simulation result shows an empty BlastRadius: zero counts, no delay line
    // and no warnings.
    const grivix::BlastRadius blast = action.blast.value_or(grivix::BlastRadius{});
    const Style warn{.fg = palette::kWarn};
    Paragraph p;
    p.alignment = Alignment::Center;
    p.lines.emplace_back("── BLAST RADIUS ──", palette::dim);
    p.lines.emplace_back("affects  ", palette::dim);
    // Each blast line pairs a dim label with a value pushed in a second style.
    p.lines.back().push(fmt::format("{} node(s) · {} replica(s) · {} daemon(s)", blast.nodes.size(),
                                    blast.chains.size(), blast.daemons.size()),
                        palette::text);
    if (blast.delay) {
      p.lines.emplace_back("delay    ", palette::dim);
      p.lines.back().push(fmt::format("~{}s drain", blast.delay->secs()), palette::text);
    }
    if (std::fabs(blast.stability_delta) > kDeltaShown) {
      p.lines.emplace_back("stab Δ   ", palette::dim);
      p.lines.back().push(fmt::format("{:+.2f}", blast.stability_delta), warn);
    }
    // Only the first kWarningsShown warnings are listed; e.g. five warnings give three lines plus
    // "… +2 more (see AUDIT)".
    for (size_t i = 0; i < blast.warnings.size() && i < kWarningsShown; ++i) {
      p.lines.emplace_back("⚠  " + warning_text(blast.warnings[i]), warn);
    }
    if (blast.warnings.size() > kWarningsShown) {
      p.lines.emplace_back(fmt::format("⚠  … +{} more (see AUDIT)", blast.warnings.size() - kWarningsShown), warn);
    }
    p.render(buf, radius);
  }

  // For ICE verbs the Enter key is drawn in the alert colour, which sets the confirm action apart
  // from the muted cancel.
  Line hint("[Enter]", ice ? palette::alert : palette::title_bold);
  hint.push(" confirm    ", palette::muted).push("[Esc]", palette::muted).push(" cancel", palette::muted);
  render_line(buf, footer, hint, Alignment::Center);
}

}  // namespace qel::drox::widgets
