// Nodes with unequal periods in one quiet mesh, between node processes (tests/mesh/probes/
// mesh_node.cpp, one node each) with real clocks: nothing fails, nothing is disturbed, and every
// pair should stay on the session it formed on. Each node's heartbeat and liveness intervals come
// from the layout; by default five nodes, three fast (heartbeat 0.5 s, liveness 1 s) and two at the
// defaults (5 s, 30 s), seeds 4, 1, 2 fast and 5, 3 at the defaults, so that one fast node has a
// lower id than both slower ones, one lies between them and one above. Every node dials the first
// of the layout; the rest of the mesh forms from the announcements. Once every pair holds one
// session both ends hear, the run watches the mesh for `QEL_PERIODS_S` seconds (600 by default),
// asking every node every 100 ms or so which session it holds with each other.
//
// Reports, for the watch: per node the dials its connect tasks and way back started and the
// sessions they made (`dials`, `established`), per pair the changes of session at each end, and
// the longest stretch a pair spent on two different sessions (`split_s`); the counters are the
// totals. A pair whose ends both hear each other on one session throughout shows 0 changes.
//
// Settings: QEL_PERIODS_LAYOUT, a comma-separated list of seed:class with class f (0.5 s / 1 s) or
// d (the defaults, 5 s / 30 s), "4:f,1:f,2:f,5:d,3:d" by default; QEL_PERIODS_S the watch in
// seconds. QEL_MESH_NODE names the probe (default: mesh_node_probe beside this program; a release
// build has none, so name the one a test build made). Minutes per run: not part of CI.

#include "tests/mesh/mesh_processes.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qel::mesh::processes;

struct Member {
  uint8_t seed = 0;
  bool fast = false;
};

std::vector<Member> layout() {
  const char* named = std::getenv("QEL_PERIODS_LAYOUT");
  std::istringstream in(named != nullptr && *named != '\0' ? named : "4:f,1:f,2:f,5:d,3:d");
  std::vector<Member> out;
  for (std::string item; std::getline(in, item, ',');) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    out.push_back(Member{static_cast<uint8_t>(std::atoi(item.substr(0, colon).c_str())), item.substr(colon + 1) == "f"});
  }
  return out;
}

std::chrono::seconds watch_length() {
  const char* named = std::getenv("QEL_PERIODS_S");
  return std::chrono::seconds(named != nullptr && *named != '\0' ? std::max(1, std::atoi(named)) : 600);
}

// What one end of a pair saw during the watch.
struct EndRoad {
  uint64_t held = 0;  // the session it holds now
  int changes = 0;
};

void BM_UnequalPeriods(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<MeshProcess>> nodes;
    std::vector<MeshProcess*> all;
    std::map<uint64_t, bool> fast;
    for (const Member& m : layout()) {
      nodes.push_back(std::make_unique<MeshProcess>(
          NodeOptions{.seed = m.seed, .heartbeat_ms = m.fast ? 500u : 5000u, .liveness_ms = m.fast ? 1000u : 30000u},
          mesh_node_binary()));
      all.push_back(nodes.back().get());
    }
    for (auto& n : nodes) {
      if (!n->start()) {
        state.SkipWithError("a node did not start");
        return;
      }
      fast[n->id] = n->options().heartbeat_ms == 500;
    }
    for (size_t i = 1; i < nodes.size(); ++i) (void)nodes[i]->dial(*nodes[0]);
    if (!eventually([&] { return broken_pairs(all).empty() && all_hear_each_other(all); }, 300s, 500ms)) {
      state.SkipWithError("the mesh never formed");
      return;
    }
    const auto formed = SteadyClock::now();
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> counts_at_start;
    for (MeshProcess* n : all) counts_at_start[n->id] = n->counts().value_or(std::pair<uint64_t, uint64_t>{0, 0});
    std::map<std::pair<uint64_t, uint64_t>, EndRoad> ends;  // (holder, other)
    for (MeshProcess* a : all) {
      const auto heard = a->heard();
      for (MeshProcess* b : all) {
        if (a != b && heard && heard->contains(b->id)) ends[{a->id, b->id}].held = heard->at(b->id).session;
      }
    }
    std::map<std::pair<uint64_t, uint64_t>, std::optional<double>> split_since;  // (lower, higher)
    std::map<std::pair<uint64_t, uint64_t>, double> longest_split;
    const auto length = watch_length();
    while (SteadyClock::now() - formed < length) {
      std::this_thread::sleep_for(100ms);
      std::map<uint64_t, std::optional<std::map<uint64_t, Heard>>> views;
      for (MeshProcess* n : all) views[n->id] = n->heard(2s);
      const double at = seconds_since(formed);
      for (MeshProcess* a : all) {
        for (MeshProcess* b : all) {
          if (a == b || !views[a->id]) continue;
          const auto it = views[a->id]->find(b->id);
          const uint64_t now = it == views[a->id]->end() ? 0 : it->second.session;
          EndRoad& road = ends[{a->id, b->id}];
          if (now != road.held) {
            ++road.changes;
            road.held = now;
          }
          if (a->id > b->id) continue;
          const auto back = views[b->id] ? views[b->id]->find(a->id) : std::map<uint64_t, Heard>::const_iterator{};
          const bool split = views[b->id] && now != 0 && back != views[b->id]->end() && back->second.session != 0 &&
                             back->second.session != now;
          std::optional<double>& since = split_since[{a->id, b->id}];
          if (split && !since) since = at;
          if (!split && since) {
            longest_split[{a->id, b->id}] = std::max(longest_split[{a->id, b->id}], at - *since);
            since.reset();
          }
        }
      }
    }
    const double watched = seconds_since(formed);
    uint64_t total_dials = 0, total_established = 0;
    int total_changes = 0;
    double worst_split = 0;
    std::printf("watched %.0f s\n", watched);
    for (MeshProcess* n : all) {
      const auto after = n->counts().value_or(std::pair<uint64_t, uint64_t>{0, 0});
      const auto& before = counts_at_start[n->id];
      total_dials += after.first - before.first;
      total_established += after.second - before.second;
      std::printf("node %016llx (%s): dials %llu, established %llu\n", static_cast<unsigned long long>(n->id),
                  fast[n->id] ? "fast" : "default", static_cast<unsigned long long>(after.first - before.first),
                  static_cast<unsigned long long>(after.second - before.second));
    }
    for (MeshProcess* a : all) {
      for (MeshProcess* b : all) {
        if (a->id >= b->id) continue;
        if (const std::optional<double>& since = split_since[{a->id, b->id}]) {
          longest_split[{a->id, b->id}] = std::max(longest_split[{a->id, b->id}], watched - *since);
        }
        const int ab = ends[{a->id, b->id}].changes;
        const int ba = ends[{b->id, a->id}].changes;
        total_changes += ab + ba;
        worst_split = std::max(worst_split, longest_split[{a->id, b->id}]);
        std::printf("pair %016llx (%s) - %016llx (%s): session changes %d / %d, longest split %.1f s\n",
                    static_cast<unsigned long long>(a->id), fast[a->id] ? "fast" : "default",
                    static_cast<unsigned long long>(b->id), fast[b->id] ? "fast" : "default", ab, ba,
                    longest_split[{a->id, b->id}]);
      }
    }
    std::fflush(stdout);
    state.counters["dials"] = static_cast<double>(total_dials);
    state.counters["established"] = static_cast<double>(total_established);
    state.counters["changes"] = total_changes;
    state.counters["split_s"] = worst_split;
    for (auto& n : nodes) n->kill9();
  }
}

}  // namespace

BENCHMARK(BM_UnequalPeriods)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
