// How long the mesh takes to heal, between node processes (tests/mesh/probes/mesh_node.cpp, one
// node each) with real clocks: five nodes formed from one seed; then one of
//   - Restart:            a node killed with SIGKILL and restarted under its identity on its port
//                         after `restart_after` (87 s, just before the survivors' dead mark at 90 s,
//                         by default; 2.6 s fast), dialling the seed again as its operator's start does;
//   - RestartAfter/G/A:   a node killed with SIGKILL and restarted G seconds later under its identity
//                         with a new Noise key (as a node without a configured key is), its id above
//                         the seed's (A = 1) or below it (A = 0), dialling the seed as its operator's
//                         start does; reports `dial_s` (seconds from the restart to the dial's answer),
//                         `dial_ok` (1 when it installed a session, 0 for "handshake timeout" or any
//                         other failure) and `back_s` (seconds from the restart until every survivor
//                         holds the node whole, one session at both ends; -1 past 300 s);
//   - FreezePastDead:     a node frozen with SIGSTOP for 100 s (5 s fast), past the dead mark;
//   - FreezePastTeardown: a node frozen for 960 s (40 s fast), past the teardown (900 s; 30 s fast);
//   - Partition:          two network namespaces (three nodes in one, two in the other, joined by a
//                         veth pair) cut apart by an nftables rule on both sides for as long, then
//                         joined again (root; the namespaces are named {tag}-a and {tag}-b, the veth
//                         pair {tag}-va and {tag}-vb, the nftables table {tag}-part, where the tag is
//                         QEL_HEAL_TAG or else "heal" and the program's pid; made here and removed
//                         afterwards);
//   - ShortCut:           the same partition for six liveness intervals (6 s fast, 180 s at the
//                         defaults): past twice the dead mark, when the way back starts redialling,
//                         but short of the teardown, so both sides still hold the sessions of the cut
//                         (QEL_HEAL_CUT_MS sets another length, in milliseconds).
// Each reports `whole_s`: seconds from the restart, the SIGCONT or the lifting of the partition
// until every node holds a session (one session id at both ends), a capability entry and a key
// binding of every other (the longest pair); `whole_s` is -1 when that did not happen within 300 s.
// The partitions watch the nodes for 15 liveness intervals (at least 15 s) after the lift, and then
// `whole_s` is the moment after which they stayed whole (-1: broken at the end); they also report
// `first_whole_s`, when they were first whole, and `split_s`: the last moment (seconds after the
// lift) at which some pair held two different sessions (each end one of its own, so neither hears
// the other), 0 when none was seen (sampled every 100 ms).
//
// Settings: the node's defaults (heartbeat 5 s, liveness 30 s); QEL_HEAL_FAST=1 takes heartbeat
// 0.5 s and liveness 1 s; a dial's time-out is the node's default (5 s) either way, unless
// QEL_HEAL_HANDSHAKE_MS gives another. QEL_HEAL_LOAD=N keeps N busy-looping processes running (each a child of
// this program, killed by its pid afterwards) from before the mesh forms until the run ends, for
// runs on a loaded machine; QEL_HEAL_CPUS=0,1 runs the nodes and that load on those CPUs alone (a
// small machine). QEL_MESH_NODE names the probe (default: mesh_node_probe beside this
// program, or ../tests/mesh_node_probe). Minutes per run at the defaults: run one scenario at a
// time with --benchmark_filter, and several runs with --benchmark_repetitions. Not part of CI.

#include "tests/mesh/mesh_processes.hpp"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/wait.h>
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
  uint64_t handshake_ms;
  std::chrono::milliseconds restart_after;
  std::chrono::milliseconds freeze_past_dead;
  std::chrono::milliseconds freeze_past_teardown;
};

bool fast() {
  const char* f = std::getenv("QEL_HEAL_FAST");
  return f != nullptr && std::string(f) == "1";
}

Settings settings() {
  const char* h = std::getenv("QEL_HEAL_HANDSHAKE_MS");
  const uint64_t handshake_ms = h != nullptr && std::atoll(h) > 0 ? static_cast<uint64_t>(std::atoll(h)) : 5000;
  if (fast()) return Settings{500, 1000, handshake_ms, 2600ms, 5s, 40s};
  return Settings{5000, 30000, handshake_ms, 87s, 100s, 960s};
}

// QEL_HEAL_CPUS, a CPU list as taskset takes it ("0,1"), or empty.
std::string heal_cpus() {
  const char* c = std::getenv("QEL_HEAL_CPUS");
  return c != nullptr ? c : "";
}

// Pins the calling process to the QEL_HEAL_CPUS list of single CPUs ("0,1"), if one is given.
void pin_to_cpus() {
  const std::string list = heal_cpus();
  if (list.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    const size_t comma = list.find(',', at);
    CPU_SET(std::atoi(list.substr(at, comma - at).c_str()), &set);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  ::sched_setaffinity(0, sizeof set, &set);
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
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() % 1000000;
  std::fprintf(stderr, "+ %lld %s\n", static_cast<long long>(ms), command.c_str());
  return std::system(command.c_str());
}

// The five nodes; `place(i)` gives node i's namespace prefix and bind address.
struct Mesh {
  std::vector<std::unique_ptr<MeshProcess>> nodes;

  Mesh(const Settings& s, const std::function<std::pair<std::vector<std::string>, std::string>(size_t)>& place,
       bool fresh_noise = false) {
    for (size_t i = 0; i < 5; ++i) {
      auto [prefix, bind] = place(i);
      if (!heal_cpus().empty()) {
        for (std::string word : {std::string("taskset"), std::string("-c"), heal_cpus()}) prefix.push_back(std::move(word));
      }
      nodes.push_back(std::make_unique<MeshProcess>(
          NodeOptions{.seed = static_cast<uint8_t>(i + 1), .bind = bind, .heartbeat_ms = s.heartbeat_ms,
                      .liveness_ms = s.liveness_ms, .handshake_ms = s.handshake_ms, .fresh_noise = fresh_noise,
                      .prefix = prefix},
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

// QEL_HEAL_LOAD busy-looping children while it lives.
class CpuLoad {
 public:
  CpuLoad() {
    const char* n = std::getenv("QEL_HEAL_LOAD");
    const int count = n != nullptr ? std::atoi(n) : 0;
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        pin_to_cpus();
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Whether some pair of running nodes holds two different sessions (each end one).
bool split_pair(const std::vector<MeshProcess*>& nodes) {
  std::map<uint64_t, std::optional<std::map<uint64_t, Held>>> views;
  for (MeshProcess* a : nodes) views[a->id] = a->held(2s);
  for (MeshProcess* a : nodes) {
    for (MeshProcess* b : nodes) {
      const auto& mine = views[a->id];
      const auto& theirs = views[b->id];
      if (a == b || !mine || !theirs || !mine->contains(b->id) || !theirs->contains(a->id)) continue;
      const uint64_t ab = mine->at(b->id).session, ba = theirs->at(a->id).session;
      if (ab != 0 && ba != 0 && ab != ba) return true;
    }
  }
  return false;
}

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

// The pairs of `broken` that involve `node`.
size_t pairs_with(const std::vector<std::pair<uint64_t, uint64_t>>& broken, uint64_t node) {
  size_t n = 0;
  for (const auto& [a, b] : broken) n += a == node || b == node ? 1 : 0;
  return n;
}

void BM_RestartAfter(benchmark::State& state) {
  const Settings s = settings();
  const auto gap = std::chrono::seconds(state.range(0));
  const bool above = state.range(1) != 0;
  for (auto _ : state) {
    Mesh mesh(s, loopback, true);
    if (!mesh.form()) {
      state.SkipWithError("the mesh did not form");
      break;
    }
    MeshProcess& seed = *mesh.nodes[0];
    MeshProcess* chosen = nullptr;
    for (size_t i = 1; i < mesh.nodes.size(); ++i) {
      if ((mesh.nodes[i]->id > seed.id) == above) chosen = mesh.nodes[i].get();
    }
    if (chosen == nullptr) {
      state.SkipWithError("no node on that side of the seed's id");
      break;
    }
    MeshProcess& node = *chosen;
    node.kill9();
    std::this_thread::sleep_for(gap);
    if (!node.restart()) {
      state.SkipWithError("the node did not restart");
      break;
    }
    const auto back = SteadyClock::now();
    const auto answer = node.ask("peer " + seed.id_text + " " + seed.key + " " + seed.addr);
    const double dial = seconds_since(back);
    const bool dial_ok = answer && answer->starts_with("peer ok");
    const bool whole = eventually([&] { return pairs_with(broken_pairs(mesh.all()), node.id) == 0; }, 300s, 100ms);
    const double back_s = whole ? seconds_since(back) : -1;
    state.counters["dial_s"] = dial;
    state.counters["dial_ok"] = dial_ok ? 1 : 0;
    state.counters["back_s"] = back_s;
    state.counters["fast"] = fast() ? 1 : 0;
    std::printf("restart after %llds, id %s the seed's: dial %.3f s (%s), every survivor back %.2f s\n",
                static_cast<long long>(gap.count()), above ? "above" : "below", dial,
                answer.value_or("no answer").c_str(), back_s);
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

std::string heal_tag() {
  if (const char* t = std::getenv("QEL_HEAL_TAG"); t != nullptr && *t != '\0') return t;
  return "heal" + std::to_string(::getpid());
}

// Watches the five nodes from now for `watch` (sampling every 100 ms): the seconds until they were
// whole for good (-1: still broken at the end), until they were first whole (-1: never), and the last
// moment a pair was split (0: never).
struct Watched {
  double whole = -1;
  double first_whole = -1;
  double split = 0;
};
Watched watch_after_lift(Mesh& mesh, std::chrono::milliseconds watch) {
  const auto since = SteadyClock::now();
  Watched w;
  double whole_since = -1;
  bool broken_at_end = true;
  while (SteadyClock::now() - since < watch) {
    const double at = seconds_since(since);
    if (split_pair(mesh.all())) w.split = at;
    const bool broken = !broken_pairs(mesh.all()).empty();
    if (!broken && (broken_at_end || w.first_whole < 0)) whole_since = at;
    if (!broken && w.first_whole < 0) w.first_whole = at;
    broken_at_end = broken;
    std::this_thread::sleep_for(100ms);
  }
  w.whole = broken_at_end ? -1 : whole_since;
  return w;
}

void partition(benchmark::State& state, std::chrono::milliseconds cut_for) {
  const Settings s = settings();
  const CpuLoad load;
  const std::string tag = heal_tag();
  const std::string a = tag + "-a", b = tag + "-b", va = tag + "-va", vb = tag + "-vb", table = tag + "-part";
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
    return run("ip netns exec " + ns + " nft add table inet " + table) == 0 &&
           run("ip netns exec " + ns + " nft add chain inet " + table + " in '{ type filter hook input priority 0; }'") == 0 &&
           run("ip netns exec " + ns + " nft add chain inet " + table + " out '{ type filter hook output priority 0; }'") == 0 &&
           run("ip netns exec " + ns + " nft add rule inet " + table + " in ip saddr " + other + " drop") == 0 &&
           run("ip netns exec " + ns + " nft add rule inet " + table + " out ip daddr " + other + " drop") == 0;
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
    std::this_thread::sleep_for(cut_for);
    run("ip netns exec " + a + " nft delete table inet " + table);
    run("ip netns exec " + b + " nft delete table inet " + table);
    // Watched for longer than a split lasts when nothing mends it (the dead mark, then the way back).
    const Watched w = watch_after_lift(mesh, std::max(std::chrono::milliseconds(15 * s.liveness_ms), 15000ms));
    state.counters["split_s"] = w.split;
    state.counters["first_whole_s"] = w.first_whole;
    std::printf("split_s %.2f first_whole_s %.2f\n", w.split, w.first_whole);
    report(state, w.whole);
  }
  cleanup();
}

void BM_Partition(benchmark::State& state) { partition(state, settings().freeze_past_teardown); }
void BM_ShortCut(benchmark::State& state) {
  const char* cut = std::getenv("QEL_HEAL_CUT_MS");
  partition(state, std::chrono::milliseconds(cut != nullptr ? std::atoll(cut) : 6 * settings().liveness_ms));
}

}  // namespace

BENCHMARK(BM_Restart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RestartAfter)
    ->ArgsProduct({{8, 20, 30}, {0, 1}})
    ->ArgNames({"gap_s", "above"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_FreezePastDead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FreezePastTeardown)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Partition)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ShortCut)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
