// How long the mesh takes to heal, between node processes (tests/mesh/probes/mesh_node.cpp, one
// node each) with real clocks: five nodes formed from one seed; then one of
//   - Restart:            a node killed with SIGKILL and restarted under its identity on its port
//                         after `restart_after` (87 s, just before the survivors' dead mark at 90 s,
//                         by default; 2.6 s fast), dialling the seed again as its operator's start does;
//   - FreezePastDead:     a node frozen with SIGSTOP for 100 s (5 s fast), past the dead mark;
//   - FreezePastTeardown: a node frozen for 960 s (40 s fast), past the teardown (900 s; 30 s fast);
//   - Partition:          two network namespaces (three nodes in one, two in the other, joined by a
//                         veth pair) cut apart by an nftables rule on both sides for as long, then
//                         joined again (root; the namespaces and the veth pair are named heal-* and
//                         the program's pid, the nftables table heal-part; made here and removed
//                         afterwards).
// Each reports `whole_s`: seconds from the restart, the SIGCONT or the lifting of the partition
// until every node holds a session (one session id at both ends), a capability entry and a key
// binding of every other (the longest pair); `whole_s` is -1 when that did not happen within 300 s.
//
// Settings: the node's defaults (heartbeat 5 s, liveness 30 s); QEL_HEAL_FAST=1 takes heartbeat
// 0.5 s and liveness 1 s. QEL_MESH_NODE names the probe (default: mesh_node_probe beside this
// program, or ../tests/mesh_node_probe). Minutes per run at the defaults: run one scenario at a
// time with --benchmark_filter. Not part of CI.

#include "tests/mesh/mesh_processes.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qel::mesh::processes;

struct Settings {
  uint64_t heartbeat_ms;
  uint64_t liveness_ms;
  std::chrono::milliseconds restart_after;
  std::chrono::milliseconds freeze_past_dead;
  std::chrono::milliseconds freeze_past_teardown;
};

bool fast() {
  const char* f = std::getenv("QEL_HEAL_FAST");
  return f != nullptr && std::string(f) == "1";
}

Settings settings() {
  if (fast()) return Settings{500, 1000, 2600ms, 5s, 40s};
  return Settings{5000, 30000, 87s, 100s, 960s};
}

std::string probe() {
  if (const char* named = std::getenv("QEL_MESH_NODE"); named != nullptr && *named != '\0') return named;
  const auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (const auto& p : {here / "mesh_node_probe", here / ".." / "tests" / "mesh_node_probe"}) {
    if (std::filesystem::exists(p)) return p.string();
  }
  return (here / "mesh_node_probe").string();
}

int run(const std::string& command) {
  std::fprintf(stderr, "+ %s\n", command.c_str());
  return std::system(command.c_str());
}

// The five nodes; `place(i)` gives node i's namespace prefix and bind address.
struct Mesh {
  std::vector<std::unique_ptr<MeshProcess>> nodes;

  Mesh(const Settings& s, const std::function<std::pair<std::vector<std::string>, std::string>(size_t)>& place) {
    for (size_t i = 0; i < 5; ++i) {
      auto [prefix, bind] = place(i);
      nodes.push_back(std::make_unique<MeshProcess>(
          NodeOptions{.seed = static_cast<uint8_t>(i + 1), .bind = bind, .heartbeat_ms = s.heartbeat_ms,
                      .liveness_ms = s.liveness_ms, .prefix = prefix},
          probe()));
    }
  }

  std::vector<MeshProcess*> all() {
    std::vector<MeshProcess*> out;
    for (auto& n : nodes) out.push_back(n.get());
    return out;
  }

  bool form() {
    for (auto& n : nodes) {
      if (!n->start()) return false;
    }
    for (size_t i = 1; i < nodes.size(); ++i) (void)nodes[i]->dial(*nodes[0]);
    return eventually([&] { return broken_pairs(all()).empty() && all_hear_each_other(all()); }, 300s, 500ms);
  }

  // Seconds until whole from now, or -1.
  double until_whole() {
    const auto since = SteadyClock::now();
    if (!eventually([&] { return broken_pairs(all()).empty(); }, 300s, 100ms)) return -1;
    return seconds_since(since);
  }
};

std::pair<std::vector<std::string>, std::string> loopback(size_t) { return {{}, "127.0.0.1"}; }

void report(benchmark::State& state, double whole) {
  state.counters["whole_s"] = whole;
  state.counters["fast"] = fast() ? 1 : 0;
  std::printf("whole_s %.2f\n", whole);
}

void BM_Restart(benchmark::State& state) {
  const Settings s = settings();
  for (auto _ : state) {
    Mesh mesh(s, loopback);
    if (!mesh.form()) state.SkipWithError("the mesh did not form");
    MeshProcess& node = *mesh.nodes[2];
    node.kill9();
    const auto killed = SteadyClock::now();
    std::this_thread::sleep_for(s.restart_after);
    if (!node.restart()) state.SkipWithError("the node did not restart");
    const auto back = SteadyClock::now();
    (void)node.dial(*mesh.nodes[0]);
    // Whole, and still whole past the survivors' dead mark of the old run (three liveness
    // intervals and a heartbeat tick after the kill): the first time from the restart when it
    // stays whole, the later one when the dead mark broke it.
    const double first = mesh.until_whole();
    std::this_thread::sleep_until(killed + std::chrono::milliseconds(3 * s.liveness_ms + 2 * s.heartbeat_ms));
    const double again = mesh.until_whole();
    state.counters["whole_first_s"] = first;
    report(state, again < 0 || first < 0 ? -1 : again < 0.5 ? first : seconds_since(back));
  }
}

void freeze(benchmark::State& state, std::chrono::milliseconds how_long) {
  const Settings s = settings();
  for (auto _ : state) {
    Mesh mesh(s, loopback);
    if (!mesh.form()) state.SkipWithError("the mesh did not form");
    MeshProcess& node = *mesh.nodes[2];
    node.stop();
    std::this_thread::sleep_for(how_long);
    node.cont();
    report(state, mesh.until_whole());
  }
}

void BM_FreezePastDead(benchmark::State& state) { freeze(state, settings().freeze_past_dead); }
void BM_FreezePastTeardown(benchmark::State& state) { freeze(state, settings().freeze_past_teardown); }

void BM_Partition(benchmark::State& state) {
  const Settings s = settings();
  const std::string tag = std::to_string(::getpid());
  const std::string a = "heal-a" + tag, b = "heal-b" + tag, va = "heal-va" + tag, vb = "heal-vb" + tag;
  const auto cleanup = [&] {
    run("ip netns del " + a + " 2>/dev/null");
    run("ip netns del " + b + " 2>/dev/null");
  };
  cleanup();
  if (run("ip netns add " + a) != 0 || run("ip netns add " + b) != 0 ||
      run("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b) != 0 ||
      run("ip -n " + a + " addr add 10.77.0.1/24 dev " + va) != 0 ||
      run("ip -n " + b + " addr add 10.77.0.2/24 dev " + vb) != 0 || run("ip -n " + a + " link set " + va + " up") != 0 ||
      run("ip -n " + b + " link set " + vb + " up") != 0 || run("ip -n " + a + " link set lo up") != 0 ||
      run("ip -n " + b + " link set lo up") != 0) {
    cleanup();
    state.SkipWithError("the namespaces could not be made (root and iproute2 needed)");
    return;
  }
  const auto cut = [&](const std::string& ns, const std::string& other) {
    return run("ip netns exec " + ns + " nft add table inet heal-part") == 0 &&
           run("ip netns exec " + ns + " nft add chain inet heal-part in '{ type filter hook input priority 0; }'") == 0 &&
           run("ip netns exec " + ns + " nft add chain inet heal-part out '{ type filter hook output priority 0; }'") == 0 &&
           run("ip netns exec " + ns + " nft add rule inet heal-part in ip saddr " + other + " drop") == 0 &&
           run("ip netns exec " + ns + " nft add rule inet heal-part out ip daddr " + other + " drop") == 0;
  };
  for (auto _ : state) {
    Mesh mesh(s, [&](size_t i) -> std::pair<std::vector<std::string>, std::string> {
      if (i < 3) return {{"ip", "netns", "exec", a}, "10.77.0.1"};
      return {{"ip", "netns", "exec", b}, "10.77.0.2"};
    });
    if (!mesh.form()) {
      state.SkipWithError("the mesh did not form");
      break;
    }
    if (!cut(a, "10.77.0.2") || !cut(b, "10.77.0.1")) {
      state.SkipWithError("nftables refused the partition");
      break;
    }
    std::this_thread::sleep_for(s.freeze_past_teardown);
    run("ip netns exec " + a + " nft delete table inet heal-part");
    run("ip netns exec " + b + " nft delete table inet heal-part");
    report(state, mesh.until_whole());
  }
  cleanup();
}

}  // namespace

BENCHMARK(BM_Restart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FreezePastDead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FreezePastTeardown)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Partition)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
