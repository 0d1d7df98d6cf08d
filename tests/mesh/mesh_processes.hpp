#pragma once
// Mesh nodes in processes of their own (the `mesh_node_probe` program, built beside the tests), for
// the tests and harnesses that kill them with SIGKILL, freeze them with SIGSTOP and SIGCONT, and
// restart them under the same identity and port. Each process is driven over its stdin and stdout
// (the commands are listed in tests/mesh/probes/mesh_node.cpp); a frozen process answers nothing,
// so ask only running ones. Real clocks: wait on conditions with `eventually`, never on a fixed
// sleep where a condition will do.
//
// Header-only and free of test frameworks, so that a benchmark program can use it too. Not
// thread-safe: one thread drives a process.

#include "tests/support/line_process.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel::mesh::processes {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The probe beside the running program, or the one QEL_MESH_NODE names.
inline std::string mesh_node_binary() {
  if (const char* named = std::getenv("QEL_MESH_NODE"); named != nullptr && *named != '\0') return named;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mesh_node_probe").string();
}

struct NodeOptions {
  uint8_t seed = 1;
  std::string bind = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port at the first start; a restart keeps the one bound
  uint64_t heartbeat_ms = 500;
  uint64_t liveness_ms = 1000;
  uint64_t handshake_ms = 1000;          // a dial's time-out
  bool fresh_noise = false;              // a restart draws a new Noise static key
  std::optional<uint64_t> record_stream;  // the node notes the numbered events of this stream
  std::vector<std::string> prefix;       // run under this command (for example "ip netns exec heal-a")
};

// What one node holds of another: session id (0: none), newest capability entry version (0:
// none), key binding.
struct Held {
  uint64_t session = 0;
  uint64_t version = 0;
  bool binding = false;
  bool whole() const { return session != 0 && version != 0 && binding; }
};

// What one node hears of another on the session it holds with it: that session's id, the packets
// and heartbeats of it that passed authentication since its install, and the milliseconds since
// the latest (-1: none yet).
struct Heard {
  uint64_t session = 0;
  uint64_t receipts = 0;
  int64_t ago_ms = -1;
};

class MeshProcess {
 public:
  explicit MeshProcess(NodeOptions options, std::string binary = mesh_node_binary())
      : options_(std::move(options)), binary_(std::move(binary)) {}
  ~MeshProcess() = default;
  MeshProcess(const MeshProcess&) = delete;
  MeshProcess& operator=(const MeshProcess&) = delete;

  // Spawns the node and waits for its "ready" line; false when it did not come within `within`.
  bool start(std::chrono::milliseconds within = 20s) {
    kill9();
    std::vector<std::string> args = options_.prefix;
    args.push_back(binary_);
    for (std::string a : {std::string("--seed"), std::to_string(options_.seed), std::string("--bind"), options_.bind,
                          std::string("--port"), std::to_string(options_.port), std::string("--heartbeat-ms"),
                          std::to_string(options_.heartbeat_ms), std::string("--liveness-ms"),
                          std::to_string(options_.liveness_ms), std::string("--handshake-ms"),
                          std::to_string(options_.handshake_ms)}) {
      args.push_back(std::move(a));
    }
    if (options_.fresh_noise) args.emplace_back("--fresh-noise");
    if (options_.record_stream) {
      args.emplace_back("--record-stream");
      args.push_back(std::to_string(*options_.record_stream));
    }
    if (!process_.spawn(std::move(args))) return false;
    const auto ready = process_.line(within);
    if (!ready) return false;
    std::istringstream words(*ready);
    std::string word;
    words >> word >> id_text >> key >> addr;
    if (word != "ready") return false;
    id = std::stoull(id_text, nullptr, 16);
    if (const auto colon = addr.rfind(':'); colon != std::string::npos) {
      options_.port = static_cast<uint16_t>(std::stoul(addr.substr(colon + 1)));
    }
    stopped_ = false;
    return true;
  }

  // SIGKILL, then a new process under the same identity on the same port.
  bool restart(std::chrono::milliseconds within = 20s) {
    kill9();
    // The port was the old process's; it is free again once the process is reaped.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (start(within)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // SIGKILL, and the process reaped.
  void kill9() {
    process_.kill9();
    stopped_ = false;
  }

  void stop() {
    process_.signal(SIGSTOP);
    stopped_ = true;
  }
  void cont() {
    process_.signal(SIGCONT);
    stopped_ = false;
  }

  bool running() const { return process_.pid() > 0 && !stopped_; }
  pid_t pid() const { return process_.pid(); }
  const NodeOptions& options() const { return options_; }

  // The answer to `command`, or nothing when none came within the time (or the node is frozen).
  std::optional<std::string> ask(const std::string& command, std::chrono::milliseconds within = 20s) {
    if (!running()) return std::nullopt;
    return process_.ask(command, within);
  }

  // Tells this node to dial `other`, as an operator does: its answer ("peer ok", "peer ok shared
  // {session}" when the dial gave way to `other`'s own, or "peer failed {text}"), or nothing.
  std::optional<std::string> dial_answer(const MeshProcess& other) {
    return ask("peer " + other.id_text + " " + other.key + " " + other.addr);
  }
  // Whether a dial of `other`, as an operator's, ended with a session the two hold.
  bool dial(const MeshProcess& other) {
    const auto answer = dial_answer(other);
    return answer && answer->starts_with("peer ok");
  }

  // Whether a dial of `other` (or a connect to it) runs on this node now.
  bool dialling(const MeshProcess& other) {
    const auto answer = ask("liveness " + other.id_text, 5s);
    return answer && answer->ends_with(" 1");
  }

  // Whether this node holds `other`'s key binding (taken from its signed announcement).
  bool binds(const MeshProcess& other) {
    const auto answer = ask("holds " + other.id_text, 5s);
    return answer && answer->ends_with(" 1");
  }

  // The dials its connect tasks and way back started since it started, and the sessions they
  // made; nothing when it did not answer.
  std::optional<std::pair<uint64_t, uint64_t>> counts(std::chrono::milliseconds within = 5s) {
    const auto answer = ask("counts", within);
    if (!answer) return std::nullopt;
    std::istringstream words(*answer);
    std::string word;
    uint64_t dials = 0, established = 0;
    if (!(words >> word >> dials >> established) || word != "counts") return std::nullopt;
    return std::pair{dials, established};
  }

  // What this node holds of every node it holds anything of; nothing when it did not answer.
  std::optional<std::map<uint64_t, Held>> held(std::chrono::milliseconds within = 5s) {
    const auto rows = rows_of("held", 4, within);
    if (!rows) return std::nullopt;
    std::map<uint64_t, Held> out;
    for (const auto& f : *rows) {
      out[std::stoull(f[0], nullptr, 16)] = Held{std::stoull(f[1], nullptr, 16), std::stoull(f[2]), f[3] == "1"};
    }
    return out;
  }

  // What this node hears of every node it holds a session with; nothing when it did not answer.
  std::optional<std::map<uint64_t, Heard>> heard(std::chrono::milliseconds within = 5s) {
    const auto rows = rows_of("heard", 4, within);
    if (!rows) return std::nullopt;
    std::map<uint64_t, Heard> out;
    for (const auto& f : *rows) {
      out[std::stoull(f[0], nullptr, 16)] = Heard{std::stoull(f[1], nullptr, 16), std::stoull(f[2]), std::stoll(f[3])};
    }
    return out;
  }

  // The answer to `command`: its name, then one word per row, `fields` fields each split by '/';
  // nothing when the node did not answer or a row is short.
  std::optional<std::vector<std::vector<std::string>>> rows_of(const std::string& command, size_t fields,
                                                               std::chrono::milliseconds within) {
    const auto answer = ask(command, within);
    if (!answer) return std::nullopt;
    std::istringstream words(*answer);
    std::string word;
    words >> word;
    if (word != command) return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    while (words >> word) {
      std::istringstream parts(word);
      std::vector<std::string>& row = rows.emplace_back(fields);
      for (std::string& f : row) {
        if (!std::getline(parts, f, '/')) return std::nullopt;
      }
    }
    return rows;
  }

  uint64_t id = 0;
  std::string id_text, key, addr;

 private:
  NodeOptions options_;
  std::string binary_;
  qel::test::LineProcess process_;
  bool stopped_ = false;
};

// Polls `done` every `every` until it holds or `within` has passed; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within,
                       std::chrono::milliseconds every = 50ms) {
  const auto deadline = SteadyClock::now() + within;
  for (;;) {
    if (done()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// The directed pairs (a holds b) among the running `nodes` where a lacks a session, a capability
// entry or a key binding of b, or where a's session with b is not the one b holds with a (the two
// ends of one session share its id); empty when the mesh among them is whole. A node that does not
// answer counts as lacking all of its pairs.
inline std::vector<std::pair<uint64_t, uint64_t>> broken_pairs(const std::vector<MeshProcess*>& nodes) {
  std::map<uint64_t, std::optional<std::map<uint64_t, Held>>> views;
  for (MeshProcess* a : nodes) views[a->id] = a->held();
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (MeshProcess* a : nodes) {
    for (MeshProcess* b : nodes) {
      if (a == b) continue;
      const auto& mine = views[a->id];
      const auto& theirs = views[b->id];
      const auto ab = mine ? mine->find(b->id) : std::map<uint64_t, Held>::const_iterator{};
      const bool whole = mine && ab != mine->end() && ab->second.whole() && theirs && theirs->contains(a->id) &&
                         theirs->at(a->id).session == ab->second.session;
      if (!whole) out.emplace_back(a->id, b->id);
    }
  }
  return out;
}

// Whether every running node of `nodes` has heard every other on the session it holds with it
// (something of it passed authentication since its install): the sessions carry traffic both ways.
inline bool all_hear_each_other(const std::vector<MeshProcess*>& nodes) {
  for (MeshProcess* a : nodes) {
    const auto heard = a->heard();
    if (!heard) return false;
    for (MeshProcess* b : nodes) {
      if (a == b) continue;
      const auto it = heard->find(b->id);
      if (it == heard->end() || it->second.receipts == 0) return false;
    }
  }
  return true;
}

// Whether a node's view `h` of another shows the session it holds heard: something of it passed
// authentication since its install, the latest within `within`.
inline bool heard_within(const Heard& h, std::chrono::milliseconds within) {
  return h.session != 0 && h.receipts > 0 && h.ago_ms >= 0 && h.ago_ms <= within.count();
}

// What a node's `heard` answer `view` shows of `other`, for messages.
inline std::string heard_text(const std::optional<std::map<uint64_t, Heard>>& view, uint64_t other) {
  if (!view) return "no answer";
  const auto it = view->find(other);
  if (it == view->end()) return "no session";
  return fmt::format("session {:x}, {} receipts, last {} ms ago", it->second.session, it->second.receipts,
                     it->second.ago_ms);
}

// Seconds since `since`, as a double.
inline double seconds_since(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

}  // namespace qel::mesh::processes
